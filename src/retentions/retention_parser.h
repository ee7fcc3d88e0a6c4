#pragma once
// Retention documents (CFDI de Retenciones e Información de Pagos, versions 1.0 and 2.0) read into one flat
// record. Both versions are read alike: elements are found by local name and attributes by name, both
// without regard to letter case (1.0 writes RFCEmisor and montoTotOperacion where 2.0 writes RfcE and
// MontoTotOperacion). Any thread may call these.
#include <QByteArray>
#include <QString>

#include "core/decimal.h"

namespace quillan::retentions {

inline constexpr qsizetype MAX_RETENTION_BYTES = 16777216;

struct ParsedRetention {
    QString uuid;  // upper case, as written otherwise (checked before it names a file)
    QString version;
    QString fecha_exp;
    QString cve_retenc;
    QString desc_retenc;
    QString rfc_emisor;
    QString nombre_emisor;
    QString rfc_receptor;  // empty for a foreign receiver
    QString nombre_receptor;
    Decimal monto_tot_operacion;
    Decimal monto_tot_grav;
    Decimal monto_tot_exent;
    Decimal monto_tot_ret;
    QString sha256;  // of the file's bytes, lower-case hexadecimal
};

// Reads the file (over 16 MiB: ValidationError "XML de retenciones excede 16 MiB", nothing read) and parses
// it. Raises ValidationError "El archivo no corresponde a un CFDI de retenciones e información de pagos."
// for another root, "El XML de retenciones no contiene Timbre Fiscal Digital/UUID." without a UUID, the
// reader's XmlError for malformed or forbidden XML, FileError when it cannot be read.
[[nodiscard]] ParsedRetention parse_retention_xml(const QString& path);
// The same over bytes already read.
[[nodiscard]] ParsedRetention parse_retention_bytes(const QByteArray& bytes);

// Whether the bytes parse as XML whose root is something else than a retention document (an ordinary CFDI,
// say); false for a retention document and for bytes that do not parse.
[[nodiscard]] bool is_other_xml(const QByteArray& bytes);

}  // namespace quillan::retentions
