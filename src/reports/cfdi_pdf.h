#pragma once
// The printable rendering of one archived CFDI, laid out like the SAT's "representación impresa": read
// from the CFDI's own XML in the store (the tax summary comes from the archived row), built as HTML with
// the verification QR code, and printed to an A4 PDF.
//
// Threads: reading and the HTML builder touch no Qt GUI object and may run anywhere; the QR image and
// the printing need a QGuiApplication and run on its thread.
#include <QByteArray>
#include <QString>
#include <vector>

#include "core/decimal.h"
#include "reports/cfdi_query.h"

namespace quillan::reports {

// ---- catalogues: the text of a code, or the code itself when it is not listed ----
[[nodiscard]] QString regimen_fiscal_text(const QString& code);
[[nodiscard]] QString uso_cfdi_text(const QString& code);
[[nodiscard]] QString forma_pago_text(const QString& code);
[[nodiscard]] QString metodo_pago_text(const QString& code);
[[nodiscard]] QString tipo_comprobante_text(const QString& code);
[[nodiscard]] QString moneda_text(const QString& code);
[[nodiscard]] QString impuesto_text(const QString& code);

// ---- number formats of the document ----
// "$ 1,234.50"; an unreadable value gives "$ 0.00".
[[nodiscard]] QString pdf_money(const QString& value);
[[nodiscard]] QString pdf_money(const Decimal& value);
// Grouped with "," and `decimals` decimals; an unreadable value comes back as written.
[[nodiscard]] QString pdf_quantity(const QString& value, int decimals);
// TasaOCuota as a percentage with four decimals ("0.160000" → "16.0000%"); the TipoFactor when the rate
// is empty; the rate as written when it is not a number.
[[nodiscard]] QString rate_text(const QString& tasa_o_cuota, const QString& tipo_factor);

// ---- what the document shows ----
struct PdfTaxLine {
    QString impuesto;  // catalogue text
    QString kind;      // "Traslado" or "Retención"
    QString base;      // six decimals
    QString tipo_factor;
    QString rate;     // rate_text
    QString importe;  // six decimals
};

struct PdfConcept {
    QString clave_prod_serv;
    QString no_identificacion;
    QString cantidad;
    QString clave_unidad;
    QString unidad;
    QString valor_unitario;
    QString importe;
    QString descuento;  // empty when the attribute is absent
    QString objeto_imp;
    QString descripcion;
    std::vector<PdfTaxLine> taxes;
};

struct PdfSummaryLine {
    QString label;  // "Impuestos trasladados" or "Impuestos retenidos"
    QString name;
    QString rate;  // empty for withholdings and IEPS
    Decimal amount;
};

// Every value as read from the XML (raw codes and amounts); the HTML builder formats and escapes them.
struct CfdiPdfData {
    QString rfc_emisor, nombre_emisor, regimen_emisor;
    QString rfc_receptor, nombre_receptor, domicilio_receptor, regimen_receptor, uso_cfdi;
    QString uuid;  // the stamp's, else the archived one
    QString no_certificado, lugar_expedicion, fecha, tipo_comprobante, exportacion;
    QString moneda, forma_pago, metodo_pago, subtotal, total;
    std::vector<PdfConcept> concepts;
    std::vector<PdfSummaryLine> summary;
    QString sello, sello_sat, no_certificado_sat, fecha_timbrado, rfc_prov_certif;
    QString version_timbre;  // "1.1" when the stamp does not say
    bool has_stamp = false;
};

// Reads the document's content; elements are found by local name whatever their namespace. Raises
// XmlError for unreadable or hostile XML.
[[nodiscard]] CfdiPdfData read_cfdi_pdf_data(const QByteArray& xml, const CfdiRow& row);
// The transferred and withheld tax lines of the archived row that are not zero, in document order.
[[nodiscard]] std::vector<PdfSummaryLine> tax_summary(const CfdiRow& row);
// "||version|UUID|FechaTimbrado|RfcProvCertif|Sello|NoCertificadoSAT||", empty without a stamp.
[[nodiscard]] QString original_chain(const CfdiPdfData& data);
// The SAT verification address with id, re, rr, tt and fe.
[[nodiscard]] QString qr_text(const CfdiPdfData& data);

// The UUID with every character outside A-Z a-z 0-9 _ - replaced by "_" ("CFDI" when empty).
[[nodiscard]] QString safe_uuid(const QString& uuid);
// qr_temporal/QR_{safe uuid}.png and exportaciones/CFDI_{safe uuid}.pdf.
[[nodiscard]] QString qr_png_path(const QString& uuid);
[[nodiscard]] QString proposed_pdf_path(const QString& uuid);
// The chosen name, with ".pdf" appended unless it already ends so in any letter case.
[[nodiscard]] QString with_pdf_extension(const QString& path);

// Encodes `text` as a QR code and saves it as PNG at `path` (its folder is created). False on any
// failure; never raises.
bool write_qr_png(const QString& text, const QString& path);

// The whole document as UTF-8 HTML. `qr_image` is the PNG to show, or empty for "QR no disponible".
[[nodiscard]] QString cfdi_pdf_html(const CfdiPdfData& data, const QString& qr_image);

// Steps before the output file is known: the XML must exist ("No se localizó el XML físico de este
// CFDI.") and be readable ("No se pudo leer el XML." and the error); both raise ValidationError. The
// QR image is written on the way; its path is empty when it could not be made.
struct PreparedPdf {
    CfdiPdfData data;
    QString qr_image;
};
[[nodiscard]] PreparedPdf prepare_cfdi_pdf(const CfdiRow& row);

// Prints the HTML on an A4 high-resolution PDF writer with 8 mm margins. Raises FileError "El PDF no se
// generó correctamente." unless the file then exists with at least 500 bytes.
void print_pdf(const QString& html, const QString& path);

// Everything but the save dialog: prepare, build and print to `path` (".pdf" appended as the dialog
// would).
struct RenderedPdf {
    QString path;      // the file written
    QString uuid;      // the folio printed
    QString qr_image;  // empty when the document has no QR image
};
RenderedPdf render_cfdi_pdf(const CfdiRow& row, const QString& path);

}  // namespace quillan::reports
