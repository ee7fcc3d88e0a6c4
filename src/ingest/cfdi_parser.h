#pragma once
// The one reader of CFDI XML for the archive: the header fields of table cfdi, the concepts, the
// Pagos 2.0 documents and the related CFDI, read from one file without validating schemas or seals.
#include <QByteArray>
#include <QString>

#include <vector>

namespace quillan::ingest {

// The header record; members are the columns of table cfdi, in this order. Amounts are doubles, each
// converted once from its exact decimal value (tax sums are added exactly and converted at the end).
struct CfdiHeader {
    QString uuid;
    QString serie;
    QString folio;
    QString fecha;
    QString tipo;
    QString version;
    QString rfc_emisor;
    QString nombre_emisor;
    QString rfc_receptor;
    QString nombre_receptor;
    double subtotal = 0;
    double descuento = 0;
    double total = 0;
    QString moneda;
    double tipo_cambio = 1;
    QString metodo_pago;
    QString forma_pago;
    QString uso_cfdi;
    double iva_16 = 0;
    double iva_8 = 0;
    double iva_0 = 0;
    double iva_exento_base = 0;
    double iva_retenido = 0;
    double isr_retenido = 0;
    double ieps = 0;
    int tiene_pago = 0;
    int tiene_nomina = 0;
    int tiene_carta_porte = 0;
    QString sha256;
};

// One row of cfdi_concepts without its keys.
struct CfdiConceptEntry {
    QString clave_prod_serv;
    double cantidad = 0;
    QString clave_unidad;
    QString descripcion;
    double valor_unitario = 0;
    double importe = 0;
    double descuento = 0;
};

// One row of payment_details without its keys.
struct PaymentDetailEntry {
    QString fecha_pago;
    QString forma_pago;
    QString moneda;
    double monto = 0;
    QString uuid_relacionado;
    QString num_parcialidad;
    double imp_saldo_ant = 0;
    double imp_pagado = 0;
    double imp_saldo_insoluto = 0;
};

// One row of cfdi_relations without its keys.
struct CfdiRelationEntry {
    QString relation_type;
    QString related_uuid;
};

struct ParsedCfdi {
    CfdiHeader cfdi;
    std::vector<CfdiConceptEntry> concepts;
    std::vector<PaymentDetailEntry> payments;
    std::vector<CfdiRelationEntry> relations;
};

// Namespaces of the complements that are read.
inline constexpr const char* NS_TIMBRE = "http://www.sat.gob.mx/TimbreFiscalDigital";
inline constexpr const char* NS_PAGOS20 = "http://www.sat.gob.mx/Pagos20";
inline constexpr const char* NS_NOMINA12 = "http://www.sat.gob.mx/nomina12";
inline constexpr const char* NS_CARTA_PORTE31 = "http://www.sat.gob.mx/CartaPorte31";
inline constexpr const char* NS_CARTA_PORTE30 = "http://www.sat.gob.mx/CartaPorte30";

// The folio fiscal in the one form that decides a duplicate and names a file: `text` trimmed, checked to be
// 8-4-4-4-12 hexadecimal digits joined by hyphens, and upper-cased. Anything else gives the empty text,
// which every importer (CFDI, SAT packages, retentions) treats as a document without a stamp.
[[nodiscard]] QString canonical_uuid(QStringView text);

// Reads and parses one CFDI file. Raises FileError when it cannot be read and XmlError when it is over
// 16 MiB or is not acceptable XML; a well-formed document that is not a CFDI gives empty texts and zeros.
// When `bytes_read` is given it receives the file's bytes exactly as read (those that sha256 covers).
[[nodiscard]] ParsedCfdi parse_cfdi(const QString& path, QByteArray* bytes_read = nullptr);

// The same over bytes already in memory (the SAT package import reads them from a ZIP).
[[nodiscard]] ParsedCfdi parse_cfdi_bytes(const QByteArray& bytes);

}  // namespace quillan::ingest
