#pragma once
// What the read-only browsing pages (payments, payroll, fiscal alerts) share: their table over a
// CellTableModel, whose rows the background refresh prepares so that the GUI thread only swaps them in,
// and how a failed background refresh is recorded.
#include <QString>
#include <QStringList>

#include "core/decimal.h"
#include "gui/cell_table_model.h"

class QTableView;
class QWidget;

namespace quillan {

// A read-only view of `model` with whole-row selection, alternating row colours, the last column stretched,
// no row numbers and no sorting; named `key` so the window installs its column chooser.
QTableView* browse_table(CellTableModel* model, const QString& key, QWidget* parent);
// The model of such a table (bold cells use the window's font in bold).
CellTableModel* browse_model(const QStringList& headers, QObject* parent);

// An amount cell: money(value), right-aligned. A count cell: the number, right-aligned.
Cell money_cell(const Decimal& value);
Cell count_cell(qint64 value);

// Sizes the columns to the contents of the first rows (measuring every row of a large listing would stall
// the GUI thread).
void fit_columns(QTableView* table);

// A refresh that failed on its background thread: written to the process log as the window's refresher
// errors are ("Error refrescando {page}: {kind}: {message}"); the page keeps what it showed.
void log_refresh_failure(const QString& page, const QString& kind, const QString& message);

}  // namespace quillan
