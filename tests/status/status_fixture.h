#pragma once
// A data folder with CFDI of one owner imported from generated XML, and the loopback SAT simulator whose
// status table answers for them.
#include <gtest/gtest.h>

#include <QString>
#include <memory>

#include "core/db.h"
#include "status/cfdi_status.h"
#include "support/cfdi_generator.h"
#include "support/sat_simulator.h"
#include "support/temp_env.h"

namespace quillan::test {

inline const QString STATUS_OWNER = QStringLiteral("EKU9003173C9");

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Imports one generated invoice; `edit` may change its XML first. Returns the CFDI as the batch reads it.
    status::StatusCfdi import_invoice(const std::function<void(GeneratedCfdi&)>& edit = {});
    // Copies of a CFDI row under new UUIDs, each imported one second after the one before, starting at
    // `first_imported_at` (database form); returns their ids in that order.
    std::vector<std::int64_t> clone_rows(std::int64_t source_id, int count, const QDateTime& first_imported_at);
    void set_sim_status(const QString& uuid, const QString& estado, const QString& codigo = QString());
    [[nodiscard]] status::StatusRow stored(std::int64_t cfdi_id);
    [[nodiscard]] QString cfdi_estado(std::int64_t cfdi_id);
    [[nodiscard]] int events(std::int64_t cfdi_id);
    // A forced batch of the owner, without pauses.
    status::BatchStats forced_batch(std::chrono::milliseconds timeout = status::QUERY_TIMEOUT);

    TempEnv env;
    std::unique_ptr<UnitOfWork> db;
    std::unique_ptr<SatSimulator> sim;
    CfdiGenerator generator{20, STATUS_OWNER};
};

}  // namespace quillan::test
