// The status query itself: the expression, the envelope, the call and the reading of the answer.
#include <QFile>
#include <QUrl>
#include <array>

#include "core/config.h"
#include "core/decimal.h"
#include "core/errors.h"
#include "sat/client/answer_reader.h"
#include "sat/client/soap.h"
#include "sat/client/transport.h"
#include "status/cfdi_status.h"
#include "xml/reader.h"

namespace quillan::status {

namespace {

// Names are compared exactly, case included, with the node names of the parsed answer.
const std::array<QString, 5> FIELDS = {QStringLiteral("Estado"), QStringLiteral("EsCancelable"),
                                       QStringLiteral("CodigoEstatus"), QStringLiteral("ValidacionEFOS"),
                                       QStringLiteral("EstatusCancelacion")};

// The ampersand goes first; replaced last, it would turn the "&lt;" just written into "&amp;lt;".
QString xml_escaped(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    return out;
}

// This escape belongs to the expression's own text. status_envelope escapes the whole expression
// again, so the "&" of an RFC travels as "&amp;amp;" and reads "&amp;" once the XML is decoded.
QString rfc_in_expression(const QString& rfc) {
    QString out = rfc.trimmed();
    out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    return out;
}

// Walks the tree depth first, so the fields are found at whatever depth the answer nests them. A
// field met twice keeps its last value, while the fault keeps its first text that is not blank.
void collect(const sat::AnswerNode& node, StatusAnswer& found, QString& fault) {
    for (const QString& name : FIELDS) {
        if (node.name == name) found[name] = node.text.trimmed();
    }
    if (fault.isEmpty() && (node.name == QLatin1String("faultstring") || node.name == QLatin1String("Text"))) {
        fault = node.text.trimmed();
    }
    for (const sat::AnswerNode& child : node.children) collect(child, found, fault);
}

}  // namespace

QString normalized_estado(const QString& estado) { return estado.trimmed().toUpper(); }

QString expression_total(const QString& total) {
    const std::optional<Decimal> value = Decimal::parse(total);
    if (!value) return QStringLiteral("0.0");
    // Rounding to six decimals comes before the trimming: "459.3600004" becomes "459.360000" and
    // then "459.36". The ".0" test stops the loop at "1000.0".
    QString text = value->to_text(6, Decimal::Rounding::HalfUp);
    while (text.endsWith(QLatin1Char('0')) && !text.endsWith(QLatin1String(".0"))) text.chop(1);
    // A small negative amount such as -0.0000001 rounds to zero; the sign is dropped so that no
    // "-0.0" is sent.
    if (text.startsWith(QLatin1Char('-')) && Decimal::parse(text)->is_zero()) text.remove(0, 1);
    return text;
}

QString status_expression(const StatusCfdi& cfdi) {
    const QString total = cfdi.xml_total.trimmed().isEmpty() ? cfdi.total : cfdi.xml_total;
    const QString seal = cfdi.sello.trimmed();
    // A seal shorter than eight characters goes whole, and an empty one leaves "fe=" without a
    // value.
    return VERIFICATION_BASE + QStringLiteral("?id=") + cfdi.uuid.trimmed().toUpper() + QStringLiteral("&re=") +
           rfc_in_expression(cfdi.rfc_emisor) + QStringLiteral("&rr=") + rfc_in_expression(cfdi.rfc_receptor) +
           QStringLiteral("&tt=") + expression_total(total) + QStringLiteral("&fe=") + seal.right(8);
}

QByteArray status_envelope(const QString& expression) {
    return QByteArrayLiteral(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
               "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
               "<Consulta xmlns=\"") +
           SERVICE_NAMESPACE.toUtf8() + QByteArrayLiteral("\"><expresionImpresa>") + xml_escaped(expression).toUtf8() +
           QByteArrayLiteral("</expresionImpresa></Consulta></s:Body></s:Envelope>");
}

// Both values are cleared first, so a failed read cannot leave those of an earlier one. With
// xml_total empty, status_expression takes the column's total instead.
void read_stored_xml(StatusCfdi& cfdi) {
    cfdi.sello.clear();
    cfdi.xml_total.clear();
    if (cfdi.xml_path.isEmpty()) return;
    QFile file(cfdi.xml_path);
    // The size is checked before readAll, so an oversized file is never loaded into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > xml::MAX_XML_BYTES) return;
    try {
        const xml::Document doc = xml::Document::parse(file.readAll());
        const xml::Element root = doc.root();
        cfdi.sello = root.attribute("Sello").trimmed();
        cfdi.xml_total = root.attribute("Total").trimmed();
    } catch (const std::exception&) {
        // An unreadable file is sent without its seal; the SAT still answers the other four values.
    }
}

StatusAnswer query_cfdi_status(const StatusCfdi& cfdi, std::chrono::milliseconds timeout) {
    // Checked before any network traffic: without these three values the expression identifies no
    // CFDI. A missing seal or total does not stop the query.
    if (cfdi.uuid.trimmed().isEmpty() || cfdi.rfc_emisor.trimmed().isEmpty() || cfdi.rfc_receptor.trimmed().isEmpty()) {
        throw ValidationError(
            QStringLiteral("El CFDI no contiene UUID/RFC emisor/RFC receptor suficientes para consultar al SAT."));
    }
    const QString expression = status_expression(cfdi);
    sat::HttpRequest request;
    request.url = config::sat_endpoint(QStringLiteral("consulta_cfdi"));
    request.headers = {
        {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/xml; charset=utf-8")},
        {QByteArrayLiteral("SOAPAction"),
         '"' + SERVICE_NAMESPACE.toUtf8() + QByteArrayLiteral("IConsultaCFDIService/Consulta\"")},
        {QByteArrayLiteral("User-Agent"), USER_AGENT.toUtf8()},
    };
    request.body = status_envelope(expression);
    // The timeout is passed in seconds: 20000 ms gives 20.0.
    request.timeout = sat::HttpTimeout::single(static_cast<double>(timeout.count()) / 1000.0);

    // The body is read whatever the status: the SAT sends its SOAP faults with status 500.
    QByteArray body;
    const long http_status = sat::http_post(request, [&body](const char* data, std::size_t size) {
        // The limit is tested before each append, so the body never grows past MAX_ANSWER_BYTES.
        if (body.size() + static_cast<qsizetype>(size) > sat::MAX_ANSWER_BYTES) {
            throw XmlError(QStringLiteral("La respuesta del SAT excede el tamaño máximo permitido."));
        }
        body.append(data, static_cast<qsizetype>(size));
    });
    sat::AnswerNode root;
    try {
        root = sat::parse_answer(body);
    } catch (const XmlError&) {
        // An error page that is not XML is reported by its HTTP status, which says more than the
        // parser's complaint. With a status below 400 the XML error itself goes on.
        if (http_status >= 400) {
            throw HttpError(QStringLiteral("El SAT respondió con el estado HTTP %1.").arg(http_status));
        }
        throw;
    }
    StatusAnswer answer;
    QString fault;
    collect(root, answer, fault);
    // A field present but blank still counts as an answer; only a reply with none of the five
    // fields ends here. This test comes before the one on the HTTP status so that a fault sent
    // with status 500 keeps its text.
    if (answer.empty()) {
        QString message = QStringLiteral("El SAT no devolvió un Acuse de consulta válido");
        if (!fault.isEmpty()) message += QStringLiteral(": ") + fault;
        // A fault text that already ends in a full stop does not get a second one.
        if (!message.endsWith(QLatin1Char('.'))) message += QLatin1Char('.');
        throw HttpError(message);
    }
    if (http_status >= 400) {
        throw HttpError(QStringLiteral("El SAT respondió con el estado HTTP %1.").arg(http_status));
    }
    // Only the first character of the code is meant to be read: "S" found, "N" not. "N - 602" is a CFDI the
    // SAT does not know (recorded as such); any other "N" is a refused query, to be tried again later.
    const QString code =
        answer.count(QStringLiteral("CodigoEstatus")) ? answer.at(QStringLiteral("CodigoEstatus")) : QString();
    // "N - 601" throws, and validate_batch records it through save_error; "N - 602" is returned
    // for save_status to record. An empty code passes too.
    if (code.startsWith(QLatin1Char('N'), Qt::CaseInsensitive) && !code.contains(QLatin1String("602"))) {
        throw StatusRefused(QStringLiteral("El SAT no aceptó la consulta: %1").arg(code));
    }
    // Added last, because an entry made earlier would keep the map from ever being empty in the
    // check above.
    answer[QStringLiteral("ExpresionImpresa")] = expression;
    return answer;
}

}  // namespace quillan::status
