#pragma once
// A report is a header row plus data rows; both writers (workbook and CSV) take this shape.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/decimal.h"

namespace quillan::reports {

// An amount read from the database: it keeps its column's scale when written as text ("16.00").
struct StoredAmount {
    Decimal value;
    int scale = 2;
    friend bool operator==(const StoredAmount&, const StoredAmount&) = default;
};

// Empty, text, whole number (counts), floating-point number (computed amounts) or stored amount.
using Cell = std::variant<std::monostate, QString, std::int64_t, double, StoredAmount>;
using ReportRow = std::vector<Cell>;

struct ReportTable {
    QStringList headers;
    std::vector<ReportRow> data;
};

// A text cell; an empty text is an empty cell.
[[nodiscard]] Cell text_cell(const QString& text);

// The text form of a cell: what the CSV holds and what the workbook's column widths measure.
[[nodiscard]] QString cell_text(const Cell& cell);

// The shortest text that reads back as the same double; whole numbers keep one decimal ("16.0"), very
// large or small magnitudes use an exponent ("1e+16", "1e-05").
[[nodiscard]] QString float_text(double value);

}  // namespace quillan::reports
