/*
 * Settles which account the program starts with, opening a dialog only when the active accounts
 * and the settings leave the choice open.
 */
#include "gui/start_rfc.h"

#include <algorithm>

#include "core/config.h"
#include "gui/dialogs/first_rfc_dialog.h"
#include "gui/dialogs/rfc_chooser.h"
#include "security/accounts.h"

namespace quillan {

std::optional<StartRfc> choose_start_rfc(UnitOfWork& uow, const User& admin) {
    const std::vector<RfcAccount> accounts = active_rfc_accounts(uow);
    if (accounts.empty()) {
        FirstRfcDialog dialog(uow);
        // An accepted dialog without a positive id is treated like a cancelled one.
        if (dialog.exec() != QDialog::Accepted || dialog.created_rfc_id <= 0) return std::nullopt;
        return StartRfc{dialog.created_rfc_id, true};
    }
    if (accounts.size() == 1) return StartRfc{accounts.front().id, false};
    // The remembered id counts only while it is among the active accounts; a missing setting gives
    // 0, and no match leads to the chooser.
    const std::int64_t last = config::settings()->value(config::key_last_rfc_id(), 0).toLongLong();
    if (std::any_of(accounts.begin(), accounts.end(), [last](const RfcAccount& a) { return a.id == last; })) {
        return StartRfc{last, false};
    }
    RfcChooser chooser(uow, admin, 0);  // no current id: the first row is preselected
    if (chooser.exec() != QDialog::Accepted || chooser.rfc_id <= 0) return std::nullopt;
    return StartRfc{chooser.rfc_id, false};
}

}  // namespace quillan
