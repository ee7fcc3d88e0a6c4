// The connection's WAL handling: commits written in one piece must be visible and intact for every other
// connection at once, and a long run of commits with the background checkpoint must keep the WAL short.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <random>

#include "core/config.h"
#include "core/db.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

class WalTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::ensure_folders();
        UnitOfWork db;
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT NOT NULL, body BLOB NOT NULL)");
        db.exec("CREATE INDEX ix_t_k ON t (k)");
        db.commit();
    }

    static std::int64_t count(UnitOfWork& db) { return db.scalar_int("SELECT COUNT(*) FROM t").value_or(-1); }
    static QString integrity(UnitOfWork& db) { return db.scalar_text("PRAGMA integrity_check").value_or(QString()); }

    // The two salts of the WAL header: SQLite draws new ones each time it starts the WAL again.
    static QByteArray wal_salts() {
        QFile wal(config::db_path() + QStringLiteral("-wal"));
        if (!wal.open(QIODevice::ReadOnly)) return {};
        return wal.read(24).mid(16, 8);
    }

    test::TempEnv env;
};

// Small commits, one larger than what is gathered in memory and one that spills pages before its commit:
// a second connection sees each at once, byte for byte, and the file stays sound.
TEST_F(WalTest, EveryCommitIsVisibleWholeToAnotherConnection) {
    UnitOfWork writer;
    UnitOfWork reader;
    sqlite3_exec(writer.connection().getHandle(), "PRAGMA cache_size=50", nullptr, nullptr, nullptr);
    const std::vector<int> sizes = {10, 4000, 3 * 1024 * 1024, 100, 70000, 1, 5 * 1024 * 1024};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const QByteArray body(sizes[i], static_cast<char>('a' + i));
        writer.exec("INSERT INTO t (k, body) VALUES (?, ?)", {QString::number(i), body});
        writer.commit();
        auto read = reader.query("SELECT body FROM t WHERE k = ?", {QString::number(i)});
        ASSERT_TRUE(read->executeStep()) << i;
        const auto column = read->getColumn(0);
        EXPECT_EQ(QByteArray(static_cast<const char*>(column.getBlob()), column.getBytes()), body) << i;
    }
    EXPECT_EQ(count(reader), static_cast<std::int64_t>(sizes.size()));
    EXPECT_EQ(integrity(reader), QStringLiteral("ok"));

    // A rolled-back transaction leaves nothing behind for either connection.
    writer.exec("INSERT INTO t (k, body) VALUES ('x', zeroblob(200000))");
    writer.rollback();
    EXPECT_EQ(count(reader), static_cast<std::int64_t>(sizes.size()));
    EXPECT_EQ(count(writer), static_cast<std::int64_t>(sizes.size()));
}

// What a crash right after a commit would leave: the database and WAL files as they are at that moment,
// opened afresh elsewhere (so SQLite rebuilds its index from the WAL and checks every frame). A large
// transaction that spills pages and changes them again makes SQLite rewrite frame headers after its last
// frame; those must be in the file before the commit returns, or the copy loses the whole transaction.
TEST_F(WalTest, CommittedTransactionIsInTheFilesWhenCommitReturns) {
    UnitOfWork writer;
    sqlite3_exec(writer.connection().getHandle(), "PRAGMA cache_size=10", nullptr, nullptr, nullptr);
    auto rows_in_copy = [&](const QString& name) {
        const QString copy = env.path(name + QStringLiteral("/db.sqlite3"));
        QDir().mkpath(QFileInfo(copy).absolutePath());
        EXPECT_TRUE(QFile::copy(config::db_path(), copy));
        EXPECT_TRUE(QFile::copy(config::db_path() + QStringLiteral("-wal"), copy + QStringLiteral("-wal")));
        UnitOfWork reopened(copy);
        EXPECT_EQ(integrity(reopened), QStringLiteral("ok"));
        return reopened.scalar_int("SELECT COUNT(*) FROM t WHERE length(body) = 2500").value_or(-1);
    };
    const QByteArray body(3000, 'c');
    for (int i = 0; i < 300; ++i) writer.exec("INSERT INTO t (k, body) VALUES (?, ?)", {QString::number(i), body});
    writer.exec("UPDATE t SET body = zeroblob(2500)");
    writer.commit();
    EXPECT_EQ(rows_in_copy(QStringLiteral("grande")), 300);
    writer.exec("INSERT INTO t (k, body) VALUES ('pequeño', zeroblob(2500))");  // and a small one after it
    writer.commit();
    EXPECT_EQ(rows_in_copy(QStringLiteral("pequeña")), 301);
}

