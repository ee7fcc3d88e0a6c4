// The command line against the XML store's guarantees: forged stamp UUIDs, a full disk and kills at
// random moments never leave a wrong, partial or empty file under a final name.
#include <gtest/gtest.h>

#include <algorithm>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <map>
#include <random>

#include "core/config.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/json.h"
#include "platform/store_files.h"
#include "support/accounts_fixture.h"
#include "support/cfdi_generator.h"
#include "support/small_disk.h"
#include "support/temp_env.h"
#include "support/zip_builder.h"

namespace quillan {
namespace {

const QString RFC = QStringLiteral("EKU9003173C9");

struct CliRun {
    int code = -1;
    ordered_json out;
    QString err;
};

CliRun quillan(const QStringList& args) {
    QProcess p;
    p.start(test::built_program(QStringLiteral("quillan")), args);
    EXPECT_TRUE(p.waitForFinished(180000));
    CliRun r;
    r.code = p.exitCode();
    const QByteArray out = p.readAllStandardOutput();
    r.out = ordered_json::parse(out.constData(), out.constData() + out.size(), nullptr, false);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString sha_hex(const QByteArray& bytes) { return QString::fromLatin1(crypto::sha256(bytes).toHex()); }

// The store as it stands: files under final names (relative path -> bytes) and temporary files.
struct StoreView {
    std::map<QString, QByteArray> finals;
    QStringList temps;
};
StoreView view_store() {
    StoreView v;
    const QString root = config::xml_dir();
    for (QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        if (platform::is_store_temp_name(QFileInfo(path).fileName())) {
            v.temps << path;
        } else {
            v.finals[path] = read_all(path);
        }
    }
    return v;
}

// Every row's file is whole and matches its SHA-256.
void expect_rows_match_their_files(UnitOfWork& db) {
    auto rows = db.query("SELECT uuid, xml_path, sha256 FROM cfdi");
    while (rows->executeStep()) {
        const QString path = col_text(*rows, 1);
        const QByteArray bytes = read_all(path);
        EXPECT_FALSE(bytes.isEmpty()) << path.toStdString();
        EXPECT_EQ(sha_hex(bytes), col_text(*rows, 2)) << path.toStdString();
    }
}

TEST(StoreCommands, ImportAndImportZipRefuseUuidVariantsAndKeepTheArchivedFile) {
    test::TempEnv env;
    env.prepare_data_folder();
    {
        UnitOfWork db;
        (void)test::insert_account(db, RFC);
        db.commit();
    }
    const test::GeneratedCfdi genuine = test::CfdiGenerator(51, RFC).make('I');
    const CliRun first = quillan({QStringLiteral("import"), QStringLiteral("--rfc"), RFC,
                                  env.write(QStringLiteral("in/genuino.xml"), genuine.xml)});
    ASSERT_EQ(first.code, 0) << first.err.toStdString();
    ASSERT_EQ(first.out["new"], 1);
    const StoreView before = view_store();
    ASSERT_EQ(before.finals.size(), 1u);

    const std::vector<test::UuidVariant> variants = test::uuid_variants(genuine.uuid);
    QStringList args = {QStringLiteral("import"), QStringLiteral("--rfc"), RFC};
    std::vector<test::ZipItem> entries;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const QByteArray xml = test::with_stamp_uuid(genuine, variants[i].attribute_text);
        args << env.write(QStringLiteral("in/variante%1.xml").arg(i), xml);
        entries.emplace_back(QStringLiteral("variante%1.xml").arg(i), xml);
    }
    // And the genuine UUID over other content, as a forged file handed in a package would be.
    QByteArray forged = genuine.xml;
    forged.replace("Total=", "Descuento=\"0\" Total=");
    entries.emplace_back(genuine.uuid + QStringLiteral(".xml"), forged);

    const CliRun listed = quillan(args);
    // A refused file is a failed part of the command: exit 1 whenever any was refused.
    ASSERT_EQ(listed.code, listed.out["errors"].get<int>() > 0 ? 1 : 0) << listed.err.toStdString();
    EXPECT_EQ(listed.out["new"], 0);
    ASSERT_EQ(listed.out["messages"].size(), variants.size());
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const QString line = QString::fromStdString(listed.out["messages"][i]);
        const QString expected =
            variants[i].names_genuine
                ? QStringLiteral("DUPLICADO variante%1.xml").arg(i)
                : QStringLiteral("OMITIDO variante%1.xml: Sin UUID (no es un CFDI timbrado)").arg(i);
        EXPECT_EQ(line, expected) << variants[i].label;
    }

    const QString zip = env.write(QStringLiteral("in/paquete.zip"), test::build_zip(entries));
    const CliRun packaged =
        quillan({QStringLiteral("sat"), QStringLiteral("import-zip"), QStringLiteral("--rfc"), RFC, zip});
    ASSERT_EQ(packaged.code, packaged.out["stats"]["bad"].get<int>() > 0 ? 1 : 0) << packaged.err.toStdString();
    EXPECT_EQ(packaged.out["stats"]["imported"], 0) << packaged.out.dump();
    EXPECT_EQ(packaged.out["stats"]["duplicates"].get<int>() + packaged.out["stats"]["bad"].get<int>(),
              static_cast<int>(entries.size()));

