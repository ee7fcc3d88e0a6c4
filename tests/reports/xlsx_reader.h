#pragma once
// Reads back what a workbook holds: an .xlsx is a ZIP of XML parts.
#include <QByteArray>
#include <QString>
#include <map>
#include <vector>

namespace quillan::test {

struct XlsxCell {
    QString type;   // the "t" attribute: "inlineStr", "s", "str", or empty for numbers
    QString style;  // the "s" attribute (index into cellXfs), empty for the default style
    QString value;  // number or inline text
};

struct XlsxSheet {
    QString name;                       // from workbook.xml
    QString pane_state;                 // <pane state>
    QString pane_top_left;              // <pane topLeftCell>
    QString auto_filter;                // <autoFilter ref>
    std::vector<double> widths;         // <col width>, one per column
    std::map<QString, XlsxCell> cells;  // by reference ("A1")
    std::vector<bool> bold_styles;      // per cellXfs index: is its font bold
    int sheet_count = 0;

    [[nodiscard]] bool is_bold(const XlsxCell& cell) const;
};

// Parses the first worksheet of the workbook bytes; fails the current test when it cannot.
XlsxSheet read_xlsx(const QByteArray& bytes);
// One part of the ZIP ("xl/worksheets/sheet1.xml"); empty when missing.
QByteArray zip_entry(const QByteArray& zip, const char* name);

}  // namespace quillan::test
