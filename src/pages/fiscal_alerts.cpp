#include "pages/fiscal_alerts.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include "core/display.h"
#include "core/errors.h"
#include "pages/payments.h"

namespace quillan::pages {

std::vector<Finding> audit_findings(UnitOfWork& db, const QString& rfc_owner) {
    std::vector<Finding> out;
    if (rfc_owner.isEmpty()) return out;
    const std::vector<PaidSum> sums = payment_sums(db, rfc_owner);
    QHash<QString, Decimal> paid_by_uuid;
    for (const PaidSum& s : sums) paid_by_uuid.insert(s.uuid, s.paid);

    QSet<QString> known;
    auto stmt = db.query(
        "SELECT fecha, uuid, tipo, metodo_pago, total, estado, xml_path, moneda, tipo_cambio FROM cfdi "
        "WHERE rfc_owner = ? ORDER BY id",
        {rfc_owner});
    try {
        while (stmt->executeStep()) {
            const QString fecha = col_text(*stmt, 0);
            const QString uuid = col_text(*stmt, 1);
            const Decimal total = Decimal::parse_or_zero(col_text(*stmt, 4));
            const QString xml_path = col_text(*stmt, 6);
            const QString moneda = col_text(*stmt, 7).trimmed().toUpper();
            const QString key = uuid.trimmed().toUpper();
            known.insert(key);
            auto add = [&](const QString& priority, const QString& rule, const Decimal& amount, const QString& detail) {
                out.push_back({priority, rule, fecha, uuid, amount, detail});
            };

            if (is_cancelled(col_text(*stmt, 5))) {
                add(ALTA, QStringLiteral("CFDI cancelado"), total,
                    QStringLiteral("El registro local indica estado cancelado; revisar tratamiento "
                                   "contable/fiscal."));
            }
            if (col_text(*stmt, 2) == QStringLiteral("I") && col_text(*stmt, 3) == QStringLiteral("PPD")) {
                const Decimal paid = paid_by_uuid.value(key);
                if (paid <= Decimal()) {
                    add(ALTA, QStringLiteral("PPD sin REP localizado"), total,
                        QStringLiteral("No se localizó complemento de pago relacionado en los XML importados."));
                } else if (paid + payment_tolerance() < total) {
                    add(MEDIA, QStringLiteral("PPD con saldo"), total - paid,
                        QStringLiteral("Pagado localizado: ") + money(paid) + QLatin1Char('.'));
                }
            }
            if (!xml_path.isEmpty() && !QFileInfo(xml_path).isFile()) {
                add(ALTA, QStringLiteral("XML físico no localizado"), total, xml_path);
            }
            if (!moneda.isEmpty() && moneda != QStringLiteral("MXN") && moneda != QStringLiteral("XXX")) {
                const auto rate = Decimal::parse(col_text(*stmt, 8));
                if (!rate || *rate <= Decimal()) {
                    add(MEDIA, QStringLiteral("Moneda extranjera sin TC"), total,
                        QStringLiteral("Moneda: ") + col_text(*stmt, 7).trimmed());
                }
            }
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }

    for (const PaidSum& s : sums) {
        if (s.uuid.isEmpty() || known.contains(s.uuid)) continue;
        out.push_back({MEDIA, QStringLiteral("REP huérfano"), QString(), s.uuid, s.paid,
                       QStringLiteral("El complemento referencia un UUID que no existe en la base local del "
                                      "RFC.")});
    }
    return out;
}

FindingCounts count_findings(const std::vector<Finding>& findings) {
    FindingCounts c;
    for (const Finding& f : findings) {
        if (f.priority == ALTA)
            ++c.alta;
        else if (f.priority == MEDIA)
            ++c.media;
        else if (f.priority == INFO)
            ++c.info;
    }
    return c;
}

}  // namespace quillan::pages
