#include "ingest/importer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "ingest/xml_store.h"
#include "platform/file_copy.h"
#include "xml/reader.h"

namespace quillan::ingest {

namespace {

const QString DUPLICATE = QStringLiteral("Duplicado");

std::string utf8(const QString& s) { return s.toStdString(); }

const char* const INSERT_CFDI =
    "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
    "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, forma_pago, "
    "uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, tiene_pago, tiene_nomina, "
    "tiene_carta_porte, estado, xml_path, sha256, imported_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* const INSERT_CONCEPT =
    "INSERT INTO cfdi_concepts (cfdi_id, clave_prod_serv, cantidad, clave_unidad, descripcion, valor_unitario, "
    "importe, descuento) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
const char* const INSERT_PAYMENT =
    "INSERT INTO payment_details (cfdi_id, fecha_pago, forma_pago, moneda, monto, uuid_relacionado, "
    "num_parcialidad, imp_saldo_ant, imp_pagado, imp_saldo_insoluto) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* const INSERT_RELATION =
    "INSERT INTO cfdi_relations (cfdi_id, relation_type, related_uuid) VALUES (?, ?, ?)";


}  // namespace

std::string amount_text(double value, int scale) {
    if (!std::isfinite(value)) value = 0;
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string digits = ec == std::errc() ? std::string(buffer, end) : std::string("0");
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.erase(0, 1);
    const std::size_t dot = digits.find('.');
    std::string whole = digits.substr(0, dot);
    std::string fraction = dot == std::string::npos ? std::string() : digits.substr(dot + 1);
    const auto keep = static_cast<std::size_t>(std::max(scale, 0));
    if (fraction.size() > keep) {
        // Half to even on the dropped digits, as Decimal::rounded does.
        const char first_dropped = fraction[keep];
        const bool rest = fraction.find_first_not_of('0', keep + 1) != std::string::npos;
        fraction.resize(keep);
        const char last_kept = keep > 0 ? fraction.back() : whole.back();
        const bool up = first_dropped > '5' || (first_dropped == '5' && (rest || (last_kept - '0') % 2 == 1));
        if (up) {
            std::string all = whole + fraction;
            std::size_t i = all.size();
            while (i > 0) {
                --i;
                if (all[i] == '9') {
                    all[i] = '0';
                } else {
                    ++all[i];
                    break;
                }
                if (i == 0) all.insert(all.begin(), '1');
            }
            whole = all.substr(0, all.size() - keep);
            fraction = all.substr(all.size() - keep);
        }
    } else {
        fraction.append(keep - fraction.size(), '0');
    }
    std::string out = keep > 0 ? whole + "." + fraction : whole;
    if (negative && out.find_first_not_of("0.") != std::string::npos) out.insert(out.begin(), '-');
    return out;
}

bool is_duplicate(const ImportResult& result) {
    return result.reason && result.reason->compare(DUPLICATE, Qt::CaseInsensitive) == 0;
}

std::int64_t insert_parsed_cfdi(UnitOfWork& db, const ParsedCfdi& parsed, const QString& rfc_owner,
                                const QString& xml_path) {
    db.begin();
    const CfdiHeader& h = parsed.cfdi;
    SQLite::Statement& head = db.cached(INSERT_CFDI);
    int i = 1;
    auto text = [&](const QString& v) { head.bind(i++, utf8(v)); };
    auto money = [&](double v, int scale = 2) { head.bind(i++, amount_text(v, scale)); };
    auto flag = [&](int v) { head.bind(i++, v); };
    try {
        text(rfc_owner);
        text(h.uuid);
        text(h.serie);
        text(h.folio);
        text(h.fecha);
        text(h.tipo);
        text(h.version);
        text(h.rfc_emisor);
        text(h.nombre_emisor);
        text(h.rfc_receptor);
        text(h.nombre_receptor);
        money(h.subtotal);
        money(h.descuento);
        money(h.total);
        text(h.moneda);
        money(h.tipo_cambio, 6);
        text(h.metodo_pago);
        text(h.forma_pago);
        text(h.uso_cfdi);
        money(h.iva_16);
        money(h.iva_8);
        money(h.iva_0);
        money(h.iva_exento_base);
        money(h.iva_retenido);
        money(h.isr_retenido);
        money(h.ieps);
        flag(h.tiene_pago);
        flag(h.tiene_nomina);
        flag(h.tiene_carta_porte);
        text(QStringLiteral("LOCAL"));
        text(xml_path);
        text(h.sha256);
        text(db_timestamp_now());
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
    run_and_reset(head);
    const std::int64_t id = db.last_insert_id();

    for (const CfdiConceptEntry& c : parsed.concepts) {
        SQLite::Statement& stmt = db.cached(INSERT_CONCEPT);
        try {
            stmt.bind(1, static_cast<int64_t>(id));
            stmt.bind(2, utf8(c.clave_prod_serv));
            stmt.bind(3, amount_text(c.cantidad, 6));
            stmt.bind(4, utf8(c.clave_unidad));
            stmt.bind(5, utf8(c.descripcion));
            stmt.bind(6, amount_text(c.valor_unitario, 6));
            stmt.bind(7, amount_text(c.importe, 2));
            stmt.bind(8, amount_text(c.descuento, 2));
        } catch (const SQLite::Exception& e) {
            raise_database_error(e);
        }
        run_and_reset(stmt);
    }
    for (const PaymentDetailEntry& p : parsed.payments) {
        SQLite::Statement& stmt = db.cached(INSERT_PAYMENT);
        try {
            stmt.bind(1, static_cast<int64_t>(id));
            stmt.bind(2, utf8(p.fecha_pago));
            stmt.bind(3, utf8(p.forma_pago));
            stmt.bind(4, utf8(p.moneda));
            stmt.bind(5, amount_text(p.monto, 2));
            stmt.bind(6, utf8(p.uuid_relacionado));
            stmt.bind(7, utf8(p.num_parcialidad));
            stmt.bind(8, amount_text(p.imp_saldo_ant, 2));
            stmt.bind(9, amount_text(p.imp_pagado, 2));
            stmt.bind(10, amount_text(p.imp_saldo_insoluto, 2));
        } catch (const SQLite::Exception& e) {
            raise_database_error(e);
        }
        run_and_reset(stmt);
    }
    for (const CfdiRelationEntry& r : parsed.relations) {
        SQLite::Statement& stmt = db.cached(INSERT_RELATION);
        try {
            stmt.bind(1, static_cast<int64_t>(id));
            stmt.bind(2, utf8(r.relation_type));
            stmt.bind(3, utf8(r.related_uuid));
        } catch (const SQLite::Exception& e) {
            raise_database_error(e);
        }
        run_and_reset(stmt);
    }
    return id;
}

ImportResult import_xml_file(UnitOfWork& db, const QString& source, const QString& rfc_owner) {
    // One open of the source: its bytes, and from the same handle what the copy keeps of it.
    std::optional<platform::ReadResult> read = platform::read_bounded(source, xml::MAX_XML_BYTES);
    if (!read) throw XmlError(xml::too_large_message());
    const QByteArray& bytes = read->bytes;
    const ParsedCfdi parsed = parse_cfdi_bytes(bytes);
    const CfdiHeader& h = parsed.cfdi;
    if (h.uuid.isEmpty()) {
        return ImportResult{false, QStringLiteral("Sin UUID (no es un CFDI timbrado)"), std::nullopt, std::nullopt};
    }
    const QString owner = rfc_owner.trimmed().toUpper();
    if (owner != h.rfc_emisor.toUpper() && owner != h.rfc_receptor.toUpper()) {
        return ImportResult{false, QStringLiteral("El RFC %1 no es emisor ni receptor").arg(owner), h.uuid,
                            std::nullopt};
    }
    const QString target =
        xml_target(config::xml_dir(), rfc_owner, h.fecha, h.uuid, h.rfc_emisor, h.rfc_receptor, false);
    // The rows go in first and the copy is made inside the same transaction: a CFDI already archived for
    // this owner (by this or any other writer) is refused by the unique constraint before anything is
    // copied, and a failed copy takes the rows back with it.
    std::int64_t id = 0;
    try {
        id = insert_parsed_cfdi(db, parsed, rfc_owner, target);
    } catch (const IntegrityError&) {
        // Only (rfc_owner, uuid) is unique besides the row id.
        db.rollback();
        return ImportResult{false, DUPLICATE, h.uuid, std::nullopt};
    }
    try {
        (void)platform::write_copy(source, read->stamp, target, bytes);  // false when the source is the target
    } catch (const std::exception&) {
        try {
            db.rollback();
        } catch (const std::exception&) {
        }
        throw;  // the copy's own error, not the rollback's
    }
    db.commit();
    return ImportResult{true, std::nullopt, h.uuid, id};
}

}  // namespace quillan::ingest
