/*
 * Sets up each status test with a prepared data folder, a database unit of work and a simulator,
 * and offers shortcuts that put invoices in and read results back. Invoices either go through the
 * real importer or are copied row by row in SQL when a test needs many. The simulator is told what
 * to answer for a UUID before a batch runs, and the status helpers then read what the batch stored
 * through the same unit of work.
 */
#include "status/status_fixture.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include "core/clock.h"
#include "ingest/importer.h"

namespace quillan::test {

void StatusTest::SetUp() {
    env.prepare_data_folder();
    db = std::make_unique<UnitOfWork>();
    sim = std::make_unique<SatSimulator>();
}

void StatusTest::TearDown() {
    // The fixed clock is static state that outlives the fixture, so a null time is handed over
    // here whatever the test had pinned.
    Clock::set_fixed(QDateTime());
    sim.reset();
    db.reset();
}

status::StatusCfdi StatusTest::import_invoice(const std::function<void(GeneratedCfdi&)>& edit) {
    GeneratedCfdi g = generator.make('I');
    if (edit) edit(g);
    const QString path = env.write(QStringLiteral("in/%1.xml").arg(g.uuid), g.xml);
    const ingest::ImportResult result = ingest::import_xml_file(*db, path, STATUS_OWNER);
    // The ASSERT macros need a void function, so these checks let the helper go on; a failed
    // import ends in a default StatusCfdi.
    EXPECT_TRUE(result.ok) << result.reason.value_or(QString()).toStdString();
    std::optional<status::StatusCfdi> cfdi = status::find_cfdi(*db, STATUS_OWNER, g.uuid);
    EXPECT_TRUE(cfdi.has_value());
    return cfdi.value_or(status::StatusCfdi{});
}

std::vector<std::int64_t> StatusTest::clone_rows(std::int64_t source_id, int count, const QDateTime& first) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        // Only the UUID and the import time differ from the source row; xml_path and sha256 are
        // shared with it. With count 3 and a first time of 12:00:00 the copies carry 12:00:00,
        // 12:00:01 and 12:00:02.
        db->exec(
            "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, "
            "nombre_emisor, "
            "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
            "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
            "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
            "SELECT rfc_owner, ?, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
            "rfc_receptor, "
            "nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, forma_pago, "
            "uso_cfdi, "
            "iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, tiene_pago, "
            "tiene_nomina, "
            "tiene_carta_porte, estado, xml_path, sha256, ? FROM cfdi WHERE id = ?",
            {uuid, db_timestamp(first.addSecs(i)), source_id});
        ids.push_back(db->last_insert_id());
    }
    db->commit();
    return ids;
}

void StatusTest::set_sim_status(const QString& uuid, const QString& estado, const QString& codigo) {
    satsim::StatusEntry entry;
    entry.estado = estado;
    entry.codigo_estatus = codigo;
    if (estado == QLatin1String("Cancelado")) entry.estatus_cancelacion = QStringLiteral("Cancelado sin aceptación");
    (*sim)->set_status(uuid, entry);
}

status::StatusRow StatusTest::stored(std::int64_t cfdi_id) {
    std::optional<status::StatusRow> row = status::find_status(*db, cfdi_id);
    EXPECT_TRUE(row.has_value());
    return row.value_or(status::StatusRow{});
}

QString StatusTest::cfdi_estado(std::int64_t cfdi_id) {
    return db->scalar_text("SELECT estado FROM cfdi WHERE id = ?", {cfdi_id}).value_or(QString());
}

int StatusTest::events(std::int64_t cfdi_id) {
    // COUNT(*) gives 0 for a CFDI without events, so -1 means the query itself yielded no value.
    return static_cast<int>(
        db->scalar_int("SELECT COUNT(*) FROM cfdi_sat_status_events WHERE cfdi_id = ?", {cfdi_id}).value_or(-1));
}

status::BatchStats StatusTest::forced_batch(std::chrono::milliseconds timeout) {
    status::BatchOptions options;
    options.force = true;
    options.pause = std::chrono::milliseconds(0);
    options.timeout = timeout;
    return status::validate_batch(*db, STATUS_OWNER, options);
}

}  // namespace quillan::test