    // One row, one file, byte for byte the genuine one; nothing staged or half-written left anywhere.
    const StoreView after = view_store();
    EXPECT_EQ(after.finals, before.finals);
    EXPECT_TRUE(after.temps.isEmpty()) << after.temps.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(after.finals.begin()->second, genuine.xml);
    UnitOfWork db;
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM cfdi").value_or(-1), 1);
    expect_rows_match_their_files(db);
}

TEST(StoreCommands, ImportOnAFullDiskStopsAtTheFirstFailureWithOneMessage) {
    test::TempEnv env;
    env.prepare_data_folder();
    test::SmallDisk disk(config::xml_dir(), 384 * 1024);
    QUILLAN_REQUIRE_SMALL_DISK(disk);
    const std::vector<QString> files =
        test::CfdiGenerator(52, RFC).write_files(env.path(QStringLiteral("origen")), 300);
    QStringList args = {QStringLiteral("import"), QStringLiteral("--rfc"), RFC};
    for (const QString& f : files) args << f;

    const CliRun run = quillan(args);
    EXPECT_EQ(run.code, 1);
    const QString error = QString::fromStdString(run.out.value("error", std::string()));
    EXPECT_TRUE(error.startsWith(QStringLiteral("No hay espacio en disco"))) << run.out.dump();
    EXPECT_TRUE(run.err.contains(error)) << run.err.toStdString();
    EXPECT_EQ(run.out["errors"], 1);
    const int imported = run.out["new"].get<int>();
    EXPECT_GT(imported, 0);
    EXPECT_LT(imported, 300);
    // The last line is the one failure; nothing was tried after it.
    EXPECT_EQ(run.out["messages"].size(), static_cast<std::size_t>(imported + 1));
    EXPECT_TRUE(QString::fromStdString(run.out["messages"].back()).startsWith(QStringLiteral("ERROR ")));

    UnitOfWork db;
    EXPECT_EQ(db.scalar_int("SELECT COUNT(*) FROM cfdi").value_or(-1), imported);
    expect_rows_match_their_files(db);
    const StoreView store = view_store();
    EXPECT_TRUE(store.temps.isEmpty());
    EXPECT_EQ(store.finals.size(), static_cast<std::size_t>(imported));
    for (const auto& [path, bytes] : store.finals) EXPECT_FALSE(bytes.isEmpty()) << path.toStdString();
}

// Killed with SIGKILL at random moments, again and again on one archive: no file under a final name is
// ever empty or other than its source (and its row's SHA-256 when it has a row); the next start sweeps the
// temporary files of the killed runs, and a last import completes the set.
TEST(StoreCommands, ImportKilledAtRandomMomentsNeverLeavesAPartialFile) {
    test::TempEnv env;
    env.prepare_data_folder();
    constexpr int FILES = 1200;
    const QString origin = env.path(QStringLiteral("origen"));
    const std::vector<QString> files = test::CfdiGenerator(53, RFC).write_files(origin, FILES);
    QStringList args = {QStringLiteral("import"), QStringLiteral("--rfc"), RFC};
    for (const QString& f : files) args << f;

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "semilla " << seed);
    std::mt19937 rng(seed);
    UnitOfWork watcher;
    qint64 last_killed = 0;
    int killed_midway = 0;
    for (int trial = 0; trial < 12; ++trial) {
        const std::int64_t before = watcher.scalar_int("SELECT COUNT(*) FROM cfdi").value_or(0);
        // Never past the last file: commits come in batches, and a run that ends first has no more rows to give.
        const std::int64_t wait_for =
            std::min<std::int64_t>(before + std::uniform_int_distribution<int>(1, 120)(rng), FILES);
        QProcess cli;
        cli.start(test::built_program(QStringLiteral("quillan")), args);
        ASSERT_TRUE(cli.waitForStarted());
        // waitForFinished, not state(): without an event loop the state would never change from Running.
        while (watcher.scalar_int("SELECT COUNT(*) FROM cfdi").value_or(0) < wait_for && !cli.waitForFinished(1)) {
        }
        QThread::usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
        if (!cli.waitForFinished(0)) ++killed_midway;
        last_killed = cli.processId();
        cli.kill();
        ASSERT_TRUE(cli.waitForFinished());

        const StoreView store = view_store();
        for (const auto& [path, bytes] : store.finals) {
            ASSERT_FALSE(bytes.isEmpty()) << "intento " << trial << ": " << path.toStdString();
            EXPECT_EQ(bytes, read_all(QDir(origin).filePath(QFileInfo(path).fileName())))
                << "intento " << trial << ": " << path.toStdString();
        }
        expect_rows_match_their_files(watcher);
        EXPECT_EQ(watcher.scalar_text("PRAGMA integrity_check").value_or(QString()), QStringLiteral("ok"));
    }
    EXPECT_GT(killed_midway, 0);

    // A leftover of the last killed run, wherever the kills happened to fall.
    const QString leftover =
        QDir(config::xml_dir())
            .filePath(QStringLiteral("%1/2024/01-Enero/Emitidas/.X.xml.%2-0.part").arg(RFC).arg(last_killed));
    QDir().mkpath(QFileInfo(leftover).absolutePath());
    {
        QFile f(leftover);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<cfdi:Comprobante");
    }
    const CliRun again = quillan(args);
    ASSERT_EQ(again.code, 0) << again.err.toStdString();
    EXPECT_EQ(again.out["errors"], 0);
    EXPECT_EQ(again.out["new"].get<int>() + again.out["duplicates"].get<int>(), FILES);
    EXPECT_EQ(watcher.scalar_int("SELECT COUNT(DISTINCT uuid) FROM cfdi").value_or(0), FILES);
    const StoreView store = view_store();
    EXPECT_TRUE(store.temps.isEmpty()) << store.temps.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(store.finals.size(), static_cast<std::size_t>(FILES));
    expect_rows_match_their_files(watcher);
}

}  // namespace
}  // namespace quillan
