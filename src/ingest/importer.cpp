#include "ingest/importer.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "ingest/xml_store.h"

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
const char* const FIND_CFDI = "SELECT id FROM cfdi WHERE rfc_owner = ? AND uuid = ?";

// Runs a cached writing statement once and resets it, whatever happens.
void run(SQLite::Statement& stmt) {
    try {
        stmt.exec();
        stmt.reset();
    } catch (const SQLite::Exception& e) {
        try {
            stmt.reset();
        } catch (const SQLite::Exception&) {
        }
        raise_database_error(e);
    }
}

bool archived(UnitOfWork& db, const QString& rfc_owner, const QString& uuid) {
    SQLite::Statement& find = db.cached(FIND_CFDI);
    try {
        find.bind(1, utf8(rfc_owner));
        find.bind(2, utf8(uuid));
        const bool found = find.executeStep();
        find.reset();  // ends the read at once
        return found;
    } catch (const SQLite::Exception& e) {
        try {
            find.reset();
        } catch (const SQLite::Exception&) {
        }
        raise_database_error(e);
    }
}

std::filesystem::path fs_path(const QString& p) { return std::filesystem::path(p.toStdU16String()); }

bool same_file(const QString& a, const QString& b) {
    std::error_code ec;
    // A target that is not there yet cannot be the source: one stat for a new file instead of two.
    if (!std::filesystem::exists(fs_path(b), ec)) return false;
    const bool same = std::filesystem::equivalent(fs_path(a), fs_path(b), ec);
    return !ec && same;
}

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
    run(head);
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
        run(stmt);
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
        run(stmt);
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
        run(stmt);
    }
    return id;
}

namespace {

// Each commit appends its pages to the WAL; a checkpoint (two fsyncs, and a WAL restart with two more)
// every thousand pages, the default, costs more than the commits in between on a long import. A larger
// threshold on the importing connection keeps every commit a commit and only checkpoints less often;
// the WAL stays bounded (about 32 MiB of 4 KiB pages) and is checkpointed when the connection closes.
constexpr int IMPORT_CHECKPOINT_PAGES = 8192;

// The permission bits from one stat (QFile::permissions() also asks access() three times).
QFileDevice::Permissions permissions_of(const QString& source) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::perms p = fs::status(fs_path(source), ec).permissions();
    if (ec || p == fs::perms::unknown) return QFileInfo(source).permissions();
    auto has = [&](fs::perms bit) { return (p & bit) != fs::perms::none; };
    QFileDevice::Permissions out;
    if (has(fs::perms::owner_read)) out |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
    if (has(fs::perms::owner_write)) out |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
    if (has(fs::perms::owner_exec)) out |= QFileDevice::ExeOwner | QFileDevice::ExeUser;
    if (has(fs::perms::group_read)) out |= QFileDevice::ReadGroup;
    if (has(fs::perms::group_write)) out |= QFileDevice::WriteGroup;
    if (has(fs::perms::group_exec)) out |= QFileDevice::ExeGroup;
    if (has(fs::perms::others_read)) out |= QFileDevice::ReadOther;
    if (has(fs::perms::others_write)) out |= QFileDevice::WriteOther;
    if (has(fs::perms::others_exec)) out |= QFileDevice::ExeOther;
    return out;
}

void write_copy(const QByteArray& bytes, const QString& source, const QString& target, const QDateTime& modified,
                QFileDevice::Permissions permissions) {
    QFile out(target);
    auto fail = [&](const QString& what) {
        throw FileError(QStringLiteral("%1 %2 en %3: %4").arg(what, source, target, out.errorString()));
    };
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        // The folders are made only when the first file of a month and direction needs them.
        const QString folder = QFileInfo(target).absolutePath();
        if (!QDir().mkpath(folder)) throw FileError(QStringLiteral("No se pudo crear la carpeta ") + folder);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail(QStringLiteral("No se pudo copiar"));
    }
    if (out.write(bytes) != bytes.size() || !out.flush()) fail(QStringLiteral("No se pudo copiar"));
    if (!out.setFileTime(modified, QFileDevice::FileModificationTime) || !out.setPermissions(permissions)) {
        fail(QStringLiteral("No se pudieron copiar la fecha y los permisos de"));
    }
}

}  // namespace

void store_copy(const QByteArray& bytes, const QString& source, const QString& target) {
    const QFileInfo source_info(source);
    write_copy(bytes, source, target, source_info.lastModified(), source_info.permissions());
}

ImportResult import_xml_file(UnitOfWork& db, const QString& source, const QString& rfc_owner) {
    // One open of the source: its bytes, then its time and permission bits from the open handle.
    QFile in(source);
    const QByteArray bytes = read_cfdi_bytes(in);
    const QDateTime modified = in.fileTime(QFileDevice::FileModificationTime);
    in.close();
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
    // A fast path only: the unique constraint decides when another writer gets there first.
    if (archived(db, rfc_owner, h.uuid)) return ImportResult{false, DUPLICATE, h.uuid, std::nullopt};

    const QString target =
        xml_target(config::xml_dir(), rfc_owner, h.fecha, h.uuid, h.rfc_emisor, h.rfc_receptor, false);
    if (!same_file(source, target)) write_copy(bytes, source, target, modified, permissions_of(source));

    sqlite3_wal_autocheckpoint(db.connection().getHandle(), IMPORT_CHECKPOINT_PAGES);
    try {
        const std::int64_t id = insert_parsed_cfdi(db, parsed, rfc_owner, target);
        db.commit();
        return ImportResult{true, std::nullopt, h.uuid, id};
    } catch (const IntegrityError&) {
        // Only (rfc_owner, uuid) is unique besides the row id, so this is the lost race.
        db.rollback();
        return ImportResult{false, DUPLICATE, h.uuid, std::nullopt};
    }
}

}  // namespace quillan::ingest
