/*
 * Shows how far the working RFC's credit invoices have been paid, as four counts above a filtered
 * table. A refresh reads the account and the chosen status on the GUI thread, then hands copies to
 * the listing thread, where payments_shown queries and builds the cells. The finished value
 * returns to apply, which fills the cards and the table. The status combo, the button and the
 * registered refresh function all end in the same refresh_payments member.
 */
#include "gui/pages/payments_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "gui/pages/browse_table.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "gui/worker_thread.h"
#include "pages/cfdi_list.h"
#include "security/accounts.h"

namespace quillan {

// Cells are matched to columns by position only: the ten values pushed per line must keep the
// order of the ten headers given to browse_model in the constructor. Adding or moving a column
// means changing both places.
PaymentsShown payments_shown(UnitOfWork& db, const QString& rfc_owner, const QString& status) {
    PaymentsShown shown;
    shown.view = pages::payments_view(db, rfc_owner, status);
    shown.cells.reserve(shown.view.rows.size());
    for (const pages::PaymentLine& line : shown.view.rows) {
        shown.cells.push_back({line.fecha, line.uuid, line.serie_folio, line.counterparty, money_cell(line.total),
                               money_cell(line.paid), money_cell(line.balance), line.status, line.last_payment,
                               count_cell(line.instalments)});
    }
    // The counts in the view are still needed by apply, but the lines now exist as cells, so they
    // are dropped here rather than carried to the GUI thread twice.
    shown.view.rows.clear();
    return shown;
}

PaymentsPage::PaymentsPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    listing_ = new ListingThread(shell_.workers(), QStringLiteral("payments_listing"), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->addWidget(section_title(QStringLiteral("Pagos (PPD)"),
                                    QStringLiteral("Facturas a crédito (PPD) y sus complementos de pago: qué está "
                                                   "pagado, parcial o sin pago registrado.")));

    auto* cards = new QHBoxLayout;
    cards->setSpacing(12);
    invoices_card = card(QStringLiteral("Facturas PPD"), QStringLiteral("0"), QStringLiteral("#0284c7"));
    paid_card = card(QStringLiteral("Pagadas"), QStringLiteral("0"), QStringLiteral("#16a34a"));
    partial_card = card(QStringLiteral("Parciales"), QStringLiteral("0"), QStringLiteral("#f59e0b"));
    without_card = card(QStringLiteral("Sin REP localizado"), QStringLiteral("0"), QStringLiteral("#dc2626"));
    for (Card* c : {invoices_card, paid_card, partial_card, without_card}) cards->addWidget(c, 1);
    layout->addLayout(cards);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Estado"), this));
    status_combo = new QComboBox(this);
    // The visible text is also the filter value: refresh_payments passes currentText() unchanged
    // to payments_view, so the items have to be these shared constants.
    status_combo->addItems({pages::TODOS, pages::PAGADA, pages::PARCIAL, pages::SIN_REP});
    row->addWidget(status_combo);
    refresh_button = primary(new QPushButton(QStringLiteral("Actualizar conciliación"), this));
    row->addWidget(refresh_button);
    row->addStretch();
    layout->addLayout(row);

    model = browse_model(
        {QStringLiteral("Fecha"), QStringLiteral("UUID factura"), QStringLiteral("Serie/Folio"),
         QStringLiteral("Contraparte"), QStringLiteral("Total"), QStringLiteral("Pagado"), QStringLiteral("Saldo"),
         QStringLiteral("Estado"), QStringLiteral("Último pago"), QStringLiteral("Parcialidades")},
        this);
    table = browse_table(model, QStringLiteral("payments_table"), this);
    layout->addWidget(table, 1);

    // Connected after the items were added, because filling an empty combo already changes its
    // index from -1 to 0 and would start a refresh while the page is half built.
    connect(status_combo, &QComboBox::currentIndexChanged, this, [this] { refresh_payments(); });
    connect(refresh_button, &QPushButton::clicked, this, [this] { refresh_payments(); });
}

void PaymentsPage::refresh_payments() {
    const auto account = shell_.current_rfc_account();
    if (!account || account->rfc.isEmpty()) {
        // Supersede comes first, so that a reconciliation still running for an earlier account
        // cannot refill the page after it has been emptied.
        listing_->supersede();
        apply({});
        return;
    }
    // The RFC and the status are captured by value, so the work on the other thread touches no
    // widget.
    listing_->run<PaymentsShown>([rfc = account->rfc, status = status_combo->currentText()](
                                     UnitOfWork& db) { return payments_shown(db, rfc, status); },
                                 [this](PaymentsShown shown) { apply(std::move(shown)); },
                                 [](const QString& kind, const QString& message) {
                                     // A failure is only logged; the cards and rows of the last
                                     // result stay on screen.
                                     log_refresh_failure(QStringLiteral("Pagos (PPD)"), kind, message);
                                 });
}

bool PaymentsPage::refresh_pending() const { return listing_->pending(); }

void PaymentsPage::apply(PaymentsShown shown) {
    invoices_card->value_label->setText(pages::grouped_count(shown.view.invoices));
    paid_card->value_label->setText(pages::grouped_count(shown.view.paid));
    partial_card->value_label->setText(pages::grouped_count(shown.view.partial));
    without_card->value_label->setText(pages::grouped_count(shown.view.without_receipt));
    model->set_rows(std::move(shown.cells));
    fit_columns(table);
}

// The page is created without a parent, so the caller has to take ownership of it.
QWidget* build_payments(Shell& shell) { return new PaymentsPage(shell); }

void refresh_payments(QWidget& page) {
    if (auto* p = qobject_cast<PaymentsPage*>(&page)) p->refresh_payments();
}

}  // namespace quillan

QUILLAN_PAGE(payments_page) { return {quillan::PageId::Pagos, quillan::build_payments, quillan::refresh_payments}; }
