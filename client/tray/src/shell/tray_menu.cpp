/*
 * Builds the Qt menu from a list of entries and later changes it in place. make_item() records
 * every action under its id in items_, and apply() and set_balance() find the actions there, so a
 * rendering never rebuilds the menu. Clicks from all levels leave through the one clicked signal.
 * The alert action lives as long as the menu but is inserted and removed as alerts come and go.
 */
#include "shell/tray_menu.hpp"

namespace velnor::tray {

namespace {
QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
}  // namespace

TrayMenu::TrayMenu(std::string_view version, bool login_registered, QObject* parent)
    : QObject(parent), menu_(new QMenu()) {
    add_entries(menu_, initial_menu(version, login_registered));
    // Created but not yet added, so it stays invisible until apply_alert() inserts it.
    alert_ = make_item(alert_entry(), menu_);
}

TrayMenu::~TrayMenu() {
    // The menu has no parent, as a QWidget cannot be the child of a plain QObject. Deleting it
    // also deletes its submenus and the actions they own.
    delete menu_;
}

QAction* TrayMenu::make_item(const MenuEntry& entry, QMenu* owner) {
    auto* action = new QAction(qs(entry.text), owner);
    action->setObjectName(qs(entry.id));
    action->setEnabled(entry.enabled);
    if (entry.kind == EntryKind::check) {
        action->setCheckable(true);
        action->setChecked(entry.checked);
    }
    // Each item reports its own id: a submenu's items reach the same handler.
    const QString id = qs(entry.id);
    connect(action, &QAction::triggered, this, [this, id] { emit clicked(id); });
    // Ids must be unique across all levels, because a second entry with the same id would replace
    // the first here.
    items_[entry.id] = action;
    return action;
}

void TrayMenu::add_entries(QMenu* into, const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
        switch (entry.kind) {
            case EntryKind::separator:
                into->addSeparator();
                break;
            case EntryKind::submenu: {
                // Submenus are not recorded in items_, so item() returns null for their ids.
                QMenu* sub = into->addMenu(qs(entry.text));
                sub->setEnabled(entry.enabled);
                add_entries(sub, entry.children);
                break;
            }
            case EntryKind::plain:
            case EntryKind::check:
                into->addAction(make_item(entry, into));
                break;
        }
    }
}

QAction* TrayMenu::item(std::string_view id) const {
    const auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
}

// Every id used here must come from the initial menu, as the result of item() is used without a
// null check. setChecked() emits toggled but not triggered, so a rendering does not raise clicked.
void TrayMenu::apply(const Rendering& r) {
    item("header")->setText(qs(r.header));
    item("this")->setText(qs(r.status_line));
    item("pool")->setText(qs(r.pool_line));
    QAction* power = item("power");
    power->setEnabled(r.power_enabled);
    power->setText(qs(r.power_text));
    for (auto [id, state] : {std::pair{"pause_battery", r.pause_battery},
                             std::pair{"pause_low_power", r.pause_low_power}}) {
        QAction* a = item(id);
        a->setEnabled(state.enabled);
        a->setChecked(state.checked);
    }
    for (std::size_t i = 0; i < kSharePercents.size(); ++i) {
        QAction* a = item(share_id(kSharePercents[i]));
        a->setEnabled(r.shares[i].enabled);
        a->setChecked(r.shares[i].checked);
    }
    // An absent text or absent info lines mean no change: the earlier ones stay.
    if (r.disk.item_text)
        item("disk")->setText(qs(*r.disk.item_text));
    for (const DiskChoice& choice : r.disk.choices) {
        QAction* a = item(disk_id(choice.percent));
        a->setText(qs(choice.text));
        a->setEnabled(choice.enabled);
        a->setChecked(choice.checked);
    }
    if (r.disk.info_lines) {
        for (std::size_t i = 0; i < kDiskInfoLines; ++i)
            item(disk_info_id(i))->setText(qs((*r.disk.info_lines)[i]));
    }
}

void TrayMenu::apply_alert(const AlertChange& change) {
    switch (change.kind) {
        case AlertChangeKind::none:
            return;
        case AlertChangeKind::clear:
            // Only detaches the action; menu_ still owns it and it can be inserted again.
            menu_->removeAction(alert_);
            return;
        case AlertChangeKind::show:
            alert_->setText(qs(change.alert.text));
            if (change.insert) {
                const QList<QAction*> actions = menu_->actions();
                // Puts the alert at the top; a null position appends, which covers an empty menu.
                // Without `insert` only the text changes.
                menu_->insertAction(actions.isEmpty() ? nullptr : actions.first(), alert_);
            }
            return;
    }
}

void TrayMenu::set_balance(const std::string& balance, const std::string& earned_today) {
    item("balance")->setText(qs(balance));
    item("earned_today")->setText(qs(earned_today));
}

}  // namespace velnor::tray
