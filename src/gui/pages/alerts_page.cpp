/*
 * Lists one account's audit findings as three priority counts and a table. A refresh, from the
 * button or the window's page table, takes the working RFC on the GUI thread and hands
 * alerts_shown to the listing thread, which reads the database and returns plain values. The
 * continuation passes these to apply, the one place that fills the cards and the table. With no
 * usable account, the same apply gets an empty result and clears the page.
 */
#include "gui/pages/alerts_page.h"

#include <QColor>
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

namespace {
// The priority in the colour of its card, so the eye finds the urgent rows.
QColor priority_color(const QString& priority) {
    // Any value other than ALTA and MEDIA falls through to the blue of the last return.
    if (priority == pages::ALTA) return QColor(QStringLiteral("#b91c1c"));
    if (priority == pages::MEDIA) return QColor(QStringLiteral("#b45309"));
    return QColor(QStringLiteral("#0369a1"));
}
}  // namespace

// Runs as the listing's work on the database it is handed, so it must not touch widgets; counts
// and rows come from the same findings and so agree with each other.
AlertsShown alerts_shown(UnitOfWork& db, const QString& rfc_owner) {
    AlertsShown shown;
    const std::vector<pages::Finding> findings = pages::audit_findings(db, rfc_owner);
    shown.counts = pages::count_findings(findings);
    shown.cells.reserve(findings.size());
    for (const pages::Finding& f : findings) {
        // The six cells follow the order of the headers given to browse_model in the constructor;
        // change both together.
        shown.cells.push_back({Cell(f.priority, priority_color(f.priority), true), f.rule, f.fecha, f.reference,
                               money_cell(f.amount), f.detail});
    }
    return shown;
}

AlertsPage::AlertsPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    listing_ = new ListingThread(shell_.workers(), QStringLiteral("audit_listing"), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->addWidget(section_title(QStringLiteral("Alertas fiscales"),
                                    QStringLiteral("Comprobantes que conviene revisar: cancelados, PPD sin "
                                                   "complemento de pago, XML faltantes y más.")));

    auto* cards = new QHBoxLayout;
    cards->setSpacing(12);
    high_card = card(QStringLiteral("Alta prioridad"), QStringLiteral("0"), QStringLiteral("#dc2626"));
    review_card = card(QStringLiteral("Revisar"), QStringLiteral("0"), QStringLiteral("#f59e0b"));
    info_card = card(QStringLiteral("Informativo"), QStringLiteral("0"), QStringLiteral("#0284c7"));
    for (Card* c : {high_card, review_card, info_card}) cards->addWidget(c, 1);
    layout->addLayout(cards);

    auto* row = new QHBoxLayout;
    analyze_button = primary(new QPushButton(QStringLiteral("Analizar ahora"), this));
    row->addWidget(analyze_button);
    row->addStretch();
    layout->addLayout(row);

    model = browse_model({QStringLiteral("Prioridad"), QStringLiteral("Regla"), QStringLiteral("Fecha"),
                          QStringLiteral("UUID / referencia"), QStringLiteral("Importe"), QStringLiteral("Detalle")},
                         this);
    table = browse_table(model, QStringLiteral("audit_table"), this);
    layout->addWidget(table, 1);

    connect(analyze_button, &QPushButton::clicked, this, [this] { refresh_audit(); });
}

void AlertsPage::refresh_audit() {
    const auto account = shell_.current_rfc_account();
    if (!account || account->rfc.isEmpty()) {
        // Comes before the clearing so that a listing begun for an earlier account does not put
        // its rows back.
        listing_->supersede();
        apply({});
        return;
    }
    // The RFC is captured by value because the local account is gone once this method returns,
    // while the work may still be running.
    listing_->run<AlertsShown>([rfc = account->rfc](UnitOfWork& db) { return alerts_shown(db, rfc); },
                               [this](AlertsShown shown) { apply(std::move(shown)); },
                               [](const QString& kind, const QString& message) {
                                   // A failure is only logged: apply is not called, so the
                                   // previous counts and rows stay on the page.
                                   log_refresh_failure(QStringLiteral("Alertas fiscales"), kind, message);
                               });
}

bool AlertsPage::refresh_pending() const { return listing_->pending(); }

void AlertsPage::apply(AlertsShown shown) {
    high_card->value_label->setText(pages::grouped_count(shown.counts.alta));
    review_card->value_label->setText(pages::grouped_count(shown.counts.media));
    info_card->value_label->setText(pages::grouped_count(shown.counts.info));
    model->set_rows(std::move(shown.cells));
    // Follows set_rows so that the widths are fitted to the new rows.
    fit_columns(table);
}

QWidget* build_audit(Shell& shell) { return new AlertsPage(shell); }

void refresh_audit(QWidget& page) {
    if (auto* p = qobject_cast<AlertsPage*>(&page)) p->refresh_audit();
}

}  // namespace quillan

// Stands outside the namespace because the macro opens quillan::page_entries itself, hence the
// full qualification.
QUILLAN_PAGE(alerts_page) { return {quillan::PageId::Alertas, quillan::build_audit, quillan::refresh_audit}; }
