// The QR image and the printing of the rendering.
#include <qrencode.h>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QScreen>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <memory>

#include "core/errors.h"
#include "platform/files.h"
#include "reports/cfdi_pdf.h"
#include "xml/reader.h"

namespace quillan::reports {

namespace {

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int QR_QUIET_ZONE = 4;     // modules of white around the symbol, as readers expect
constexpr int QR_MODULE_PIXELS = 8;  // sharp when printed at 125 px on a 1200 dpi page
constexpr int PDF_RESOLUTION = 1200;
constexpr qint64 MIN_PDF_BYTES = 500;

// The resolution QTextDocument lays documents out at (the screen's; 96 without one).
qreal layout_dpi() {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (QScreen* screen = app->primaryScreen()) return screen->logicalDotsPerInch();
    }
    return 96.0;
}

}  // namespace

bool write_qr_png(const QString& text, const QString& path) {
    try {
        const QByteArray utf8 = text.toUtf8();
        std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
        if (!code || code->width <= 0) return false;
        const int modules = code->width;
        const int side = (modules + 2 * QR_QUIET_ZONE) * QR_MODULE_PIXELS;
        QImage image(side, side, QImage::Format_Grayscale8);
        image.fill(255);
        for (int y = 0; y < modules; ++y) {
            for (int x = 0; x < modules; ++x) {
                if ((code->data[y * modules + x] & 1) == 0) continue;
                const int px = (x + QR_QUIET_ZONE) * QR_MODULE_PIXELS;
                const int py = (y + QR_QUIET_ZONE) * QR_MODULE_PIXELS;
                for (int dy = 0; dy < QR_MODULE_PIXELS; ++dy) {
                    uchar* row = image.scanLine(py + dy);
                    std::fill(row + px, row + px + QR_MODULE_PIXELS, uchar(0));
                }
            }
        }
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
        return image.save(path, "PNG");
    } catch (const std::exception&) {
        return false;
    }
}

void print_pdf(const QString& html, const QString& path) {
    {
        QPdfWriter writer(path);
        writer.setResolution(PDF_RESOLUTION);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(8, 8, 8, 8), QPageLayout::Millimeter);

        QTextDocument doc;
        doc.setDocumentMargin(4);
        doc.setHtml(html);
        // Without shaping no ligature is formed: a viewer then finds and copies "fiscal" as five letters
        // instead of the single "ﬁ" glyph that the text layer would otherwise hold.
        QTextCursor all(&doc);
        all.select(QTextCursor::Document);
        QTextCharFormat plain_letters;
        plain_letters.setFontStyleStrategy(QFont::PreferNoShaping);
        all.mergeCharFormat(plain_letters);
        // Paginating on the printable area keeps the document's own margin the only one inside the page
        // margins (an unpaginated document would get Qt's 2 cm frame and a page number of its own).
        const qreal scale = writer.logicalDpiX() / layout_dpi();
        doc.setPageSize(QSizeF(writer.width() / scale, writer.height() / scale));
        doc.print(&writer);
    }
    const QFileInfo info(path);
    if (!info.isFile() || info.size() < MIN_PDF_BYTES) {
        throw FileError(QStringLiteral("El PDF no se generó correctamente."));
    }
}

PreparedPdf prepare_cfdi_pdf(const CfdiRow& row) {
    const QFileInfo file(row.xml_path);
    if (row.xml_path.isEmpty() || !file.isFile()) {
        throw ValidationError(QStringLiteral("No se localizó el XML físico de este CFDI."));
    }
    PreparedPdf prepared;
    try {
        // Refused before reading it whole, as the parser would refuse it anyway.
        if (file.size() > xml::MAX_XML_BYTES) throw XmlError(xml::too_large_message());
        prepared.data = read_cfdi_pdf_data(platform::read_file(row.xml_path), row);
    } catch (const std::exception& e) {
        throw ValidationError(QStringLiteral("No se pudo leer el XML.\n\n") + error_kind(e) + QStringLiteral(": ") +
                              error_message(e));
    }
    prepared.qr_image = qr_png_path(prepared.data.uuid);
    if (!write_qr_png(qr_text(prepared.data), prepared.qr_image)) prepared.qr_image.clear();
    return prepared;
}

RenderedPdf render_cfdi_pdf(const CfdiRow& row, const QString& path) {
    const PreparedPdf prepared = prepare_cfdi_pdf(row);
    RenderedPdf rendered{with_pdf_extension(path), prepared.data.uuid, prepared.qr_image};
    print_pdf(cfdi_pdf_html(prepared.data, prepared.qr_image), rendered.path);
    return rendered;
}

}  // namespace quillan::reports
