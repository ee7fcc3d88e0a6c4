// Main: choosing, adding and renewing RFC accounts, and the e.firma warnings.
#include <QMessageBox>

#include "gui/main_window.h"
#include "gui/prompts.h"
#include "security/efirma.h"

#include "gui/dialogs/edit_efirma_dialog.h"
#include "gui/dialogs/first_rfc_dialog.h"
#include "gui/dialogs/rfc_chooser.h"

namespace quillan {

// Runs the chooser and switches only on an accepted, positive id that differs from the current
// one, so choosing the same RFC again triggers no refresh.
void Main::change_working_rfc() {
    guarded(QStringLiteral("Cambiar RFC"), true, [&] {
        RfcChooser chooser(*db, user, selected_rfc_id, this);
        if (chooser.exec() != QDialog::Accepted || chooser.rfc_id == selected_rfc_id || chooser.rfc_id <= 0) return;
        set_working_rfc(chooser.rfc_id);
        // Read again after the switch, so the toast names the account that is really in force.
        const auto account = current_rfc_account();
        toast(QStringLiteral("Ahora trabaja con %1.").arg(account ? account->rfc : QString()), QString(), {}, 6000,
              QStringLiteral("ok"));
    });
}

// Adding an account does not switch to it by itself: the lists are refreshed first, and the
// working RFC changes only if the user says yes.
void Main::add_rfc_dialog() {
    guarded(QStringLiteral("Agregar RFC"), true, [&] {
        FirstRfcDialog dialog(*db, this);
        dialog.setWindowTitle(QStringLiteral("Agregar RFC + e.firma"));
        if (dialog.exec() != QDialog::Accepted || dialog.created_rfc_id <= 0) return;
        refresh_all();
        // The new account is already the working one, so there is nothing to ask.
        if (dialog.created_rfc_id == selected_rfc_id) return;
        if (prompts().question(this, QStringLiteral("RFC agregado"),
                               QStringLiteral("¿Desea trabajar ahora con el RFC que acaba de agregar?")) ==
            QMessageBox::Yes) {
            set_working_rfc(dialog.created_rfc_id);
        }
    });
}

// Lets the user pick one active account and edit its e.firma. It is reached directly and also from
// the renewal button of _efirma_ready.
void Main::edit_efirma_config() {
    guarded(QStringLiteral("e.firma"), true, [&] {
        const std::vector<RfcAccount> accounts = active_rfc_accounts(*db);
        if (accounts.empty()) {
            prompts().warning(this, QStringLiteral("e.firma"), QStringLiteral("No hay RFC registrados."));
            return;
        }
        QStringList items;
        // Built in the same order as accounts, so that a position in this list is also a position
        // in that vector; sorting or filtering one of them alone would edit the wrong account.
        for (const RfcAccount& a : accounts) items << a.rfc + QStringLiteral(" · ") + a.name;
        const auto chosen = prompts().get_item(this, QStringLiteral("Actualizar e.firma"),
                                               QStringLiteral("Seleccione el RFC:"), items, 0);
        if (!chosen) return;
        const auto index = items.indexOf(*chosen);
        // indexOf gives -1 for a text that is not in the list; it has to be stopped before the
        // cast to size_t turns it into a huge index.
        if (index < 0) return;
        EditEfirmaDialog dialog(*db, accounts[static_cast<size_t>(index)], this);
        if (dialog.exec() != QDialog::Accepted) return;
        refresh_all();
        // Runs after the refresh, so alerts that are still due for other accounts appear at once
        // instead of at the next hourly check.
        check_efirma_expiry();
    });
}

void Main::check_efirma_expiry() {
    // The hourly timer can fire while a warning (or the renewal it offers) is open: that check waits for
    // the next hour instead of stacking a second box.
    if (!db || efirma_check_running_) return;
    // Set before the first box opens: a modal box runs its own event loop, in which the hourly
    // timer can call this method again.
    efirma_check_running_ = true;
    guarded(QStringLiteral("Aviso diario de e.firma"), false, [&] {
        for (const EfirmaAlert& alert : due_efirma_alerts(*db)) {
            // Stored before the box: a day's warning is shown once even if the program ends meanwhile.
            mark_efirma_alert_shown(alert.account.rfc);
            ChoiceBox box;
            box.title = QStringLiteral("Aviso diario de e.firma");
            box.text = alert.message;
            box.icon = QMessageBox::Warning;
            box.buttons = {{QStringLiteral("Actualizar e.firma"), QMessageBox::AcceptRole},
                           {QStringLiteral("Cerrar aviso"), QMessageBox::RejectRole}};
            // The choice is the position in box.buttons, so 0 means renew. Reordering the buttons
            // would change what this test means.
            if (prompts().choose(this, box).button == 0) {
                EditEfirmaDialog dialog(*db, alert.account, this);
                dialog.exec();
                // Refreshes whether the dialog was accepted or not, before the loop goes on to the
                // next alert.
                refresh_all();
            }
        }
    });
    efirma_check_running_ = false;
}

// Tells whether the working account can sign now. With interactive set it explains the problem and
// offers the renewal; background callers pass false so that no box appears.
bool Main::_efirma_ready(bool interactive) {
    const auto account = current_rfc_account();
    if (!account) return false;
    const EfirmaReadiness readiness = efirma_readiness(*account);
    if (readiness.ready) return true;
    if (interactive) {
        ChoiceBox box;
        box.title = QStringLiteral("e.firma no vigente");
        box.text = readiness.message;
        box.icon = QMessageBox::Warning;
        box.buttons = {{QStringLiteral("Renovar e.firma"), QMessageBox::AcceptRole},
                       {QStringLiteral("Cerrar"), QMessageBox::RejectRole}};
        if (prompts().choose(this, box).button == 0) edit_efirma_config();
    }
    // Stays false even after a renewal just made from the box: the user starts the original action
    // again, and it is then checked afresh.
    return false;
}

void Main::offer_first_download() {
    if (hooks_.offer_first_download) hooks_.offer_first_download();
}

}  // namespace quillan
