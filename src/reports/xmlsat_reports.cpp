/*
 * Builds the five xmlsat_ summaries from CFDI rows already in memory. Two of them list one line
 * per CFDI through per_cfdi and a column list; the other two functions add up amounts, over the
 * whole selection or per supplier or customer. Sums are kept in Decimal and turned into double
 * only when the cell is made. The column lists are built once and shared by later calls.
 */
#include "reports/xmlsat_reports.h"

#include <algorithm>
#include <map>
#include <utility>

#include "reports/local_reports.h"

namespace quillan::reports {

namespace {

// Pairs a visible header with the field name that cfdi_field looks up, so the two can differ in
// wording.
struct Column {
    QString header;
    const char* field;
};

// Headers and cells come from the same list in the same order, which keeps them aligned. Without
// rows the table still has its headers.
ReportTable per_cfdi(const std::vector<CfdiRow>& rows, const std::vector<Column>& columns) {
    ReportTable t;
    for (const Column& c : columns) t.headers << c.header;
    t.data.reserve(rows.size());
    for (const CfdiRow& r : rows) {
        ReportRow out;
        out.reserve(columns.size());
        for (const Column& c : columns) out.push_back(cfdi_field(r, c.field));
        t.data.push_back(std::move(out));
    }
    return t;
}

}  // namespace

// To add a column, add one entry here with a field name that cfdi_field knows; its place in the
// list is its place in the report.
ReportTable ingresos_egresos(const std::vector<CfdiRow>& rows) {
    static const std::vector<Column> columns = {
        {QStringLiteral("Fecha"), "fecha"},
        {QStringLiteral("UUID"), "uuid"},
        {QStringLiteral("Tipo"), "tipo"},
        {QStringLiteral("Serie"), "serie"},
        {QStringLiteral("Folio"), "folio"},
        {QStringLiteral("RFC Emisor"), "rfc_emisor"},
        {QStringLiteral("Nombre Emisor"), "nombre_emisor"},
        {QStringLiteral("RFC Receptor"), "rfc_receptor"},
        {QStringLiteral("Nombre Receptor"), "nombre_receptor"},
        {QStringLiteral("Subtotal"), "subtotal"},
        {QStringLiteral("Descuento"), "descuento"},
        {QStringLiteral("IVA 16"), "iva_16"},
        {QStringLiteral("IVA 8"), "iva_8"},
        {QStringLiteral("IVA 0"), "iva_0"},
        {QStringLiteral("Base Exenta"), "iva_exento_base"},
        {QStringLiteral("IVA Retenido"), "iva_retenido"},
        {QStringLiteral("ISR Retenido"), "isr_retenido"},
        {QStringLiteral("IEPS"), "ieps"},
        {QStringLiteral("Total"), "total"},
        {QStringLiteral("Moneda"), "moneda"},
        {QStringLiteral("Tipo Cambio"), "tipo_cambio"},
        {QStringLiteral("Método Pago"), "metodo_pago"},
        {QStringLiteral("Forma Pago"), "forma_pago"},
        {QStringLiteral("Uso CFDI"), "uso_cfdi"},
        {QStringLiteral("Estado"), "estado"},
    };
    return per_cfdi(rows, columns);
}

// A narrower choice from the columns of ingresos_egresos, with the same headers, so figures can be
// compared between the two.
ReportTable impuestos_por_tasa(const std::vector<CfdiRow>& rows) {
    static const std::vector<Column> columns = {
        {QStringLiteral("Fecha"), "fecha"},
        {QStringLiteral("UUID"), "uuid"},
        {QStringLiteral("Tipo"), "tipo"},
        {QStringLiteral("RFC Emisor"), "rfc_emisor"},
        {QStringLiteral("RFC Receptor"), "rfc_receptor"},
        {QStringLiteral("Subtotal"), "subtotal"},
        {QStringLiteral("IVA 16"), "iva_16"},
        {QStringLiteral("IVA 8"), "iva_8"},
        {QStringLiteral("IVA 0"), "iva_0"},
        {QStringLiteral("Base Exenta"), "iva_exento_base"},
        {QStringLiteral("IVA Retenido"), "iva_retenido"},
        {QStringLiteral("ISR Retenido"), "isr_retenido"},
        {QStringLiteral("IEPS"), "ieps"},
        {QStringLiteral("Total"), "total"},
    };
    return per_cfdi(rows, columns);
}

// Turns the selection on its side: one line per amount, each summed over all rows. The ten lines
// appear even when there are no rows.
ReportTable acumulado_impuestos(const std::vector<CfdiRow>& rows) {
    struct Line {
        QString concepto;
        // A pointer to member, so a single loop can sum whichever amount the line names.
        Decimal CfdiRow::*field;
    };
    static const std::vector<Line> lines = {
        {QStringLiteral("Subtotal"), &CfdiRow::subtotal},
        {QStringLiteral("Descuento"), &CfdiRow::descuento},
        {QStringLiteral("IVA 16"), &CfdiRow::iva_16},
        {QStringLiteral("IVA 8"), &CfdiRow::iva_8},
        {QStringLiteral("IVA 0"), &CfdiRow::iva_0},
        {QStringLiteral("Base exenta"), &CfdiRow::iva_exento_base},
        {QStringLiteral("IVA retenido"), &CfdiRow::iva_retenido},
        {QStringLiteral("ISR retenido"), &CfdiRow::isr_retenido},
        {QStringLiteral("IEPS"), &CfdiRow::ieps},
        {QStringLiteral("Total"), &CfdiRow::total},
    };
    ReportTable t;
    t.headers = {QStringLiteral("Concepto"), QStringLiteral("Importe")};
    for (const Line& line : lines) {
        Decimal sum;
        for (const CfdiRow& r : rows) sum += r.*line.field;
        // Converting after the loop keeps binary rounding out of the running sum. The cell is a
        // computed number, so its text follows float_text, not a column scale.
        t.data.push_back({line.concepto, sum.to_double()});
    }
    return t;
}

ReportTable resumen_terceros(const std::vector<CfdiRow>& rows, const QString& direction) {
    // Any text other than "proveedores" is treated as customers, without an error.
    const bool suppliers = direction == QStringLiteral("proveedores");
    struct Group {
        QString rfc;
        QString nombre;
        std::int64_t count = 0;
        Decimal subtotal, iva, retenciones, total;
    };
    std::vector<Group> groups;  // in order of first appearance
    // Maps to a position in groups, not to a pointer, because the vector moves its elements when
    // it grows.
    std::map<std::pair<QString, QString>, size_t> index;
    for (const CfdiRow& r : rows) {
        // RFC and name together form the key, so one RFC written with two different names gives
        // two lines. Both are compared exactly, including case.
        std::pair<QString, QString> key =
            suppliers ? std::pair(r.rfc_emisor, r.nombre_emisor) : std::pair(r.rfc_receptor, r.nombre_receptor);
        // groups.size() is read before the new group is appended, so it is the position that group
        // will get. For a known key try_emplace leaves the stored position alone.
        auto [it, added] = index.try_emplace(key, groups.size());
        if (added) {
            groups.emplace_back();
            groups.back().rfc = key.first;
            groups.back().nombre = key.second;
        }
        // Taken after the possible append, which could have moved the groups and left an earlier
        // reference dangling.
        Group& g = groups[it->second];
        g.count += 1;
        g.subtotal += r.subtotal;
        // Only the two rates with a tax amount are added: 160 at 16% and 40 at 8% give 200.
        g.iva += r.iva_16 + r.iva_8;
        g.retenciones += r.isr_retenido + r.iva_retenido;
        g.total += r.total;
    }
    // Largest total first; equal totals stay in order of first appearance. Sorting makes the
    // positions in index stale, so index must not be used after this.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.total > b.total; });

    ReportTable t;
    t.headers = {QStringLiteral("RFC"),      QStringLiteral("Nombre"), QStringLiteral("CFDI"),
                 QStringLiteral("Subtotal"), QStringLiteral("IVA"),    QStringLiteral("Retenciones"),
                 QStringLiteral("Total")};
    for (const Group& g : groups) {
        // An empty RFC or name becomes an empty cell. The count stays a whole number and is
        // written without decimals, unlike the sums.
        t.data.push_back({text_cell(g.rfc), text_cell(g.nombre), g.count, g.subtotal.to_double(), g.iva.to_double(),
                          g.retenciones.to_double(), g.total.to_double()});
    }
    return t;
}

}  // namespace quillan::reports
