/*
 * Lists the active RFC accounts and leaves the chosen one's id in rfc_id, which the caller reads
 * after the dialog is accepted. The id travels in each row's user data, from the constructor to
 * choose and renew_efirma. Adding an account also chooses it and closes the dialog, whereas
 * renewing an e.firma only refreshes the row and leaves the choice open.
 */
#include "gui/dialogs/rfc_chooser.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/db.h"
#include "gui/dialogs/edit_efirma_dialog.h"
#include "gui/dialogs/first_rfc_dialog.h"
#include "gui/prompts.h"
#include "gui/widgets.h"

namespace quillan {

namespace {

QString item_text(const RfcAccount& account) { return account.rfc + QStringLiteral("  ·  ") + account.name; }

QListWidgetItem* selected_item(QListWidget* list) {
    const QList<QListWidgetItem*> items = list->selectedItems();
    return items.isEmpty() ? nullptr : items.front();
}

}  // namespace

RfcChooser::RfcChooser(UnitOfWork& db, const User& user, std::int64_t current_rfc_id, QWidget* parent)
    : QDialog(parent), db_(db), user_(user) {
    setWindowTitle(QStringLiteral("Seleccionar RFC de trabajo"));
    resize(650, 410);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        section_title(QStringLiteral("Seleccione el RFC de trabajo"),
                      QStringLiteral("Toda la aplicación trabajará únicamente con el RFC seleccionado.")));
    list = new QListWidget;
    QListWidgetItem* selected = nullptr;
    for (const RfcAccount& account : active_rfc_accounts(db_)) {
        auto* item = new QListWidgetItem(item_text(account), list);
        // The row's text is for display only; this id identifies the account, so the wording can
        // change freely.
        item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(account.id));
        if (account.id == current_rfc_id) selected = item;
    }
    // Without a match for current_rfc_id the first row is preselected. An empty list leaves
    // nothing selected, and choose and renew_efirma then warn.
    if (!selected && list->count() > 0) selected = list->item(0);
    if (selected) list->setCurrentItem(selected);
    layout->addWidget(list, 1);

    auto* note =
        new QLabel(QStringLiteral("El RFC seleccionado se aplicará a Comprobantes, Descarga SAT, Monitor, "
                                  "Reportes, DIOT e Importación. Puede "
                                  "cambiarlo después sin cerrar sesión."));
    note->setStyleSheet(QStringLiteral("color: #64748b;"));
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* row = new QHBoxLayout;
    add_button = new QPushButton(QStringLiteral("+ Agregar RFC"));
    renew_button = new QPushButton(QStringLiteral("Renovar e.firma"));
    cancel_button = new QPushButton(QStringLiteral("Cancelar"));
    work_button = primary(new QPushButton(QStringLiteral("Trabajar con este RFC")));
    // Push buttons in a dialog are auto-default and would take Enter when focused; with that off,
    // Enter goes to the work button.
    for (QPushButton* b : {add_button, renew_button, cancel_button}) b->setAutoDefault(false);
    work_button->setDefault(true);
    row->addWidget(add_button);
    row->addWidget(renew_button);
    row->addStretch(1);
    row->addWidget(cancel_button);
    row->addWidget(work_button);
    layout->addLayout(row);

    connect(work_button, &QPushButton::clicked, this, &RfcChooser::choose);
    connect(list, &QListWidget::itemDoubleClicked, this, [this] { choose(); });
    connect(add_button, &QPushButton::clicked, this, &RfcChooser::add_rfc);
    connect(renew_button, &QPushButton::clicked, this, &RfcChooser::renew_efirma);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
}

void RfcChooser::choose() {
    QListWidgetItem* item = selected_item(list);
    if (!item) {
        Prompts::instance().warning(this, QStringLiteral("RFC"), QStringLiteral("Seleccione un RFC."));
        return;
    }
    // Stored before accept(), so the id is in place when the caller's exec() returns.
    rfc_id = item->data(Qt::UserRole).toLongLong();
    accept();
}

void RfcChooser::add_rfc() {
    // Only adding is restricted here; choosing and renewing do not ask for the administrator role.
    if (!is_admin(user_)) {
        Prompts::instance().warning(this, QStringLiteral("RFC"),
                                    QStringLiteral("Se requieren permisos administrativos para agregar un RFC."));
        return;
    }
    FirstRfcDialog dialog(db_, this);
    dialog.setWindowTitle(QStringLiteral("Agregar RFC + e.firma"));
    // A new account becomes the choice at once, without a row of its own, because the dialog
    // closes. If the user cancels, the list and rfc_id stay as they were.
    if (dialog.exec() == QDialog::Accepted && dialog.created_rfc_id > 0) {
        rfc_id = dialog.created_rfc_id;
        accept();
    }
}

void RfcChooser::renew_efirma() {
    QListWidgetItem* item = selected_item(list);
    if (!item) {
        Prompts::instance().warning(this, QStringLiteral("RFC"), QStringLiteral("Seleccione un RFC."));
        return;
    }
    // Read again because the row holds only an id; an account that can no longer be found ends the
    // action quietly.
    std::optional<RfcAccount> account = find_rfc_account(db_, item->data(Qt::UserRole).toLongLong());
    if (!account) return;
    EditEfirmaDialog dialog(db_, *account, this);
    if (dialog.exec() == QDialog::Accepted) {
        // Another read, since the dialog may have changed the name shown in the row.
        if (auto fresh = find_rfc_account(db_, account->id)) item->setText(item_text(*fresh));
    }
}

}  // namespace quillan
