// The self-updater: asks the update address for the newest release, fetches
// the package with a size cap and a deadline, checks its minisign signature
// and installs it into the install folder. The decisions are the core's
// (core/self_update.hpp, core/update_package.hpp); this carries them out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QNetworkAccessManager>
#include <QObject>

#include "base/result.hpp"
#include "core/self_update.hpp"
#include "core/update_package.hpp"

namespace velnor::tray {

struct UpdaterLimits {
    std::chrono::milliseconds description_limit = std::chrono::seconds(30);
    std::uint64_t description_cap = 64 * 1024;
    // The whole download, and the longest time without any bytes.
    std::chrono::milliseconds download_limit = std::chrono::minutes(30);
    std::chrono::milliseconds download_idle = std::chrono::seconds(60);
    std::uint64_t package_cap = 512ULL * 1024 * 1024;
};

class Updater : public QObject {
    Q_OBJECT
  public:
    Updater(UpdaterConfig config, InstallTargets targets, UpdaterLimits limits,
            QObject* parent = nullptr);

    using CheckDone = std::function<void(Result<std::optional<Update>, std::string>)>;
    using DownloadDone = std::function<void(Result<std::string, std::string>)>;
    using InstallDone = std::function<void(Status<std::string>)>;

    // The newest release when it is newer than the running version.
    void check(CheckDone done);
    // The package's bytes, their signature checked.
    void download(const Update& update, DownloadDone done);
    // Checks the signature again and replaces the programs (off the main thread).
    void install(const Update& update, std::string package, InstallDone done);

  private:
    // Fetches `url` with a cap on the body and a deadline; `what` names it in errors.
    void fetch(const QString& url, std::uint64_t cap, std::chrono::milliseconds limit,
               std::chrono::milliseconds idle, std::string what, DownloadDone done);
    // Runs `work` on a worker thread and `then` with its result on this one.
    void off_thread(std::function<Status<std::string>()> work, InstallDone then);

    UpdaterConfig config_;
    InstallTargets targets_;
    UpdaterLimits limits_;
    QNetworkAccessManager manager_;
};

}  // namespace velnor::tray
