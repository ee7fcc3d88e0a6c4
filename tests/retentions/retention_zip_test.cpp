/*
 * Feeds crafted ZIP archives to the retention import, as bytes in memory and as a file chosen by
 * the user. An archive that breaks a limit raises ZipError as a whole, while a bad member name
 * only adds to the invalid counter and the other members go on. After each test the fixture checks
 * that the temporary folder is empty again.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "retentions/retention_zip.h"
#include "support/retention_generator.h"
#include "support/temp_env.h"
#include "support/zip_builder.h"

namespace quillan::retentions {
namespace {

const QString OWNER = QStringLiteral("PELJ800101AB1");

class RetentionZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(tmp_);
        // Points temporary files to tmp_, so TearDown can detect leftovers.
        qputenv("TMPDIR", tmp_.toUtf8());
    }
    void TearDown() override {
        EXPECT_TRUE(QDir(tmp_).isEmpty()) << "temporary folder left behind";
        qunsetenv("TMPDIR");
    }
    // A new document per call, so members do not count as duplicates of each other.
    QByteArray doc_bytes() {
        test::RetentionDoc d;
        return test::retention_xml(d);
    }
    std::int64_t rows() { return db_.scalar_int("SELECT COUNT(*) FROM retention_documents").value_or(-1); }

    test::TempEnv env_;
    bool prepared_ = (env_.prepare_data_folder(), true);
    QString tmp_ = env_.path(QStringLiteral("tmp"));
    UnitOfWork db_;
};

TEST_F(RetentionZipTest, UnsafeNamesAreRefusedAndSameNamedMembersBothImported) {
    const QByteArray zip = test::build_zip({
        {QStringLiteral("../x.xml"), doc_bytes()},
        {QStringLiteral("..\\x.xml"), doc_bytes()},
        {QStringLiteral("a/../../x.xml"), doc_bytes()},
        {QStringLiteral("/abs.xml"), doc_bytes()},
        {QStringLiteral("\\abs.xml"), doc_bytes()},
        {QStringLiteral("C:x.xml"), doc_bytes()},
        {QStringLiteral("one/same.xml"), doc_bytes()},
        {QStringLiteral("two\\SAME.xml"), doc_bytes()},
        {QStringLiteral("same.xml"), doc_bytes()},
        {QStringLiteral("readme.txt"), QByteArray("x")},
    });
    const RetentionCounters c = import_retention_zip_bytes(db_, zip, OWNER, QStringLiteral("cfdi_ret_"));
    // Imported are the three members called same.xml, whose names collide once folders and case
    // are ignored. The six before them climb up, are absolute or name a drive; each adds one
    // message. readme.txt is not counted.
    EXPECT_EQ(c.imported, 3);
    EXPECT_EQ(c.invalid, 6);
    EXPECT_EQ(c.messages.size(), 6);
    EXPECT_EQ(rows(), 3);
    EXPECT_FALSE(QFileInfo::exists(env_.path(QStringLiteral("x.xml"))));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/abs.xml")));
}

TEST_F(RetentionZipTest, LimitsOfThePackageImportApply) {
    // A member over 16 MiB is skipped without being counted; the others are imported.
    QByteArray big = doc_bytes();
    big.append(QByteArray(20 * 1024 * 1024, ' '));
    const QString user_zip =
        env_.write(QStringLiteral("user.zip"),
                   test::build_zip({{QStringLiteral("big.xml"), big}, {QStringLiteral("ok.xml"), doc_bytes()}}));
    const RetentionCounters c = import_retentions_zip(db_, user_zip, OWNER);
    EXPECT_EQ(c.imported, 1);
    EXPECT_EQ(c.invalid, 0);

    // Too many entries, a bomb by its ratio, a bomb in disguise (inflates past its declared size) and a file
    // that is not a ZIP: refused whole, nothing imported.
    std::vector<test::ZipItem> many;
    for (int i = 0; i < 15001; ++i) many.push_back({QStringLiteral("%1.txt").arg(i), QByteArray(), false});
    // The entry really holds 4096 bytes but declares 10, so the limit has to be applied while
    // inflating and not just to the header.
    test::ZipItem disguised(QStringLiteral("d.xml"), QByteArray(4096, 'a'));
    disguised.declared_size = 10;
    const struct {
        const char* label;
        QByteArray zip;
    } refused[] = {
        {"entries", test::build_zip(many)},
        {"ratio", test::build_zip({test::declared_entry(QStringLiteral("bomb.xml"), 10 * 1024 * 1024, 1000)})},
        {"disguised", test::build_zip({{QStringLiteral("ok.xml"), doc_bytes()}, disguised})},
        {"not a zip", QByteArray("PK this is not")},
    };
    // Every archive must throw, even the disguised one, whose first member is a valid document.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.label);
        EXPECT_THROW((void)import_retention_zip_bytes(db_, r.zip, OWNER, QStringLiteral("cfdi_ret_ws_")), ZipError);
    }
    EXPECT_THROW((void)import_retentions_zip(db_, env_.write(QStringLiteral("no.zip"), "plain text"), OWNER), ZipError);
    // The one row is ok.xml from the user's ZIP at the start.
    EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace quillan::retentions
