// One running tray app per user. The first instance holds a lock file and
// listens on a local socket; a later start finds the lock held, hands its
// arguments and working folder to the running instance and ends. Both names
// hold the user's id, so another user can neither block nor reach it.
#pragma once

#include <filesystem>
#include <optional>

#include <QLocalServer>
#include <QObject>
#include <QStringList>

#include "base/platform.hpp"

namespace velnor::tray {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    // `folder`: where the lock and the socket live (the user's runtime folder
    // when there is one).
    explicit SingleInstance(std::filesystem::path folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this is the first instance (now listening); false when
    // another instance holds the guard.
    bool acquire();
    // From a later instance: hands over the arguments and working folder.
    bool notify_running(const QStringList& args, const QString& cwd);
    // Lets a new instance start (before a restart).
    void release();

    static std::filesystem::path default_folder();

  signals:
    void second_instance(const QStringList& args, const QString& cwd);

  private:
    std::filesystem::path lock_path_;
    QString socket_path_;
    platform::LockFile lock_;
    QLocalServer server_;
};

}  // namespace velnor::tray
