// A restore ended on the spot at each of its steps (the process exits at once, as a crash or a power cut
// would end it), then a start: the data folder is byte for byte either what it was or what the backup
// holds, never a mix, and the marker is gone only once the restore is settled.
#include <gtest/gtest.h>

#include <QProcess>
#include <nlohmann/json.hpp>

#include "restore_fixture.h"

namespace quillan::backup {
namespace {

using test_support::copy_tree;
using test_support::NOT_COMPARED;
using test_support::tree;

struct ChildRun {
    int code = -1;
    nlohmann::json out;
};

// One start reduced to its restore step, ended at step `kill_at` (0: never).
ChildRun start(int kill_at) {
    QProcess p;
    p.start(test::built_program(QStringLiteral("restore_fault_child")), {QString::number(kill_at)});
    EXPECT_TRUE(p.waitForStarted(30000));
    EXPECT_TRUE(p.waitForFinished(120000));
    ChildRun r{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, nullptr};
    const QByteArray out = p.readAllStandardOutput();
    if (r.code == 0) r.out = nlohmann::json::parse(out.toStdString());
    return r;
}

bool journal_left() {
    return QFileInfo::exists(QDir(config::base_dir()).filePath(QStringLiteral("restauracion_en_curso.json")));
}

class RestoreFaultTest : public test_support::ScheduledRestore {
protected:
    void SetUp() override {
        ScheduledRestore::SetUp();
        pristine = env.path(QStringLiteral("pristine"));
        copy_tree(config::base_dir(), pristine);
        // The finished restore, for reference.
        const ChildRun full = start(0);
        ASSERT_EQ(full.code, 0);
        ASSERT_TRUE(full.out["result"]["ok"].get<bool>()) << full.out.dump();
        steps = full.out["steps"];
        restored = data_now();
        ASSERT_NE(restored, original);
    }

    void reset() { copy_tree(pristine, config::base_dir()); }

    // After a start that ran to its end: settled, one way or the other, with nothing left behind.
    void expect_settled(const ChildRun& next, bool must_be_finished) {
        ASSERT_EQ(next.code, 0);
        const auto now = data_now();
        const bool finished = now == restored;
        EXPECT_TRUE(finished || now == original) << "the data folder is a mix";
        if (must_be_finished) {
            EXPECT_TRUE(finished);
        }
        if (next.out["result"].is_object()) {
            EXPECT_EQ(next.out["result"]["ok"].get<bool>(), finished) << next.out.dump();
            if (!finished) {
                EXPECT_EQ(next.out["result"]["message"],
                          "No se pudo restaurar el respaldo. Sus datos no se modificaron.\n\nLa restauración se "
                          "interrumpió antes de terminar (el programa se cerró o el equipo se apagó).");
            }
        }
        EXPECT_FALSE(QFileInfo::exists(config::restore_pending_file()));
        EXPECT_FALSE(journal_left());
        EXPECT_TRUE(QDir(config::base_dir()).entryList({QStringLiteral("_restaurando_*")}, QDir::Dirs).isEmpty());
        EXPECT_TRUE(QFileInfo::exists(backup));
        if (!finished) {
            EXPECT_TRUE(
                QDir(config::backup_dir()).entryList({QStringLiteral("antes_de_restaurar_*")}, QDir::Dirs).isEmpty());
        }
    }

    QString pristine;
    int steps = 0;
    std::map<QString, QByteArray> restored;
};

TEST_F(RestoreFaultTest, KilledAtEachStepIsSettledAtTheNextStart) {
    ASSERT_GE(steps, 20);  // every move has two steps
    for (int k = 1; k <= steps; ++k) {
        SCOPED_TRACE(k);
        reset();
        const ChildRun killed = start(k);
        ASSERT_EQ(killed.code, 77) << "the restore did not reach step " << k;
        // Not settled yet: the marker stays until the next start settles the restore (only the very last
        // step comes after its removal).
        if (!QFileInfo::exists(config::restore_pending_file())) {
            EXPECT_EQ(data_now(), restored);
        }
        EXPECT_TRUE(QFileInfo::exists(config::restore_pending_file()) || k == steps);
        // Every step up to the last move is undone; from "confirmado" on the restore is finished.
        expect_settled(start(0), k >= steps - 1);
    }
}

// The start that undoes an interrupted restore is itself ended at each of its undo steps; the start after
// it must still put everything back, and never move back an item it had already returned.
TEST_F(RestoreFaultTest, KilledWhileUndoingIsSettledAtTheNextStart) {
    const int last_move = steps - 2;  // the step before "confirmado" is the last "movido"
    reset();
    ASSERT_EQ(start(last_move).code, 77);
    const QString interrupted = env.path(QStringLiteral("interrumpida"));
    copy_tree(config::base_dir(), interrupted);
    for (int k = 1;; ++k) {
        SCOPED_TRACE(k);
        copy_tree(interrupted, config::base_dir());
        const ChildRun undoing = start(k);
        if (undoing.code == 0) {
            ASSERT_GT(k, 5);
            break;  // the undo has fewer steps than k
        }
        ASSERT_EQ(undoing.code, 77);
        EXPECT_TRUE(QFileInfo::exists(config::restore_pending_file()) || journal_left());
        const ChildRun next = start(0);
        expect_settled(next, false);
        EXPECT_EQ(data_now(), original);
    }
}

}  // namespace
}  // namespace quillan::backup
