// Custom reports over the attributes of the archived XML files.
#include "reports/custom_reports.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include "core/errors.h"
#include "platform/file_copy.h"
#include "reports/writers.h"
#include "xml/reader.h"

namespace quillan::reports {

namespace {

// The keys and labels are written as char literals holding UTF-8, accents included, so both go
// through fromUtf8 to become the QString pair that the table below stores.
CustomField f(const char* key, const char* label) { return {QString::fromUtf8(key), QString::fromUtf8(label)}; }

xml::Document read_document(const QString& path) {
    // Tested before reading so that a path that is gone, or that names a directory, gives a
    // FileError with the path in it. The callers that work through many files catch it and carry
    // on with the next one.
    if (!QFileInfo(path).isFile()) throw FileError(QStringLiteral("El archivo no existe: ") + path);
    std::optional<platform::ReadResult> read = platform::read_bounded(path, xml::MAX_XML_BYTES);
    // An empty result is reported as a file above MAX_XML_BYTES, so an oversized file is refused
    // before the parser gets to see it.
    if (!read) throw XmlError(xml::too_large_message());
    return xml::Document::parse(read->bytes);
}

// Only the plain attributes of an element name fields: a prefixed one (xsi:schemaLocation) belongs to
// another vocabulary, and namespace declarations are not data.
bool plain_attribute(const xml::Attribute& a) {
    // Both spellings of a declaration are tested, the bare "xmlns" and the "xmlns:" prefix. A bare
    // startsWith("xmlns") would also drop an ordinary attribute whose name merely begins with
    // those letters.
    return a.namespace_uri.isEmpty() && a.name != QLatin1String("xmlns") && !a.name.startsWith(QLatin1String("xmlns:"));
}

// for_each_descendant does not cover the root, so the root is visited first by hand; without that
// call the attributes of Comprobante would never be found. The same visitor object serves both
// calls and is therefore not forwarded. A document without a root visits nothing.
template <typename Visit>
void walk(const xml::Document& doc, Visit&& visit) {
    const xml::Element root = doc.root();
    if (!root) return;
    visit(root);
    root.for_each_descendant(visit);
}

// The selected keys resolved once per report into (element, attribute) pairs, so that walking a document
// compares UTF-8 views instead of building a key for every attribute it meets. A key is split at every
// dot, because an XML name may itself hold one.
class Selection {
public:
    Selection(const QStringList& keys, const QString& repeat_element) : size_(keys.size()) {
        for (qsizetype i = 0; i < keys.size(); ++i) {
            const QString& key = keys.at(i);
            // With "Emisor.Rfc" the loop runs once and files ("Rfc", i) under "Emisor". With
            // "a.b.c" it runs twice, giving "b.c" under "a" and "c" under "a.b", both pointing at
            // the same column i. A key with no dot, or with one at the start, ends the loop at
            // once, so its column stays empty.
            for (qsizetype dot = key.indexOf(QLatin1Char('.')); dot > 0; dot = key.indexOf(QLatin1Char('.'), dot + 1)) {
                const std::string element = key.left(dot).toStdString();
                const std::string attribute = key.mid(dot + 1).toStdString();
                if (attribute.empty()) continue;
                by_element_[element].emplace_back(attribute, static_cast<int>(i));
                // Kept apart from by_element_ because rows() must overwrite just these columns.
                // The element part is compared whole, so a key enters own_ at most once, whatever
                // number of dots it has.
                if (!repeat_element.isEmpty() && key.left(dot) == repeat_element)
                    own_.emplace_back(attribute, static_cast<int>(i));
            }
        }
        repeat_ = repeat_element.toStdString();
    }

    // The first non-empty value of each key, in document order.
    [[nodiscard]] std::vector<QString> singles(const xml::Document& doc) const {
        // The result has one slot per key, in the order the keys were given, and a key that is not
        // found leaves an empty string there. Callers rely on that position to match values with
        // headers.
        std::vector<QString> values(static_cast<std::size_t>(size_));
        std::vector<bool> found(values.size(), false);
        qsizetype missing = size_;
        walk(doc, [&](const xml::Element& e) {
            // The walk cannot be stopped from inside the visitor, so once every key has its value
            // the remaining elements are passed over here at almost no cost.
            if (missing == 0) return;
            const auto wanted = by_element_.find(e.local_name());
            if (wanted == by_element_.end()) return;
            for (const auto& [attribute, index] : wanted->second) {
                if (found[index]) continue;
                const std::string_view value = e.attribute_view(attribute);
                // An empty attribute does not settle the key. If the first Concepto has
                // Descuento="" and the second "5.00", the value kept is "5.00".
                if (value.empty()) continue;
                found[index] = true;
                values[index] = QString::fromUtf8(value);
                --missing;
            }
        });
        return values;
    }

