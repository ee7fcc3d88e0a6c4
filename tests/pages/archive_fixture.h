/*
 * Builds the test archive through two free functions and a gtest fixture that wraps them. A test
 * describes a row with a Cfdi or Payment value; insert_cfdi binds it to one INSERT, and
 * insert_receipt calls insert_cfdi for the receipt itself, then hangs the payment documents on the
 * id it returned. The functions share nothing but the UnitOfWork they are passed, so a test sees
 * its rows through that same object, and whoever needs a commit must make it.
 */
#pragma once
// A small archive for the page computations: CFDI rows and payment documents written straight into a real
// database file, with only the fields a test names differing from plain defaults.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/db.h"
#include "support/temp_env.h"

namespace quillan::pages::test_archive {

inline const QString OWNER = QStringLiteral("EKU9003173C9");
inline const QString OTHER = QStringLiteral("XAXX010101000");

// Tests fill this with designated initializers, which C++ accepts only in declaration order, so
// moving a field breaks the callers that name it together with its neighbours.
struct Cfdi {
    QString uuid{};
    QString tipo = QStringLiteral("I");
    QString metodo_pago = QStringLiteral("PUE");
    QString fecha = QStringLiteral("2025-05-01T10:00:00");
    SqlValue total = QStringLiteral("100.00");
    QString moneda = QStringLiteral("MXN");
    SqlValue tipo_cambio = QStringLiteral("1.000000");
    QString estado = QStringLiteral("VIGENTE");
    QString rfc_emisor = OWNER;
    QString nombre_emisor = QStringLiteral("Empresa Emisora");
    QString rfc_receptor = OTHER;
    QString nombre_receptor = QStringLiteral("Cliente Receptor");
    QString serie{};
    QString folio{};
    int tiene_nomina = 0;
    QString xml_path{};
    QString rfc_owner = OWNER;
};

struct Payment {
    QString uuid_relacionado{};
    SqlValue imp_pagado = QStringLiteral("0");
    SqlValue monto = QStringLiteral("0");
    QString fecha_pago = QStringLiteral("2025-06-01T10:00:00");
};

// Writes one CFDI row (no commit) and returns its id.
inline std::int64_t insert_cfdi(UnitOfWork& db, const Cfdi& c) {
    // The values are bound by position: the 18 placeholders follow the column list, with literals
    // in between, so a new column needs its value at the same place in both lists. tiene_pago is
    // derived from tipo, 1 for "P" and 0 otherwise.
    db.exec(
        "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, "
        "nombre_emisor, "
        "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
        "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
        "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
        "VALUES (?, ?, ?, ?, ?, ?, '4.0', ?, ?, ?, ?, 0, 0, ?, ?, ?, ?, '', '', 0, 0, 0, 0, 0, 0, 0, ?, "
        "?, 0, "
        "?, ?, '', '2025-01-01 00:00:00.000000')",
        {c.rfc_owner, c.uuid, c.serie, c.folio, c.fecha, c.tipo, c.rfc_emisor, c.nombre_emisor, c.rfc_receptor,
         c.nombre_receptor, c.total, c.moneda, c.tipo_cambio, c.metodo_pago, c.tipo == QStringLiteral("P") ? 1 : 0,
         c.tiene_nomina, c.estado, c.xml_path});
    // Must be read straight after the INSERT, since another insert on this connection would
    // replace the id.
    return db.last_insert_id();
}

// A payment receipt of `rfc_owner` carrying these documents (no commit).
inline std::int64_t insert_receipt(UnitOfWork& db, const QString& uuid, const std::vector<Payment>& docs,
                                   const QString& estado = QStringLiteral("VIGENTE"),
                                   const QString& rfc_owner = OWNER) {
    // OTHER issues the receipt and OWNER receives it even when rfc_owner names a third RFC; only
    // the archive the row belongs to changes.
    const std::int64_t id = insert_cfdi(db, {.uuid = uuid,
                                             .tipo = QStringLiteral("P"),
                                             .total = QStringLiteral("0"),
                                             .moneda = QStringLiteral("XXX"),
                                             .estado = estado,
                                             .rfc_emisor = OTHER,
                                             .rfc_receptor = OWNER,
                                             .rfc_owner = rfc_owner});
    // An empty list leaves a receipt without payment rows. Documents are inserted in vector order,
    // which tests on first-met order rely on.
    for (const Payment& p : docs) {
        db.exec(
            "INSERT INTO payment_details (cfdi_id, fecha_pago, forma_pago, moneda, monto, "
            "uuid_relacionado, "
            "num_parcialidad, imp_saldo_ant, imp_pagado, imp_saldo_insoluto) "
            "VALUES (?, ?, '03', 'MXN', ?, ?, '1', 0, ?, 0)",
            {id, p.fecha_pago, p.monto, p.uuid_relacionado, p.imp_pagado});
    }
    return id;
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder comes first so that the database is opened inside the temporary environment.
        env_.prepare_data_folder();
        db_ = std::make_unique<UnitOfWork>();
    }
    std::int64_t add(const Cfdi& c) { return insert_cfdi(*db_, c); }
    // A payment receipt of the owner carrying these documents.
    std::int64_t add_receipt(const QString& uuid, const std::vector<Payment>& docs,
                             const QString& estado = QStringLiteral("VIGENTE"), const QString& rfc_owner = OWNER) {
        return insert_receipt(*db_, uuid, docs, estado, rfc_owner);
    }

    // Declared before db_, so it is destroyed after it: the database is closed before its
    // environment goes away.
    test::TempEnv env_;
    std::unique_ptr<UnitOfWork> db_;
};

}  // namespace quillan::pages::test_archive
