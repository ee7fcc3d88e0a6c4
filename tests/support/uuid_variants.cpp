// Forged and malformed stamp UUIDs for the tests that check a document's identity before it names a file.
#include "support/cfdi_generator.h"

namespace quillan::test {

QByteArray with_stamp_uuid(const GeneratedCfdi& doc, const QString& attribute_text) {
    QString xml = QString::fromUtf8(doc.xml);
    const QString stamp = QStringLiteral("UUID=\"") + doc.uuid + QLatin1Char('"');
    const qsizetype at = xml.indexOf(stamp, 0, Qt::CaseInsensitive);
    if (at < 0) return doc.xml;
    xml.replace(at, stamp.size(), QStringLiteral("UUID=\"") + attribute_text + QLatin1Char('"'));
    return xml.toUtf8();
}

std::vector<UuidVariant> uuid_variants(const QString& genuine) {
    return {
        {"espacio al inicio", QLatin1Char(' ') + genuine, true},
        {"tabulador al inicio", QStringLiteral("&#9;") + genuine, true},
        {"minúsculas y espacio al final", genuine.toLower() + QLatin1Char(' '), true},
        {"prefijo FORGED/", QStringLiteral("FORGED/") + genuine, false},
        {"dos puntos", QStringLiteral(".."), false},
        {"ruta A/B/C", QStringLiteral("A/B/C"), false},
        {"salto de línea", QStringLiteral("AB&#10;CD"), false},
        {"sólo espacios", QStringLiteral("   "), false},
        {"UUID sin guiones", QString(genuine).remove(QLatin1Char('-')), false},
        {"letra no hexadecimal", QStringLiteral("G") + genuine.mid(1), false},
    };
}

}  // namespace quillan::test
