/*
 * Unpacks a workbook held in memory and turns three of its XML parts into a plain structure that
 * tests can inspect. The reader takes the sheet name from the workbook part, works out which cell
 * formats are bold from the styles part, then walks the first worksheet for its header settings,
 * widths and cells. A cell keeps only its style index, so asking whether it is bold means looking
 * that index up in the list built from the styles.
 */
#include "xlsx_reader.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <QXmlStreamReader>
#include <memory>

namespace quillan::test {

QByteArray zip_entry(const QByteArray& zip, const char* name) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads straight from the caller's bytes, which
    // must therefore outlive the archive; the guard below closes it before this function returns.
    zip_source_t* source = zip_source_buffer_create(zip.constData(), static_cast<zip_uint64_t>(zip.size()), 0, &error);
    if (!source) return {};
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        // A successful open takes over the source, so it is freed by hand only when opening fails.
        zip_source_free(source);
        return {};
    }
    std::unique_ptr<zip_t, int (*)(zip_t*)> guard(archive, zip_close);
    zip_stat_t st;
    if (zip_stat(archive, name, 0, &st) != 0) return {};
    zip_file_t* file = zip_fopen(archive, name, 0);
    if (!file) return {};
    QByteArray out(static_cast<qsizetype>(st.size), '\0');
    zip_int64_t n = zip_fread(file, out.data(), st.size);
    zip_fclose(file);
    if (n < 0) return {};
    // Cuts the buffer to what was really read, in case that is less than the size the archive
    // states.
    out.truncate(static_cast<qsizetype>(n));
    return out;
}

bool XlsxSheet::is_bold(const XlsxCell& cell) const {
    bool ok = false;
    int index = cell.style.toInt(&ok);
    // A missing or unreadable style means format 0, the default. An index outside the list counts
    // as not bold.
    if (!ok) index = 0;
    return index >= 0 && static_cast<size_t>(index) < bold_styles.size() && bold_styles[static_cast<size_t>(index)];
}

XlsxSheet read_xlsx(const QByteArray& bytes) {
    XlsxSheet sheet;
    const QByteArray workbook = zip_entry(bytes, "xl/workbook.xml");
    const QByteArray styles = zip_entry(bytes, "xl/styles.xml");
    const QByteArray data = zip_entry(bytes, "xl/worksheets/sheet1.xml");
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. The
    // test is marked as failed and parsing goes on with whatever was found.
    EXPECT_FALSE(workbook.isEmpty() || styles.isEmpty() || data.isEmpty()) << "not a workbook";

    for (QXmlStreamReader xml(workbook); !xml.atEnd();) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QStringLiteral("sheet")) {
            if (sheet.sheet_count++ == 0) sheet.name = xml.attributes().value(QStringLiteral("name")).toString();
        }
    }

    // Fonts, then the cell formats that point at them.
    std::vector<bool> bold_fonts;
    // The flags matter because the same element names occur elsewhere in the styles: cellStyleXfs
    // also holds xf elements and dxfs may hold fonts, and counting those would shift the indexes.
    bool in_fonts = false, in_xfs = false;
    for (QXmlStreamReader xml(styles); !xml.atEnd();) {
        auto token = xml.readNext();
        const auto name = xml.name();
        if (token == QXmlStreamReader::StartElement) {
            if (name == QStringLiteral("fonts")) in_fonts = true;
            if (name == QStringLiteral("cellXfs")) in_xfs = true;
            if (in_fonts && name == QStringLiteral("font")) bold_fonts.push_back(false);
            if (in_fonts && name == QStringLiteral("b") && !bold_fonts.empty()) bold_fonts.back() = true;
            if (in_xfs && name == QStringLiteral("xf")) {
                int font = xml.attributes().value(QStringLiteral("fontId")).toInt();
                // Resolved on the spot, which works because fonts come before cellXfs in the part.
                // With a plain font 0 and a bold font 1, formats pointing at fonts 0 and 1 give
                // {false, true}, so a cell with style 1 is bold.
                sheet.bold_styles.push_back(font >= 0 && static_cast<size_t>(font) < bold_fonts.size() &&
                                            bold_fonts[static_cast<size_t>(font)]);
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (name == QStringLiteral("fonts")) in_fonts = false;
            if (name == QStringLiteral("cellXfs")) in_xfs = false;
        }
    }

    QString ref;
    XlsxCell cell;
    for (QXmlStreamReader xml(data); !xml.atEnd();) {
        auto token = xml.readNext();
        const auto name = xml.name();
        const auto attrs = xml.attributes();
        if (token == QXmlStreamReader::StartElement) {
            if (name == QStringLiteral("pane")) {
                sheet.pane_state = attrs.value(QStringLiteral("state")).toString();
                sheet.pane_top_left = attrs.value(QStringLiteral("topLeftCell")).toString();
            } else if (name == QStringLiteral("autoFilter")) {
                sheet.auto_filter = attrs.value(QStringLiteral("ref")).toString();
            } else if (name == QStringLiteral("col")) {
                int min = attrs.value(QStringLiteral("min")).toInt();
                int max = attrs.value(QStringLiteral("max")).toInt();
                // One col element can cover a range: min 2 and max 4 add the same width three
                // times.
                for (int i = min; i <= max; ++i)
                    sheet.widths.push_back(attrs.value(QStringLiteral("width")).toDouble());
            } else if (name == QStringLiteral("c")) {
                ref = attrs.value(QStringLiteral("r")).toString();
                cell = XlsxCell{attrs.value(QStringLiteral("t")).toString(),
                                attrs.value(QStringLiteral("s")).toString(), QString()};
            } else if (name == QStringLiteral("v") || name == QStringLiteral("t")) {
                // Appends, so text split over several runs is joined. The call also consumes the
                // closing tag of the element, leaving the end of the cell for the branch below.
                cell.value += xml.readElementText();
            }
        } else if (token == QXmlStreamReader::EndElement && name == QStringLiteral("c")) {
            // Stored at the closing tag, once the value is complete. A cell without content is
            // stored too, with an empty value.
            sheet.cells[ref] = cell;
        }
    }
    return sheet;
}

}  // namespace quillan::test