    // The rows of one document: the single values, or one copy per repeated element in which the keys of
    // that element take its own attribute values. An attribute the element lacks is empty on its row:
    // another element's value would mislead.
    [[nodiscard]] std::vector<std::vector<QString>> rows(const xml::Document& doc) const {
        // The base row is worked out from the whole document first, so a repeated element's row
        // also carries values that stand later in the file than the element itself.
        std::vector<QString> base = singles(doc);
        if (repeat_.empty()) return {std::move(base)};
        std::vector<std::vector<QString>> out;
        walk(doc, [&](const xml::Element& e) {
            if (e.local_name() != repeat_) return;
            std::vector<QString> row = base;
            // Assigned even when the attribute is absent, which replaces the base value with an
            // empty one. For keys Comprobante.Folio and Concepto.Descuento, with Folio "7" and two
            // Concepto elements of which only the first has Descuento "5", the rows are ("7", "5")
            // and ("7", "").
            for (const auto& [attribute, index] : own_) row[index] = QString::fromUtf8(e.attribute_view(attribute));
            out.push_back(std::move(row));
        });
        // A document without the repeated element still gives one row, so a CFDI with no Pago does
        // not vanish from a report made per Pago.
        if (out.empty()) out.push_back(std::move(base));
        return out;
    }

private:
    qsizetype size_;
    // Element name to its wanted attributes, each with the index of its key. The transparent
    // std::less<> lets singles() look up a name without first copying it into a std::string.
    std::map<std::string, std::vector<std::pair<std::string, int>>, std::less<>> by_element_;
    std::vector<std::pair<std::string, int>> own_;
    std::string repeat_;
};

// Both arguments must run in the same order and values must be at least as long as keys, which
// holds for what Selection returns for those same keys. A key listed twice ends up as one entry.
ValueMap to_map(const QStringList& keys, const std::vector<QString>& values) {
    ValueMap out;
    for (qsizetype i = 0; i < keys.size(); ++i) out[keys.at(i)] = values[static_cast<std::size_t>(i)];
    return out;
}

QStringList keys_of(const CustomFields& fields) {
    QStringList keys;
    for (const CustomField& field : fields) keys << field.key;
    return keys;
}

}  // namespace

const CustomFields& FRIENDLY() {
    // Built on the first call and shared from then on, so callers may keep the reference. The
    // order counts: detect_fields lists the known keys as they stand here.
    static const CustomFields table = {
        f("Comprobante.Version", "Versión CFDI"),
        f("Comprobante.Serie", "Serie"),
        f("Comprobante.Folio", "Folio"),
        f("Comprobante.Fecha", "Fecha"),
        f("Comprobante.FormaPago", "Forma de pago"),
        f("Comprobante.SubTotal", "Subtotal"),
        f("Comprobante.Descuento", "Descuento"),
        f("Comprobante.Moneda", "Moneda"),
        f("Comprobante.TipoCambio", "Tipo de cambio"),
        f("Comprobante.Total", "Total"),
        f("Comprobante.TipoDeComprobante", "Tipo comprobante"),
        f("Comprobante.MetodoPago", "Método de pago"),
        f("Comprobante.LugarExpedicion", "Lugar expedición"),
        f("Comprobante.Exportacion", "Exportación"),
        f("Emisor.Rfc", "RFC emisor"),
        f("Emisor.Nombre", "Nombre emisor"),
        f("Emisor.RegimenFiscal", "Régimen fiscal emisor"),
        f("Receptor.Rfc", "RFC receptor"),
        f("Receptor.Nombre", "Nombre receptor"),
        f("Receptor.DomicilioFiscalReceptor", "CP receptor"),
        f("Receptor.RegimenFiscalReceptor", "Régimen fiscal receptor"),
        f("Receptor.UsoCFDI", "Uso CFDI"),
        f("TimbreFiscalDigital.UUID", "UUID"),
        f("TimbreFiscalDigital.FechaTimbrado", "Fecha timbrado"),
        f("TimbreFiscalDigital.RfcProvCertif", "RFC PAC"),
        f("TimbreFiscalDigital.NoCertificadoSAT", "No. certificado SAT"),
    };
    return table;
}

QString friendly_name(const QString& key) {
    for (const CustomField& known : FRIENDLY()) {
        if (known.key == key) return known.label;
    }
    // Work on a copy, since replace changes the string in place. An unknown "Concepto.Importe"
    // becomes "Concepto · Importe".
    QString label = key;
    return label.replace(QLatin1Char('.'), QStringLiteral(" · "));
}

// The entry with the empty element must stay first, because row_mode_choice falls back to front()
// for an element it does not know.
const std::vector<RowMode>& ROW_MODES() {
    static const std::vector<RowMode> modes = {
        {QStringLiteral("Una fila por CFDI"), QString()},
        {QStringLiteral("Una fila por Concepto"), QStringLiteral("Concepto")},
        {QStringLiteral("Una fila por Pago"), QStringLiteral("Pago")},
        {QStringLiteral("Una fila por DoctoRelacionado"), QStringLiteral("DoctoRelacionado")},
        {QStringLiteral("Una fila por CfdiRelacionado"), QStringLiteral("CfdiRelacionado")},
    };
    return modes;
}

std::optional<QString> repeat_element_from(const QString& text) {
    const QString t = text.trimmed();
    for (const RowMode& mode : ROW_MODES()) {
        // The empty element of the first mode is left out of the comparison; otherwise a blank
        // text would match it and pass for one row per CFDI instead of giving nullopt. The table's
        // own spelling is returned, so " concepto " yields "Concepto", which Selection then
        // compares with case.
        if (t.compare(mode.choice, Qt::CaseInsensitive) == 0 ||
            (!mode.repeat_element.isEmpty() && t.compare(mode.repeat_element, Qt::CaseInsensitive) == 0))
            return mode.repeat_element;
    }
    // An empty string here is a valid answer, one row per CFDI, and differs from the nullopt
    // below. Callers must test the optional, not the text.
    if (t.compare(QLatin1String("cfdi"), Qt::CaseInsensitive) == 0) return QString();
    return std::nullopt;
}

QString row_mode_choice(const QString& repeat_element) {
    for (const RowMode& mode : ROW_MODES()) {
        if (mode.repeat_element == repeat_element) return mode.choice;
    }
    return ROW_MODES().front().choice;
}

QStringList custom_report_paths(const std::vector<CfdiRow>& rows) {
    QStringList paths;
    for (const CfdiRow& row : rows) {
        if (!row.xml_path.isEmpty() && QFileInfo(row.xml_path).isFile()) paths << row.xml_path;
    }
    return paths;
}

DetectedFields detect_fields(const QStringList& xml_paths, int limit) {
    DetectedFields out;
    QHash<QString, QString> labels;
    QStringList order;
    // A negative limit counts as zero, and the limit never exceeds the number of paths: 250 paths
    // with a limit of 100 look at 100, while 30 paths look at 30.
    const int count = std::min<int>(std::max(limit, 0), static_cast<int>(xml_paths.size()));
    out.files = count;
    for (int i = 0; i < count; ++i) {
        const QString& path = xml_paths.at(i);
        try {
            const xml::Document doc = read_document(path);
            walk(doc, [&](const xml::Element& e) {
                const QString element = e.name();
                for (const xml::Attribute& a : e.attributes()) {
                    if (!plain_attribute(a)) continue;
                    const QString key = element + QLatin1Char('.') + a.name;
                    if (labels.contains(key)) continue;
                    labels.insert(key, element + QStringLiteral(" · ") + a.name);
                    // The hash has no useful order, so the order of first meeting is kept in a
                    // list beside it.
                    order << key;
                }
            });
        } catch (const Error& e) {
            // One bad file is noted and the rest are still examined. It still counts in out.files,
            // which was set before the loop.
            out.unreadable.push_back({path, e.message()});
        }
    }
    QSet<QString> listed;
    for (const CustomField& known : FRIENDLY()) {
        if (labels.contains(known.key)) {
            out.fields.push_back(known);
            listed.insert(known.key);
        }
    }
    for (const QString& key : order) {
        // Known keys are already in the result, so they are passed over here and no field appears
        // twice.
        if (!listed.contains(key)) out.fields.push_back({key, labels.value(key)});
    }
    return out;
}

QString detected_message(const DetectedFields& detected) {
    return QStringLiteral("Campos XML detectados: %1 en %2 XML analizados.")
        .arg(detected.fields.size())
        .arg(detected.files);
}

// A selected key the file lacks is still present in the map, with an empty value.
ValueMap extract_single_value_fields(const QString& xml_path, const QStringList& selected) {
    return to_map(selected, Selection(selected, QString()).singles(read_document(xml_path)));
}

std::vector<ValueMap> extract_repeating_rows(const QString& xml_path, const QStringList& selected,
                                             const QString& repeat_element) {
    std::vector<ValueMap> out;
    for (const std::vector<QString>& row : Selection(selected, repeat_element).rows(read_document(xml_path)))
        out.push_back(to_map(selected, row));
    return out;
}

CustomReportData build_custom_report(const QStringList& xml_paths, const CustomFields& selected,
                                     const QString& repeat_element, std::optional<int> limit,
                                     const BuildControl& control) {
    // Checked before any file is opened, so a choice without fields fails at once.
    if (selected.empty()) throw ValidationError(QStringLiteral("Seleccione al menos un campo."));
    CustomReportData out;
    const Selection selection(keys_of(selected), repeat_element);
    for (const CustomField& field : selected) {
        const QString name = field.label.trimmed();
        // Headers and row values both follow the order of `selected`, which keeps them aligned. A
        // blank label falls back to the default name, so no column is left without a heading.
        out.table.headers << (name.isEmpty() ? friendly_name(field.key) : name);
    }
    const int total = static_cast<int>(xml_paths.size());
    // Without a limit this is never true. A limit of 0 is true from the start, giving the headers
    // and no file read.
    auto full = [&] { return limit && static_cast<qsizetype>(out.table.data.size()) >= *limit; };
    for (int i = 0; i < total && !full(); ++i) {
        // Looked at once per file, before it is read. Rows gathered so far stay in the table, with
        // `cancelled` telling the caller that it is partial.
        if (control.cancel != nullptr && control.cancel->load()) {
            out.cancelled = true;
            break;
        }
        const QString& path = xml_paths.at(i);
        try {
            const xml::Document doc = read_document(path);
            for (const std::vector<QString>& values : selection.rows(doc)) {
                // One document may give many rows, so the limit is also tested inside it: with a
                // limit of 100 and 95 rows present, a file with 20 Concepto elements adds just 5.
                if (full()) break;
                ReportRow row;
                row.reserve(values.size());
                for (const QString& value : values) row.push_back(text_cell(value));
                out.table.data.push_back(std::move(row));
            }
            ++out.files_read;
        } catch (const Error& e) {
            out.unreadable.push_back({path, e.message()});
        }
        // Called for unreadable files as well, so the count keeps moving. It stands outside the
        // try, so an error thrown by the callback is not taken for an unreadable XML. When the
        // limit or a cancellation ends the loop early, the last call does not reach `total`.
        if (control.progress) control.progress(i + 1, total);
    }
    return out;
}

QStringList unreadable_log_lines(const std::vector<UnreadableXml>& unreadable) {
    QStringList lines;
    if (unreadable.empty()) return lines;
    // Path and reason go in through a single arg call, so a "%2" within a path is not taken for a
    // placeholder.
    for (const UnreadableXml& u : unreadable)
        lines << QStringLiteral("XML omitido, no se pudo leer: %1 (%2)").arg(u.path, u.reason);
    lines << QStringLiteral("%1 XML no se pudieron leer y no se incluyeron.").arg(unreadable.size());
    return lines;
}

GeneratedFile custom_report_output(const ReportTable& table, const QString& fmt, const QString& stamp) {
    GeneratedFile out;
    out.title = QStringLiteral("Reporte personalizado");
    const QString base = QStringLiteral("Reporte_Personalizado_") + stamp;
    // The format is compared exactly, in lower case; "XLSX" ends in the ValidationError below.
    // With stamp "S", "csv" suggests "Reporte_Personalizado_S.csv".
    if (fmt == QLatin1String("xlsx")) {
        out.content = xlsx(table, QStringLiteral("Personalizado"));
        out.suggested_name = base + QStringLiteral(".xlsx");
        out.file_filter = QStringLiteral("Excel (*.xlsx)");
    } else if (fmt == QLatin1String("csv")) {
        out.content = csv_bytes(table);
        out.suggested_name = base + QStringLiteral(".csv");
        out.file_filter = QStringLiteral("CSV (*.csv)");
    } else {
        throw ValidationError(QStringLiteral("Formato desconocido: ") + fmt);
    }
    return out;
}

QString custom_generated_message(const QString& path) {
    return QStringLiteral("Reporte personalizado generado: ") + path;
}

}  // namespace quillan::reports
