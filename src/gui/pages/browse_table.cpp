/*
 * Builds the right-aligned cells, model and view of the read-only browsing tables, and records a
 * background refresh that failed. The caller makes the model first and hands it to the view.
 */
#include "gui/pages/browse_table.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QTableView>

#include "core/display.h"
#include "core/process_log.h"

namespace quillan {

QTableView* browse_table(CellTableModel* model, const QString& key, QWidget* parent) {
    auto* table = new QTableView(parent);
    table->setObjectName(key);
    table->setModel(model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->setSortingEnabled(false);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    // fit_columns relies on this limit: sizing looks at no more than 200 rows, so a listing of
    // 50,000 takes about as long to fit as one of 200.
    table->horizontalHeader()->setResizeContentsPrecision(200);
    return table;
}

CellTableModel* browse_model(const QStringList& headers, QObject* parent) {
    QFont bold(QStringLiteral("Segoe UI"), 9);
    bold.setBold(true);
    return new CellTableModel(headers, bold, parent);
}

Cell money_cell(const Decimal& value) { return {money(value), {}, false, Qt::AlignRight | Qt::AlignVCenter}; }

Cell count_cell(qint64 value) { return {QString::number(value), {}, false, Qt::AlignRight | Qt::AlignVCenter}; }

void fit_columns(QTableView* table) { table->resizeColumnsToContents(); }

// An exception from the logging itself is dropped, so reporting a failed refresh cannot raise a
// second error in the caller.
void log_refresh_failure(const QString& page, const QString& kind, const QString& message) {
    try {
        log_event(QStringLiteral("UI"), QStringLiteral("Error refrescando %1: %2: %3").arg(page, kind, message),
                  QStringLiteral("ERROR"));
    } catch (...) {
    }
}

}  // namespace quillan
