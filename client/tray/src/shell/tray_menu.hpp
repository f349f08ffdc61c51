// The tray menu as Qt widgets, built from the menu model and changed by
// renderings.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <QAction>
#include <QMenu>
#include <QObject>

#include "core/alerts.hpp"
#include "core/render.hpp"

namespace velnor::tray {

class TrayMenu : public QObject {
    Q_OBJECT
  public:
    TrayMenu(std::string_view version, bool login_registered, QObject* parent = nullptr);
    ~TrayMenu() override;

    QMenu* menu() { return menu_; }
    // The item with that id (the alert item included), or null.
    QAction* item(std::string_view id) const;

    // Texts and states of one rendering (the alert item aside).
    void apply(const Rendering& rendering);
    // Inserts, changes or removes the alert item.
    void apply_alert(const AlertChange& change);
    void set_balance(const std::string& balance, const std::string& earned_today);

  signals:
    void clicked(const QString& id);

  private:
    void add_entries(QMenu* into, const std::vector<MenuEntry>& entries);
    QAction* make_item(const MenuEntry& entry, QMenu* owner);

    QMenu* menu_;
    QAction* alert_;
    std::map<std::string, QAction*, std::less<>> items_;
};

}  // namespace velnor::tray
