/*
 * Builds the workbook in a temporary folder with libxlsxwriter and returns its bytes. xlsx goes
 * over the data twice: first to measure the columns, then to write the cells in row order, as the
 * constant-memory mode requires. The file is complete only after the workbook is closed, so it is
 * read back after that. Library errors pass through check and fail and reach the caller as
 * FileError.
 */
#include <xlsxwriter.h>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

#include "core/errors.h"
#include "reports/writers.h"

namespace quillan::reports {

namespace {

// Excel's own limit for the length of a sheet name.
constexpr int MAX_SHEET_NAME = 31;
constexpr double MAX_WIDTH = 45;

// A character outside the basic plane takes two QChars, and its second half is not counted. A
// surrogate without its partner counts as one.
qsizetype code_points(const QString& text) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate())) ++n;
    }
    return n;
}

// Cuts only where a new character starts, so a surrogate pair is not split and the later UTF-8
// conversion stays valid.
QString first_code_points(const QString& text, qsizetype count) {
    qsizetype seen = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()) continue;
        if (seen == count) return text.left(i);
        ++seen;
    }
    return text;
}

// Closes the workbook when an exception leaves xlsx early. The error code is dropped here because
// another error is already on its way.
struct WorkbookCloser {
    void operator()(lxw_workbook* wb) const {
        if (wb) workbook_close(wb);
    }
};

[[noreturn]] void fail(lxw_error err) {
    throw FileError(QStringLiteral("No se pudo crear el libro de Excel: ") + QString::fromUtf8(lxw_strerror(err)));
}

void check(lxw_error err) {
    if (err != LXW_NO_ERROR) fail(err);
}

// Takes only the three numeric kinds. An empty or text cell would make std::get throw, so the
// caller sorts those out first.
double number_of(const Cell& cell) {
    if (auto v = std::get_if<std::int64_t>(&cell)) return static_cast<double>(*v);
    if (auto v = std::get_if<double>(&cell)) return *v;
    const Decimal& value = std::get<StoredAmount>(cell).value;
    return value.is_zero() ? 0.0 : value.to_double();
}

}  // namespace

// A numeric zero does not widen its column, but the text "0" counts as one character.
qsizetype cell_length(const Cell& cell) {
    if (std::holds_alternative<std::monostate>(cell)) return 0;
    if (auto v = std::get_if<std::int64_t>(&cell); v && *v == 0) return 0;
    if (auto v = std::get_if<double>(&cell); v && *v == 0) return 0;
    if (auto v = std::get_if<StoredAmount>(&cell); v && v->value.is_zero()) return 0;
    return code_points(cell_text(cell));
}

// A longest text of 10 gives 12; from 43 upwards the width stays at 45.
double column_width(qsizetype longest_text) { return std::min(static_cast<double>(longest_text) + 2, MAX_WIDTH); }

QByteArray xlsx(const QStringList& headers, const std::vector<ReportRow>& data, const QString& title) {
    // Declared before the workbook and the file, so it is destroyed after them and removes the
    // folder once both are closed.
    QTemporaryDir dir;
    if (!dir.isValid())
        throw FileError(QStringLiteral("No se pudo crear una carpeta temporal para el libro de Excel."));
    const QString path = dir.filePath(QStringLiteral("libro.xlsx"));
    const QByteArray path_bytes = QFile::encodeName(path);
    // Not const because the options take a plain char pointer. It must live as long as the
    // workbook uses that pointer.
    QByteArray tmp_bytes = QFile::encodeName(dir.path());

    // Rows are written in order, so the writer can stream them to disk instead of holding every cell.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmp_bytes.data();
    std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(path_bytes.constData(), &options));
    if (!wb) fail(LXW_ERROR_CREATING_XLSX_FILE);

    const QByteArray sheet_name = first_code_points(title, MAX_SHEET_NAME).toUtf8();
    // A null name lets the library choose its default sheet name.
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), sheet_name.isEmpty() ? nullptr : sheet_name.constData());
    if (!ws) {
        throw FileError(QStringLiteral("No se pudo crear la hoja \"") + QString::fromUtf8(sheet_name) +
                        QStringLiteral("\" del libro de Excel."));
    }
    lxw_format* bold = workbook_add_format(wb.get());
    format_set_bold(bold);

    const auto columns = static_cast<lxw_col_t>(headers.size());
    std::vector<qsizetype> longest(columns, 0);
    for (lxw_col_t c = 0; c < columns; ++c) longest[c] = code_points(headers.at(c));
    for (const ReportRow& row : data) {
        // A row shorter than the header is accepted, and cells beyond the last header are ignored,
        // here and when writing.
        for (lxw_col_t c = 0; c < columns && c < row.size(); ++c)
            longest[c] = std::max(longest[c], cell_length(row[c]));
    }
    for (lxw_col_t c = 0; c < columns; ++c) check(worksheet_set_column(ws, c, c, column_width(longest[c]), nullptr));
    worksheet_freeze_panes(ws, 1, 0);
    if (columns > 0) {
        // The header is row 0, so three data rows end at row 3. With no columns, columns - 1 would
        // wrap around, hence the test above.
        check(worksheet_autofilter(ws, 0, 0, static_cast<lxw_row_t>(data.size()), columns - 1));
    }

    for (lxw_col_t c = 0; c < columns; ++c) {
        check(worksheet_write_string(ws, 0, c, headers.at(c).toUtf8().constData(), bold));
    }
    lxw_row_t r = 1;
    for (const ReportRow& row : data) {
        for (lxw_col_t c = 0; c < columns && c < row.size(); ++c) {
            const Cell& cell = row[c];
            if (std::holds_alternative<std::monostate>(cell)) continue;
            if (auto text = std::get_if<QString>(&cell)) {
                check(worksheet_write_string(ws, r, c, text->toUtf8().constData(), nullptr));
            } else {
                check(worksheet_write_number(ws, r, c, number_of(cell), nullptr));
            }
        }
        ++r;
    }

    // workbook_close frees the workbook even when it fails, so release takes it from the pointer
    // first; otherwise the deleter would close it again.
    lxw_error err = workbook_close(wb.release());
    if (err != LXW_NO_ERROR) fail(err);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileError(QStringLiteral("No se pudo leer el libro de Excel generado: ") + file.errorString());
    }
    return file.readAll();
}

}  // namespace quillan::reports
