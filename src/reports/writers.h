#pragma once
// The two writers of every table-shaped report. They return file bytes and leave saving to the caller.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

#include "reports/report_table.h"

namespace quillan::reports {

// A one-sheet workbook: the sheet is named with the first 31 characters of `title`, the bold header row is
// frozen above the data, an auto-filter covers the used range and each column is as wide as its longest
// text form plus 2 (at most 45). Raises FileError when the workbook cannot be made.
[[nodiscard]] QByteArray xlsx(const QStringList& headers, const std::vector<ReportRow>& data, const QString& title);
[[nodiscard]] inline QByteArray xlsx(const ReportTable& table, const QString& title) {
    return xlsx(table.headers, table.data, title);
}

// UTF-8 with a byte-order mark, comma-separated, CRLF after every record, quotes only where needed.
[[nodiscard]] QByteArray csv_bytes(const QStringList& headers, const std::vector<ReportRow>& data);
[[nodiscard]] inline QByteArray csv_bytes(const ReportTable& table) { return csv_bytes(table.headers, table.data); }

// The width xlsx gives a column with these text forms (header included).
[[nodiscard]] double column_width(qsizetype longest_text);
// Length in characters (code points) of a cell's text form; empty and zero values count as 0.
[[nodiscard]] qsizetype cell_length(const Cell& cell);

}  // namespace quillan::reports
