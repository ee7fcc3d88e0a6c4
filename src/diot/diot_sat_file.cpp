/*
 * Turns DIOT records into the bytes of the text file and describes the same layout as JSON.
 * make_sat_txt checks each record with validate_record and builds its line in the same pass, so
 * one call reports the problems of all records; bytes are returned only when there are none.
 * Values are looked up by field name or by position in DIOT_2025_FIELDS, and a missing key reads
 * as an empty string either way.
 */
#include "diot/diot_sat_file.h"

#include "core/errors.h"

namespace quillan::diot {

namespace {

// Pads to two digits for the messages: 7 gives "07", 54 stays "54".
QString pos2(int position) { return QStringLiteral("%1").arg(position, 2, 10, QChar(u'0')); }

QString field(const DiotRecord& r, const char* name) {
    auto it = r.find(QString::fromLatin1(name));
    return it == r.end() ? QString() : it->second;
}

// Positions count from 1 and the list from 0, so position 8 reads index 7. The position must lie
// between 1 and the length of the list, because at() has no fallback.
QString field_at(const DiotRecord& r, int position) {
    auto it = r.find(DIOT_2025_FIELDS().at(position - 1));
    return it == r.end() ? QString() : it->second;
}

}  // namespace

QStringList validate_record(const DiotRecord& r) {
    QStringList m;
    const QString tipo = field(r, "tipo_tercero");
    const QString rfc = field(r, "rfc");
    if (!THIRD_PARTY_TYPES().contains(tipo)) m << QStringLiteral("Campo 01 tipo de tercero inválido");
    if (!operation_codes(tipo).contains(field(r, "tipo_operacion")))
        m << QStringLiteral("Campo 02 tipo de operación inválido");
    if ((tipo == QStringLiteral("04") || tipo == QStringLiteral("15")) && rfc.isEmpty())
        m << QStringLiteral("Campo 03 RFC obligatorio");
    if (tipo == QStringLiteral("15") && rfc != GLOBAL_RFC)
        m << QStringLiteral("Campo 03 global debe ser XAXX010101000");
    if (tipo == QStringLiteral("05")) {
        for (int position : {4, 5, 6}) {
            if (field_at(r, position).isEmpty())
                m << QStringLiteral("Campo ") + pos2(position) + QStringLiteral(" obligatorio para extranjero");
        }
        if (field(r, "pais_residencia") == QStringLiteral("ZZZ") && field(r, "jurisdiccion_otro").isEmpty())
            m << QStringLiteral("Campo 07 requerido cuando país=ZZZ");
    }
    if (!TAX_EFFECTS().contains(field(r, "efectos_fiscales"))) m << QStringLiteral("Campo 54 debe ser 01 o 02");
    // A separator or line break inside a text would shift every later field of the line.
    for (int position : {1, 2, 3, 4, 5, 6, 7, 54}) {
        // The positions left out here, 8 to 53, are amounts; the digits test below covers them.
        if (!is_clean_text(field_at(r, position))) {
            m << QStringLiteral("Campo ") + pos2(position) +
                     QStringLiteral(" contiene \"|\", saltos de línea u otros caracteres de control");
        }
    }
    for (int position = 8; position <= 53; ++position) {
        const QString v = field_at(r, position);
        // An empty amount is accepted and later written as nothing between two separators.
        if (v.isEmpty()) continue;
        // One message at most per amount: the length is looked at only for digits, where 14 pass
        // and 15 do not.
        if (!is_ascii_digits(v))
            m << QStringLiteral("Campo ") + pos2(position) + QStringLiteral(" debe ser entero no negativo");
        else if (v.size() > 14)
            m << QStringLiteral("Campo ") + pos2(position) + QStringLiteral(" excede 14 posiciones");
    }
    // Each even position from 8 to 16 holds a value and the next one its returns. With 100 in
    // field 08 and 150 in field 09, field 09 is reported; equal amounts pass.
    for (int value = 8; value <= 16; value += 2) {
        const int returns = value + 1;
        if (D(field_at(r, returns)) > D(field_at(r, value))) {
            m << QStringLiteral("Campo ") + pos2(returns) + QStringLiteral(" devolución excede campo ") + pos2(value);
        }
    }
    return m;
}

QByteArray make_sat_txt(const std::vector<DiotRecord>& records) {
    if (records.empty())
        throw ValidationError(QStringLiteral("No hay registros DIOT en el periodo; no se generó el archivo."));
    QStringList problems;
    QByteArray out;
    int number = 0;
    for (const DiotRecord& r : records) {
        ++number;
        for (const QString& p : validate_record(r)) problems << QStringLiteral("Registro %1: ").arg(number) + p;
        QStringList line;
        for (int position = 1; position <= DIOT_FIELD_COUNT; ++position) line << field_at(r, position);
        // The line is built even when the record has problems; the throw after the loop discards
        // it. Empty fields keep their place in the join, so later positions do not move.
        out += line.join(QChar(u'|')).toUtf8();
        out += "\r\n";
    }
    if (!problems.isEmpty()) throw ValidationError(problems.join(QChar(u'\n')));
    return out;
}

ordered_json schema_catalog() {
    ordered_json fields = ordered_json::array();
    const QStringList& names = DIOT_2025_FIELDS();
    for (int i = 0; i < names.size(); ++i) fields.push_back({{"position", i + 1}, {"name", names.at(i).toStdString()}});
    ordered_json sections = ordered_json::array();
    // Both ends of a range are inclusive and the ranges follow on without gaps from 1 to 54. They
    // are not derived from the field list, so a change of layout must be carried over here by
    // hand.
    const std::tuple<const char*, int, int> ranges[] = {{"Datos del tercero", 1, 7},
                                                        {"Valor de actos/actividades", 8, 17},
                                                        {"IVA acreditable", 18, 27},
                                                        {"IVA no acreditable", 28, 47},
                                                        {"Datos adicionales", 48, 54}};
    for (const auto& [name, from, to] : ranges) sections.push_back({{"name", name}, {"from", from}, {"to", to}});
    return {{"version", "DIOT 2025+"},         {"encoding", "UTF-8"}, {"separator", "|"},    {"header", false},
            {"field_count", DIOT_FIELD_COUNT}, {"fields", fields},    {"sections", sections}};
}

}  // namespace quillan::diot
