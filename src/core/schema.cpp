// The database schema: fifteen tables, their per-column indexes and the composite indexes.
#include <QStringList>

#include "core/cfdi_columns.h"
#include "core/cfdi_search.h"
#include "core/cfdi_totals.h"
#include "core/db.h"
#include "core/errors.h"

namespace quillan {

namespace {

struct Column {
    const char* name;
    const char* type;  // SQL type text; NUMERIC(18,2) gives decimal affinity
    const char* references = nullptr;
    bool nullable = false;
    bool indexed = false;
    bool unique = false;
};

struct Table {
    const char* name;
    std::vector<Column> columns;
    std::vector<std::pair<const char*, std::vector<const char*>>> unique_constraints;
};

constexpr const char* INT = "INTEGER";
constexpr const char* TXT = "TEXT";
constexpr const char* AMT = "NUMERIC(18,2)";
constexpr const char* RATE = "NUMERIC(18,6)";
constexpr const char* TS = "TIMESTAMP_TEXT";  // text affinity: "YYYY-MM-DD HH:MM:SS.ffffff"

Column pk() { return {"id", "INTEGER PRIMARY KEY"}; }
Column col(const char* name, const char* type) { return {name, type}; }
Column ref(const char* name, const char* target) { return {name, INT, target}; }
Column idx(Column c) {
    c.indexed = true;
    return c;
}
Column uniq(Column c) {
    c.indexed = true;
    c.unique = true;
    return c;
}
Column null(Column c) {
    c.nullable = true;
    return c;
}

// The archive's main table, from the one list of its columns.
std::vector<Column> cfdi_columns() {
    std::vector<Column> columns{pk()};
#define QUILLAN_SCHEMA_COLUMN(name, kind, sql_type, scale, indexed, origin) \
    columns.push_back(indexed ? idx(col(#name, sql_type)) : col(#name, sql_type));
    QUILLAN_CFDI_COLUMNS(QUILLAN_SCHEMA_COLUMN)
#undef QUILLAN_SCHEMA_COLUMN
    return columns;
}

const std::vector<Table>& tables() {
    static const std::vector<Table> t = {
        {"users",
         {pk(), uniq(col("username", "VARCHAR(80)")), col("password_hash", "VARCHAR(255)"),
          col("full_name", "VARCHAR(160)"), col("role", "VARCHAR(30)"), col("active", INT), col("created_at", TS)},
         {}},
        {"rfc_accounts",
         {pk(), uniq(col("rfc", "VARCHAR(13)")), col("name", "VARCHAR(220)"), col("cer_path", TXT),
          col("key_path", TXT), col("encrypted_passphrase", TXT), col("active", INT), col("created_at", TS)},
         {}},
        {"user_rfc",
         {pk(), ref("user_id", "users"), ref("rfc_id", "rfc_accounts")},
         {{"uq_user_rfc", {"user_id", "rfc_id"}}}},
        {"download_requests",
         {pk(), ref("rfc_id", "rfc_accounts"), ref("requested_by", "users"), col("direction", "VARCHAR(20)"),
          col("date_from", "VARCHAR(30)"), col("date_to", "VARCHAR(30)"), col("sat_request_id", "VARCHAR(120)"),
          col("status", "VARCHAR(30)"), col("sat_message", TXT), col("created_at", TS), col("updated_at", TS)},
         {}},
        {"sat_hidden_requests",
         {pk(), uniq(ref("request_id", "download_requests")), col("hidden_at", TS), col("reason", "VARCHAR(120)")},
         {}},
        {"cfdi", cfdi_columns(), {{"uq_cfdi_rfc_uuid", {"rfc_owner", "uuid"}}}},
        {"cfdi_concepts",
         {pk(), idx(ref("cfdi_id", "cfdi")), col("clave_prod_serv", "VARCHAR(20)"), col("cantidad", RATE),
          col("clave_unidad", "VARCHAR(20)"), col("descripcion", TXT), col("valor_unitario", RATE), col("importe", AMT),
          col("descuento", AMT)},
         {}},
        {"payment_details",
         {pk(), idx(ref("cfdi_id", "cfdi")), col("fecha_pago", "VARCHAR(40)"), col("forma_pago", "VARCHAR(10)"),
          col("moneda", "VARCHAR(10)"), col("monto", AMT), idx(col("uuid_relacionado", "VARCHAR(50)")),
          col("num_parcialidad", "VARCHAR(20)"), col("imp_saldo_ant", AMT), col("imp_pagado", AMT),
          col("imp_saldo_insoluto", AMT)},
         {}},
        {"cfdi_relations",
         {pk(), idx(ref("cfdi_id", "cfdi")), col("relation_type", "VARCHAR(10)"),
          idx(col("related_uuid", "VARCHAR(50)"))},
         {}},
        {"report_templates",
         {pk(), ref("user_id", "users"), col("name", "VARCHAR(120)"), col("report_type", "VARCHAR(50)"),
          col("columns_json", TXT), col("filters_json", TXT), col("created_at", TS)},
         {}},
        {"audit_log",
         {pk(), null(col("user_id", INT)), col("action", "VARCHAR(100)"), col("detail", TXT), col("created_at", TS)},
         {}},
        {"cfdi_sat_status",
         {pk(), idx(ref("cfdi_id", "cfdi")), idx(col("rfc_owner", "VARCHAR(13)")), idx(col("uuid", "VARCHAR(50)")),
          col("codigo_estatus", "VARCHAR(250)"), col("estado", "VARCHAR(40)"), col("previous_estado", "VARCHAR(40)"),
          col("es_cancelable", "VARCHAR(80)"), col("estatus_cancelacion", "VARCHAR(120)"),
          col("validacion_efos", "VARCHAR(120)"), null(col("checked_at", TS)), null(col("status_changed_at", TS)),
          col("last_error", TXT), col("consecutive_failures", INT)},
         {{"uq_cfdi_sat_status_cfdi", {"cfdi_id"}}}},
        {"cfdi_sat_status_events",
         {pk(), idx(ref("cfdi_id", "cfdi")), idx(col("uuid", "VARCHAR(50)")), col("previous_estado", "VARCHAR(40)"),
          col("new_estado", "VARCHAR(40)"), col("codigo_estatus", "VARCHAR(250)"), col("detail", TXT),
          idx(col("created_at", TS))},
         {}},
        {"retention_documents",
         {pk(), idx(col("rfc_owner", "VARCHAR(13)")), idx(col("uuid", "VARCHAR(50)")), col("version", "VARCHAR(10)"),
          col("fecha_exp", "VARCHAR(40)"), col("cve_retenc", "VARCHAR(10)"), col("desc_retenc", "VARCHAR(250)"),
          idx(col("rfc_emisor", "VARCHAR(13)")), col("nombre_emisor", "VARCHAR(250)"),
          idx(col("rfc_receptor", "VARCHAR(13)")), col("nombre_receptor", "VARCHAR(250)"),
          col("monto_tot_operacion", AMT), col("monto_tot_grav", AMT), col("monto_tot_exent", AMT),
          col("monto_tot_ret", AMT), col("xml_path", TXT), col("sha256", "VARCHAR(64)"), col("imported_at", TS)},
         {{"uq_retention_rfc_uuid", {"rfc_owner", "uuid"}}}},
        // What the SAT's metadata says of each CFDI of an account, issued or received, whether or not its XML
        // is in the archive; one row per UUID, updated in place by every later package.
        {"sat_metadata",
         {pk(), col("rfc_owner", "VARCHAR(13)"), col("uuid", "VARCHAR(50)"), col("direction", "VARCHAR(20)"),
          col("rfc_emisor", "VARCHAR(13)"), col("nombre_emisor", "VARCHAR(250)"), col("rfc_receptor", "VARCHAR(13)"),
          col("nombre_receptor", "VARCHAR(250)"), col("rfc_pac", "VARCHAR(13)"), col("fecha_emision", "VARCHAR(40)"),
          col("fecha_certificacion", "VARCHAR(40)"), col("monto", AMT), col("efecto", "VARCHAR(5)"),
          col("estatus", "VARCHAR(20)"), col("fecha_cancelacion", "VARCHAR(40)"),
          col("rfc_a_cuenta_terceros", "VARCHAR(13)"), col("nombre_a_cuenta_terceros", "VARCHAR(250)"),
          null(ref("request_id", "download_requests")),
          // The archived CFDI of the same UUID once known (archived rows are never deleted, so a link stays).
          null(ref("cfdi_id", "cfdi")), col("first_seen", TS), col("last_seen", TS)},
         {{"uq_sat_metadata_owner_uuid", {"rfc_owner", "uuid"}}}},
    };
    return t;
}

struct CompositeIndex {
    const char* name;
    const char* table;
    const char* columns;
    const char* where = nullptr;  // a partial index: only the rows that meet this condition
};

constexpr CompositeIndex COMPOSITE_INDEXES[] = {
    {"ix_cfdi_owner_fecha", "cfdi", "rfc_owner, fecha"},
    {"ix_cfdi_owner_tipo", "cfdi", "rfc_owner, tipo"},
    // The Comprobantes month filter over every year (the month's two digits of fecha): read through this
    // index, newest first, instead of every row of the RFC (1.1 s at a million CFDI without it).
    {"ix_cfdi_owner_month", "cfdi", "rfc_owner, substr(fecha, 6, 2), fecha"},
    {"ix_cfdi_sat_status_owner", "cfdi_sat_status", "rfc_owner, checked_at"},
    // The status page's counters read these indexes alone instead of every status row: the states grouped
    // over a covering index, the failed queries (few) through a partial one.
    {"ix_cfdi_sat_status_owner_estado", "cfdi_sat_status", "rfc_owner, estado"},
    {"ix_cfdi_sat_status_owner_failed", "cfdi_sat_status", "rfc_owner", "last_error <> ''"},
    {"ix_download_requests_rfc", "download_requests", "rfc_id, status"},
    // The completeness view groups an account's metadata by month and direction from this index alone, and
    // looks for the archived CFDI of only the rows not yet linked to one (few once the XML arrived).
    {"ix_sat_metadata_owner_fecha", "sat_metadata", "rfc_owner, fecha_emision, direction, estatus, cfdi_id"},
    {"ix_sat_metadata_unlinked", "sat_metadata", "rfc_owner, fecha_emision", "cfdi_id IS NULL"},
    {"ix_sat_metadata_request", "sat_metadata", "request_id"},
    // The PPD payments and payroll pages list a few of the RFC's CFDI, newest first: each through a partial
    // index of its own rather than every CFDI of the RFC.
    {"ix_cfdi_owner_ppd", "cfdi", "rfc_owner, fecha", "metodo_pago = 'PPD' AND tipo = 'I'"},
    {"ix_cfdi_owner_nomina", "cfdi", "rfc_owner, fecha", "tiene_nomina = 1"},
    // The home page counts the RFC's cancelled CFDI (few) without reading every row.
    {"ix_cfdi_owner_cancelled", "cfdi", "rfc_owner", "estado = 'CANCELADO'"},
};

std::string create_table_sql(const Table& t) {
    std::string sql = std::string("CREATE TABLE ") + t.name + " (\n";
    bool first = true;
    for (const Column& c : t.columns) {
        if (!first) sql += ",\n";
        first = false;
        sql += std::string("    ") + c.name + " " + c.type;
        if (std::string_view(c.name) != "id" && !c.nullable) sql += " NOT NULL";
    }
    for (const auto& [name, cols] : t.unique_constraints) {
        sql += std::string(",\n    CONSTRAINT ") + name + " UNIQUE (";
        for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + std::string(cols[i]);
        sql += ")";
    }
    for (const Column& c : t.columns) {
        if (c.references) sql += std::string(",\n    FOREIGN KEY(") + c.name + ") REFERENCES " + c.references + " (id)";
    }
    sql += "\n)";
    return sql;
}

bool table_exists(UnitOfWork& uow, const char* name) {
    return uow.scalar_int("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", {QString::fromLatin1(name)})
        .has_value();
}

std::string search_columns(const char* prefix) {
    std::string s;
    for (const char* c : CFDI_SEARCH_COLUMNS) s += std::string(s.empty() ? "" : ", ") + prefix + c;
    return s;
}

// The text search's trigram index over cfdi. It holds no copy of the text (the rows are its content) and
// neither positions nor sizes (the search only asks which rows hold every trigram, then LIKE decides), so
// it stays small. New and edited rows are queued by the triggers and indexed when their transaction
// commits (see CFDI_SEARCH_QUEUE); a deleted or edited row that was indexed leaves the index in the same
// statement. An update that leaves the searched columns alone (the store moving a file, a status change)
// touches neither. An archive from before the index gets it built once, here.
void create_search_index(UnitOfWork& uow) {
    const bool exists = table_exists(uow, "cfdi_fts");
    const std::string cols = search_columns("");
    const std::string queue = CFDI_SEARCH_QUEUE;
    const std::string unindex_old = "INSERT INTO cfdi_fts(cfdi_fts, rowid, " + cols + ") SELECT 'delete', old.id, " +
                                    search_columns("old.") + " WHERE NOT EXISTS (SELECT 1 FROM " + queue +
                                    " WHERE cfdi_id = old.id); ";
    uow.begin();
    if (!exists) {
        uow.exec("CREATE VIRTUAL TABLE cfdi_fts USING fts5(" + cols +
                 ", content='cfdi', content_rowid='id', tokenize='trigram', detail=none, columnsize=0)");
    }
    uow.exec("CREATE TABLE IF NOT EXISTS " + queue + " (cfdi_id INTEGER PRIMARY KEY)");
    // The first form of the index wrote to it from these triggers.
    for (const char* old : {"cfdi_fts_insert", "cfdi_fts_delete", "cfdi_fts_update"}) {
        uow.exec(std::string("DROP TRIGGER IF EXISTS ") + old);
    }
    uow.exec("CREATE TRIGGER IF NOT EXISTS cfdi_search_insert AFTER INSERT ON cfdi BEGIN INSERT OR IGNORE INTO " +
             queue + " (cfdi_id) VALUES (new.id); END");
    uow.exec("CREATE TRIGGER IF NOT EXISTS cfdi_search_delete AFTER DELETE ON cfdi BEGIN " + unindex_old +
             "DELETE FROM " + queue + " WHERE cfdi_id = old.id; END");
    uow.exec("CREATE TRIGGER IF NOT EXISTS cfdi_search_update AFTER UPDATE OF " + cols + " ON cfdi BEGIN " +
             unindex_old + "INSERT OR IGNORE INTO " + queue + " (cfdi_id) VALUES (new.id); END");
    if (!exists) {
        uow.exec("INSERT INTO cfdi_fts(cfdi_fts) VALUES ('rebuild')");
        uow.exec("DELETE FROM " + queue);  // the rebuild indexed them
    }
    uow.commit();
}

}  // namespace

const std::vector<QString>& table_names() {
    static const std::vector<QString> names = [] {
        std::vector<QString> n;
        for (const Table& t : tables()) n.push_back(QString::fromLatin1(t.name));
        return n;
    }();
    return names;
}

void init_db(UnitOfWork& uow) {
    uow.rollback();
    try {
        // Each new table comes with its own indexes; an existing table is left exactly as it is.
        for (const Table& t : tables()) {
            if (table_exists(uow, t.name)) continue;
            uow.begin();
            uow.exec(create_table_sql(t));
            for (const Column& c : t.columns) {
                if (!c.indexed) continue;
                std::string ix = std::string("ix_") + t.name + "_" + c.name;
                uow.exec(std::string("CREATE ") + (c.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + ix + " ON " +
                         t.name + " (" + c.name + ")");
            }
            uow.commit();
        }
        uow.begin();
        for (const CompositeIndex& ix : COMPOSITE_INDEXES) {
            uow.exec(std::string("CREATE INDEX IF NOT EXISTS ") + ix.name + " ON " + ix.table + " (" + ix.columns +
                     ")" + (ix.where ? std::string(" WHERE ") + ix.where : std::string()));
        }
        uow.commit();
        create_search_index(uow);
        create_cfdi_totals(uow);
    } catch (...) {
        uow.rollback();
        throw;
    }
}

}  // namespace quillan
