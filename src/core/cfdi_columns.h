#pragma once
// The columns of table `cfdi` after its id, in schema order: one list from which the schema's column list,
// the importer's insert statement and the order of its bindings, and the archive query's column list and
// row reader are all made, so none of them can disagree with another on an order or a scale.
//
// Each entry is X(name, kind, sql_type, scale, indexed, origin):
//   name      the column, and the member that holds it in ingest::CfdiHeader (origin `document`) and in
//             reports::CfdiRow (every column)
//   kind      text (QString), amount (exact decimal stored as text at `scale` places) or flag (0 or 1)
//   sql_type  the column's declared type; NUMERIC(18,n) gives decimal affinity
//   indexed   true when the column has an index of its own
//   origin    document (read from the XML) or archive (set when the file is archived)
//
// Used as: #define COLUMN(name, kind, sql_type, scale, indexed, origin) ...  QUILLAN_CFDI_COLUMNS(COLUMN)
#define QUILLAN_CFDI_COLUMNS(X)                                     \
    X(rfc_owner, text, "VARCHAR(13)", 0, true, archive)             \
    X(uuid, text, "VARCHAR(50)", 0, true, document)                 \
    X(serie, text, "VARCHAR(40)", 0, false, document)               \
    X(folio, text, "VARCHAR(40)", 0, false, document)               \
    X(fecha, text, "VARCHAR(40)", 0, false, document)               \
    X(tipo, text, "VARCHAR(5)", 0, false, document)                 \
    X(version, text, "VARCHAR(10)", 0, false, document)             \
    X(rfc_emisor, text, "VARCHAR(13)", 0, true, document)           \
    X(nombre_emisor, text, "VARCHAR(250)", 0, false, document)      \
    X(rfc_receptor, text, "VARCHAR(13)", 0, true, document)         \
    X(nombre_receptor, text, "VARCHAR(250)", 0, false, document)    \
    X(subtotal, amount, "NUMERIC(18,2)", 2, false, document)        \
    X(descuento, amount, "NUMERIC(18,2)", 2, false, document)       \
    X(total, amount, "NUMERIC(18,2)", 2, false, document)           \
    X(moneda, text, "VARCHAR(10)", 0, false, document)              \
    X(tipo_cambio, amount, "NUMERIC(18,6)", 6, false, document)     \
    X(metodo_pago, text, "VARCHAR(10)", 0, false, document)         \
    X(forma_pago, text, "VARCHAR(10)", 0, false, document)          \
    X(uso_cfdi, text, "VARCHAR(10)", 0, false, document)            \
    X(iva_16, amount, "NUMERIC(18,2)", 2, false, document)          \
    X(iva_8, amount, "NUMERIC(18,2)", 2, false, document)           \
    X(iva_0, amount, "NUMERIC(18,2)", 2, false, document)           \
    X(iva_exento_base, amount, "NUMERIC(18,2)", 2, false, document) \
    X(iva_retenido, amount, "NUMERIC(18,2)", 2, false, document)    \
    X(isr_retenido, amount, "NUMERIC(18,2)", 2, false, document)    \
    X(ieps, amount, "NUMERIC(18,2)", 2, false, document)            \
    X(tiene_pago, flag, "INTEGER", 0, false, document)              \
    X(tiene_nomina, flag, "INTEGER", 0, false, document)            \
    X(tiene_carta_porte, flag, "INTEGER", 0, false, document)       \
    X(estado, text, "VARCHAR(20)", 0, false, archive)               \
    X(xml_path, text, "TEXT", 0, false, archive)                    \
    X(sha256, text, "VARCHAR(64)", 0, false, document)              \
    X(imported_at, text, "TIMESTAMP_TEXT", 0, false, archive)

namespace quillan {

// How many columns the list above has (the id not counted).
inline constexpr int CFDI_COLUMN_COUNT = 0
#define QUILLAN_COUNT_COLUMN(name, kind, sql_type, scale, indexed, origin) +1
    QUILLAN_CFDI_COLUMNS(QUILLAN_COUNT_COLUMN);
#undef QUILLAN_COUNT_COLUMN

}  // namespace quillan
