#pragma once
// CFDI near the reader's 16 MiB ceiling, the size some issuers reach with tens of thousands of concepts
// or a long addenda.
#include <QByteArray>
#include <QString>

namespace quillan::test {

struct LargeCfdi {
    QByteArray xml;
    QString uuid;  // upper case
    int concepts = 0;
    QString total;  // the document's Total, one peso per concept
};

// A stamped CFDI 4.0 invoice from `emisor` to `receptor` of exactly `size` bytes: concepts of about 300
// bytes fill it, and the rest is one attribute value of an addenda, at least `long_value` bytes long.
[[nodiscard]] LargeCfdi large_cfdi(qsizetype size, qsizetype long_value, const QString& emisor, const QString& receptor,
                                   const QString& uuid);

}  // namespace quillan::test
