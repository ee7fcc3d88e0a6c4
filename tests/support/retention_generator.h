#pragma once
// Retention documents (versions 1.0 and 2.0) written as the SAT stamps them, with only what tests vary.
#include <QByteArray>
#include <QString>

namespace quillan::test {

struct RetentionDoc {
    QString uuid;  // empty: a new random one (upper case)
    QString rfc_emisor = QStringLiteral("EKU9003173C9");
    QString rfc_receptor = QStringLiteral("PELJ800101AB1");  // ignored when foreign
    QString fecha_exp = QStringLiteral("2024-05-10T12:00:00");
    bool version_1 = false;  // the 1.0 names: RFCEmisor, RFCRecep, montoTot…
    bool foreign = false;    // an Extranjero receiver without RFC
    QString total = QStringLiteral("5000.00");
    QString retenido = QStringLiteral("50.00");
    QString padding;  // an XML comment of this text, to make a document bigger
};

// The document's bytes; `doc.uuid` is filled when it was empty.
[[nodiscard]] QByteArray retention_xml(RetentionDoc& doc);
[[nodiscard]] QByteArray retention_xml(const RetentionDoc& doc);

}  // namespace quillan::test
