#pragma once
// A data folder with one registered RFC (a test e.firma the simulator accepts) and the loopback SAT
// simulator, for the tests of download requests, verification and package import. Retry waits are recorded
// instead of slept.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/db.h"
#include "security/accounts.h"
#include "support/sat_simulator.h"
#include "support/temp_env.h"
#include "support/test_efirma.h"

namespace quillan::test {

class SatDownloadTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes each XML into the simulator's documents (as {n}.xml) and makes it read them again.
    void add_documents(const std::vector<QByteArray>& xmls);
    // Operations the simulator received with this local name (SolicitaDescargaEmitidos, …), in order.
    [[nodiscard]] int received_count(const QString& operation_prefix) const;
    // The document with its Comprobante/@Fecha set to `fecha`.
    [[nodiscard]] static QByteArray redated(const QByteArray& xml, const QString& old_fecha, const QString& fecha);
    // cfdi rows of the account's RFC.
    [[nodiscard]] int archived_count();

    TempEnv env;
    std::unique_ptr<UnitOfWork> db;
    std::int64_t user_id = 0;
    RfcAccount account;
    QString docs_dir;
    std::unique_ptr<SatSimulator> sim;
    std::vector<std::chrono::milliseconds> sleeps;

private:
    Sleeper previous_sleeper_;
    int next_document_ = 0;
};

}  // namespace quillan::test