// The same after every commit of a long random mix (small and large transactions, pages changed twice,
// deletions, rollbacks, a small page cache that spills): the files as they are then hold exactly what the
// live connection sees.
TEST_F(WalTest, FilesMatchTheDatabaseAfterEveryCommitOfARandomMix) {
    UnitOfWork writer;
    sqlite3_exec(writer.connection().getHandle(), "PRAGMA cache_size=20", nullptr, nullptr, nullptr);
    std::mt19937 random(20261221);
    auto digest = [](UnitOfWork& db) {
        return db
            .scalar_text(
                "SELECT COUNT(*) || ':' || total(length(body)) || ':' || "
                "coalesce(sum(unicode(substr(body, 1 + length(body) / 2, 1))), 0) || ':' || "
                "coalesce(max(id), 0) FROM t")
            .value_or(QString());
    };
    for (int round = 0; round < 40; ++round) {
        const int kind = static_cast<int>(random() % 4);
        const int rows = kind == 0 ? 1 : static_cast<int>(random() % 400);
        for (int i = 0; i < rows; ++i) {
            const QByteArray body(static_cast<int>(random() % 6000), static_cast<char>('a' + random() % 26));
            writer.exec("INSERT INTO t (k, body) VALUES (hex(randomblob(6)), ?)", {body});
        }
        if (kind == 2) writer.exec("UPDATE t SET body = body || 'x' WHERE id % 3 = ?", {static_cast<int>(round % 3)});
        if (kind == 3) writer.exec("DELETE FROM t WHERE id % 7 = ?", {static_cast<int>(round % 7)});
        if (round % 9 == 4) {
            writer.rollback();
            continue;
        }
        writer.commit();

        const QString copy = env.path(QStringLiteral("copia%1/db.sqlite3").arg(round));
        QDir().mkpath(QFileInfo(copy).absolutePath());
        ASSERT_TRUE(QFile::copy(config::db_path(), copy));
        ASSERT_TRUE(QFile::copy(config::db_path() + QStringLiteral("-wal"), copy + QStringLiteral("-wal")));
        UnitOfWork reopened(copy);
        ASSERT_EQ(digest(reopened), digest(writer)) << "round " << round;
    }
    EXPECT_EQ(integrity(writer), QStringLiteral("ok"));
}

// Left to itself the WAL of a run of small commits would only be restarted when the writer's own limit
// (16,384 frames) is passed; with the background checkpoint it starts again after about 4,096 frames.
TEST_F(WalTest, BackgroundCheckpointKeepsTheWalShort) {
    UnitOfWork writer;
    UnitOfWork reader;
    int commits = 0;
    {
        const BackgroundCheckpoint checkpoints(writer);
        writer.exec("INSERT INTO t (k, body) VALUES ('first', x'00')");
        writer.commit();
        const QByteArray first_salts = wal_salts();
        ASSERT_EQ(first_salts.size(), 8);
        // Each commit changes two or three pages (the table, its index at a random place).
        const QByteArray body(3000, 'b');
        while (wal_salts() == first_salts && commits < 12000) {
            writer.exec("INSERT INTO t (k, body) VALUES (hex(randomblob(8)), ?)", {body});
            writer.commit();
            ++commits;
        }
        EXPECT_LT(commits, 12000) << "the WAL was never restarted";
        for (int i = 0; i < 50; ++i) {  // commits go on normally after the restart
            writer.exec("INSERT INTO t (k, body) VALUES (hex(randomblob(8)), ?)", {body});
            writer.commit();
        }
    }
    // After it is gone the writer checkpoints by itself again, and nothing was lost on the way.
    writer.exec("INSERT INTO t (k, body) VALUES ('last', x'00')");
    writer.commit();
    EXPECT_EQ(count(reader), commits + 52);
    EXPECT_EQ(integrity(reader), QStringLiteral("ok"));
}

// A long import writes many times the WAL's limit: the file on disk stays bounded all along instead of
// growing with the import. The checkpoint thread normally starts the WAL again at 16 MiB (the test above);
// when it cannot keep up (a loaded machine) the writer checkpoints by itself from 64 MiB, and that is the
// bound that holds whatever the thread manages, so the run writes well past it.
TEST_F(WalTest, TheWalFileStaysBoundedThroughALongRunOfCommits) {
    UnitOfWork writer;
    const QString wal_path = config::db_path() + QStringLiteral("-wal");
    qint64 largest = 0;
    qint64 written = 0;
    {
        const BackgroundCheckpoint checkpoints(writer);
        const QByteArray body(3000, 'b');
        for (int i = 0; i < 40000; ++i) {
            writer.exec("INSERT INTO t (k, body) VALUES (hex(randomblob(8)), ?)", {body});
            writer.commit();
            written += body.size();
            largest = std::max(largest, QFileInfo(wal_path).size());
        }
    }
    constexpr qint64 MiB = 1024 * 1024;
    ASSERT_GT(written, 112 * MiB);  // the run wrote well past the writer's own limit
    EXPECT_LE(largest, 72 * MiB);
    EXPECT_EQ(integrity(writer), QStringLiteral("ok"));
}

}  // namespace
}  // namespace quillan
