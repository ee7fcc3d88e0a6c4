#pragma once
// Rows written straight into a real database file for the report tests.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <memory>

#include "core/db.h"
#include "support/temp_env.h"

namespace quillan::test {

using Fields = std::map<std::string, QString>;

// A list of texts written as UTF-8 literals.
inline QStringList strings(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* s : items) out << QString::fromUtf8(s);
    return out;
}

// Inserts one `cfdi` row: every column has a plain default that `fields` may override. Returns its id.
std::int64_t insert_cfdi(UnitOfWork& db, const Fields& fields);
std::int64_t insert_concept(UnitOfWork& db, std::int64_t cfdi_id, const Fields& fields);
std::int64_t insert_payment(UnitOfWork& db, std::int64_t cfdi_id, const Fields& fields);

// A prepared data folder and one unit of work on its database, for the life of one test.
class ReportDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.prepare_data_folder();
        db_ = std::make_unique<UnitOfWork>();
    }
    void TearDown() override { db_.reset(); }
    UnitOfWork& db() { return *db_; }

    TempEnv env_;
    std::unique_ptr<UnitOfWork> db_;
};

}  // namespace quillan::test
