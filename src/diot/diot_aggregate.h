#pragma once
// From the received CFDI of one owner RFC to DIOT records, one per provider and period, with the findings
// (warnings and errors) that the page, the workbook and the text file show.
#include <QString>
#include <QStringList>
#include <map>
#include <vector>

#include "core/decimal.h"
#include "diot/diot2025.h"

namespace quillan::diot {

// A provider's DIOT classification under one owner RFC.
struct ProviderConfig {
    QString rfc;
    QString tipo_tercero = QStringLiteral("04");
    QString tipo_operacion = QStringLiteral("85");
    QString id_fiscal_extranjero;
    QString nombre_extranjero;
    QString pais_residencia;
    QString jurisdiccion_otro;
    QString region = QStringLiteral("GENERAL");
    QString porcentaje_acreditable = QStringLiteral("100");  // decimal text, read with D
    QString razon_no_acreditable = QStringLiteral("NINGUNO");
    QString efectos_fiscales = QStringLiteral("01");

    // Normalises `rfc` (trimmed, upper case) and returns the validation messages, empty when valid.
    [[nodiscard]] QStringList validate();
};

// The members of ProviderConfig in the order the settings file keeps them.
[[nodiscard]] const QStringList& PROVIDER_CONFIG_FIELDS();

// A warning or error entry: subject (`rfc` or `uuid`), type code and text.
struct Finding {
    QString rfc;
    QString uuid;
    QString tipo;
    QString detalle;

    [[nodiscard]] const QString& subject() const { return rfc.isEmpty() ? uuid : rfc; }
    friend bool operator==(const Finding&, const Finding&) = default;
};

// One line of a finding for the user: subject, type, detail.
[[nodiscard]] QString render_finding(const Finding& f);
[[nodiscard]] QString render_findings(const std::vector<Finding>& findings);

// The members of a `cfdi` row the computation reads.
struct DiotCfdi {
    QString uuid;
    QString tipo;
    QString xml_path;
    QString rfc_emisor;
    QString rfc_receptor;
    QString fecha;
    QString metodo_pago;
    Decimal total;
    QString estado;
};

struct DiotResult {
    std::vector<DiotRecord> records;
    std::vector<Finding> warnings;
    std::vector<Finding> errors;
};

// A new record: 54 empty fields with the eight identity fields of the configuration.
[[nodiscard]] DiotRecord empty_record(const ProviderConfig& cfg);

// The records of the period [date_from, date_to] (first ten characters of each, both included). A
// provider gets a record only when a CFDI of the period touched it; cancelled CFDI count for nothing;
// amounts are in pesos; a field total that cannot be written (negative, over 14 digits) becomes an error
// of that provider, whose record is then left out.
[[nodiscard]] DiotResult aggregate_diot(const std::vector<DiotCfdi>& cfdis, const QString& owner_rfc,
                                        const std::map<QString, ProviderConfig>& configs, const QString& date_from,
                                        const QString& date_to,
                                        const QString& pue_policy = QStringLiteral("FECHA_CFDI"));

}  // namespace quillan::diot
