/*
 * Lists the working RFC's payroll receipts that match a search text, with their count, their total
 * and the number of issuers. The search text is read on the GUI thread and passed by value to
 * payroll_shown on the listing thread, which turns the matching rows into cells. Its result comes
 * back to apply, the one place that writes to the cards and the table.
 */
#include "gui/pages/payroll_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "core/display.h"
#include "gui/pages/browse_table.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "gui/worker_thread.h"
#include "pages/cfdi_list.h"
#include "security/accounts.h"

namespace quillan {

// Eight cells per receipt, in the order of the eight headers set in the constructor; nothing else
// ties a value to its column, so both lists change together.
PayrollShown payroll_shown(UnitOfWork& db, const QString& rfc_owner, const QString& text) {
    PayrollShown shown;
    shown.view = pages::payroll_view(db, rfc_owner, text);
    shown.cells.reserve(shown.view.rows.size());
    for (const pages::PayrollRow& r : shown.view.rows) {
        shown.cells.push_back({r.fecha, r.uuid, r.nombre_emisor, r.rfc_emisor, r.nombre_receptor, r.rfc_receptor,
                               money_cell(r.total), r.estado});
    }
    // Only the view's totals are read after this point, so the rows already copied into cells are
    // released.
    shown.view.rows.clear();
    return shown;
}

PayrollPage::PayrollPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    listing_ = new ListingThread(shell_.workers(), QStringLiteral("payroll_listing"), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->addWidget(section_title(QStringLiteral("Nómina CFDI"),
                                    QStringLiteral("Vista especializada de comprobantes que contienen complemento de "
                                                   "Nómina.")));

    auto* cards = new QHBoxLayout;
    cards->setSpacing(12);
    count_card = card(QStringLiteral("CFDI Nómina"), QStringLiteral("0"), QStringLiteral("#7c3aed"));
    total_card = card(QStringLiteral("Total CFDI Nómina"), QStringLiteral("$0.00"), QStringLiteral("#0284c7"));
    emitters_card = card(QStringLiteral("Emisores"), QStringLiteral("0"), QStringLiteral("#16a34a"));
    for (Card* c : {count_card, total_card, emitters_card}) cards->addWidget(c, 1);
    layout->addLayout(cards);

    auto* row = new QHBoxLayout;
    search_edit = new QLineEdit(this);
    search_edit->setPlaceholderText(QStringLiteral("Buscar RFC, nombre o UUID"));
    search_edit->setClearButtonEnabled(true);
    search_edit->setMinimumWidth(360);
    row->addWidget(search_edit);
    search_button = new QPushButton(QStringLiteral("Buscar"), this);
    row->addWidget(search_button);
    row->addStretch();
    layout->addLayout(row);

    model = browse_model(
        {QStringLiteral("Fecha"), QStringLiteral("UUID"), QStringLiteral("Emisor"), QStringLiteral("RFC emisor"),
         QStringLiteral("Receptor"), QStringLiteral("RFC receptor"), QStringLiteral("Total"), QStringLiteral("Estado")},
        this);
    table = browse_table(model, QStringLiteral("payroll_table"), this);
    layout->addWidget(table, 1);

    // A search starts on the button or on Enter, not while typing. The field's clear button
    // therefore empties the text but leaves the old list until the next search.
    connect(search_button, &QPushButton::clicked, this, [this] { refresh_payroll(); });
    connect(search_edit, &QLineEdit::returnPressed, this, [this] { refresh_payroll(); });
}

void PayrollPage::refresh_payroll() {
    const auto account = shell_.current_rfc_account();
    if (!account || account->rfc.isEmpty()) {
        // An earlier search may still be running; it is superseded before the page is emptied, or
        // its rows could appear with no working RFC selected.
        listing_->supersede();
        apply({});
        return;
    }
    listing_->run<PayrollShown>(
        [rfc = account->rfc, text = search_edit->text()](UnitOfWork& db) { return payroll_shown(db, rfc, text); },
        [this](PayrollShown shown) { apply(std::move(shown)); },
        [](const QString& kind, const QString& message) {
            // Nothing is shown or cleared on failure, so the previous list stays visible.
            log_refresh_failure(QStringLiteral("Nómina"), kind, message);
        });
}

bool PayrollPage::refresh_pending() const { return listing_->pending(); }

void PayrollPage::apply(PayrollShown shown) {
    count_card->value_label->setText(pages::grouped_count(shown.view.count));
    // The total comes from the view as computed with the listing, not from adding up the formatted
    // cells.
    total_card->value_label->setText(money(shown.view.total));
    emitters_card->value_label->setText(pages::grouped_count(shown.view.emitters));
    model->set_rows(std::move(shown.cells));
    fit_columns(table);
}

QWidget* build_payroll(Shell& shell) { return new PayrollPage(shell); }

// A widget of another type fails the cast and is ignored.
void refresh_payroll(QWidget& page) {
    if (auto* p = qobject_cast<PayrollPage*>(&page)) p->refresh_payroll();
}

}  // namespace quillan

QUILLAN_PAGE(payroll_page) { return {quillan::PageId::Nomina, quillan::build_payroll, quillan::refresh_payroll}; }
