#pragma once
// Realistic CFDI documents for tests and benchmarks: CFDI 4.0 and 3.3 invoices (I), credit notes (E),
// payment receipts (P, Pagos 2.0; Pagos 1.0 under 3.3), payroll (N, Nómina 1.2) and transfers (T, Carta
// Porte 3.0/3.1), with several concepts taxed at 16 %, 8 %, 0 %, exempt and IEPS, ISR and IVA
// withholdings, related CFDI, foreign currency and invented names with accents and "Ñ". Every document
// comes with the values a correct reader must find in it. The same seed gives the same documents.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

#include "core/decimal.h"

namespace quillan::test {

struct GeneratedCfdi {
    QByteArray xml;
    // What the reader must give back.
    QString uuid;  // upper case, even when the document writes it in lower case
    QString version;
    QString tipo;
    QString fecha;
    QString rfc_emisor;
    QString rfc_receptor;
    QString nombre_emisor;
    QString nombre_receptor;
    QString moneda;
    Decimal subtotal;
    Decimal total;
    Decimal tipo_cambio{1};
    Decimal iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps;
    int concepts = 0;
    int payments = 0;  // payment-document entries (Pagos 2.0 only)
    int relations = 0;
    bool nomina = false;
    bool carta_porte = false;
};

class CfdiGenerator {
public:
    // Every document has `owner_rfc` as its emitter or its receiver.
    explicit CfdiGenerator(std::uint64_t seed, QString owner_rfc = QStringLiteral("EKU9003173C9"));

    // A document of a random type and version, in realistic proportions.
    [[nodiscard]] GeneratedCfdi next();
    // A document of the given type ('I', 'E', 'P', 'N', 'T') and version ("4.0" or "3.3").
    [[nodiscard]] GeneratedCfdi make(char tipo, const QString& version = QStringLiteral("4.0"));

    // Writes `count` documents into `folder` (created if missing) as {UUID}.xml and returns their paths.
    // Nothing is kept in memory beyond the paths.
    std::vector<QString> write_files(const QString& folder, int count);

    [[nodiscard]] const QString& owner_rfc() const { return owner_; }

private:
    std::uint64_t bits();
    int between(int lo, int hi);  // inclusive
    bool chance(int percent);
    QString pick(const std::vector<QString>& options);
    QString uuid();
    QString rfc(bool company);
    QString person_name();
    QString company_name();
    QString base64(int length);
    QString date_time();

    std::uint64_t state_;
    QString owner_;
};

// The same document with its stamp's UUID attribute written as `attribute_text` (raw XML attribute text,
// so "&#9;" is a tab and "&#10;" a line feed).
[[nodiscard]] QByteArray with_stamp_uuid(const GeneratedCfdi& doc, const QString& attribute_text);

// Stamp UUIDs that differ from a genuine one only in form, and some that are no UUID at all. A variant
// that `names_genuine` reads as the genuine UUID once trimmed and upper-cased (a duplicate at best);
// the others are not stamped.
struct UuidVariant {
    const char* label;
    QString attribute_text;
    bool names_genuine;
};
[[nodiscard]] std::vector<UuidVariant> uuid_variants(const QString& genuine);

}  // namespace quillan::test
