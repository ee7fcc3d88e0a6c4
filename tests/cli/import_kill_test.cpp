// `quillan import` killed with SIGKILL at random moments of a large run: the archive stays whole (every row
// has its file, the database passes its integrity check) and importing the same files again completes the
// set, without duplicates, adopting the files that a batch killed before its commit had already copied.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QThread>
#include <random>

#include "core/config.h"
#include "core/db.h"
#include "support/cfdi_generator.h"
#include "support/cli_run.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

const QString OWNER = QStringLiteral("EKU9003173C9");
constexpr int FILES = 5000;

QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every visible file below the store (temporary files of a writer have a leading dot).
QSet<QString> store_files() {
    QSet<QString> out;
    QDirIterator it(config::xml_dir(), {QStringLiteral("*")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) out.insert(QFileInfo(it.next()).absoluteFilePath());
    return out;
}

struct ArchiveState {
    int rows = 0;
    QSet<QString> paths;  // of the rows
};

// Checks what must hold after any kill and returns the rows' paths.
ArchiveState check_archive(const QString& sources) {
    ArchiveState state;
    UnitOfWork db;
    EXPECT_EQ(db.scalar_text("PRAGMA integrity_check").value_or(QString()), QStringLiteral("ok"));
    auto q = db.query("SELECT uuid, xml_path FROM cfdi ORDER BY id");
    while (q->executeStep()) {
        ++state.rows;
        const QString uuid = col_text(*q, 0);
        const QString path = QFileInfo(col_text(*q, 1)).absoluteFilePath();
        state.paths.insert(path);
        // The row's file is whole: the very bytes of its source.
        const QByteArray stored = contents(path);
        EXPECT_FALSE(stored.isEmpty()) << path.toStdString();
        EXPECT_EQ(stored, contents(QDir(sources).filePath(uuid + QStringLiteral(".xml")))) << path.toStdString();
    }
    EXPECT_EQ(db.scalar_int("SELECT COUNT(DISTINCT uuid) FROM cfdi").value_or(-1), state.rows);
    return state;
}

TEST(ImportKill, KilledRunsLeaveAWholeArchiveAndTheReimportCompletesIt) {
    test::TempEnv env;
    env.prepare_data_folder();
    {
        UnitOfWork db;  // a kill during the first start-up is not what this is about
        init_db(db);
    }
    const QString sources = env.path(QStringLiteral("fuente"));
    const std::vector<QString> files = test::CfdiGenerator(2701, OWNER).write_files(sources, FILES);
    QStringList args{QStringLiteral("import"), QStringLiteral("--rfc"), OWNER};
    for (const QString& f : files) args << f;

    std::mt19937 random(27);
    int rows_before = 0;
    int killed_mid_run = 0;
    for (int round = 0; round < 4; ++round) {
        // A random point of what is left to import, reached by watching the committed rows, and then a random
        // moment after it (inside a batch, between them, during a commit).
        const int target = rows_before + std::uniform_int_distribution<int>(0, (FILES - rows_before) * 3 / 4)(random);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(test::built_program(QStringLiteral("quillan")), args);
        ASSERT_TRUE(child.waitForStarted(30000));
        {
            UnitOfWork watcher;
            // waitForFinished, not state(): without an event loop the state would never leave Running.
            while (watcher.scalar_int("SELECT COUNT(*) FROM cfdi").value_or(0) < target && !child.waitForFinished(1)) {
            }
        }
        QThread::usleep(std::uniform_int_distribution<unsigned>(0, 30000)(random));
        if (!child.waitForFinished(0)) ++killed_mid_run;
        child.kill();  // SIGKILL
        ASSERT_TRUE(child.waitForFinished(30000));
        const ArchiveState state = check_archive(sources);
        EXPECT_GE(state.rows, rows_before) << "round " << round;
        rows_before = state.rows;
        // A file without a row can only be one copied by a batch a kill cut short (at most 256 files each).
        const QSet<QString> unclaimed = store_files() - state.paths;
        EXPECT_LE(unclaimed.size(), 256 * (round + 1)) << "round " << round;
    }
    ASSERT_GE(killed_mid_run, 3) << "the runs ended before their kill: nothing was tested";

    const test::CliRun again = test::run_quillan(args);
    ASSERT_EQ(again.code, 0) << again.err_text().toStdString();
    EXPECT_EQ(again.json()["new"], FILES - rows_before);
    EXPECT_EQ(again.json()["duplicates"], rows_before);
    EXPECT_EQ(again.json()["errors"], 0);
    const ArchiveState state = check_archive(sources);
    EXPECT_EQ(state.rows, FILES);
    // The copies of the cut batches were adopted: every file in the store is a row's.
    EXPECT_EQ(store_files(), state.paths);
}

}  // namespace
}  // namespace quillan
