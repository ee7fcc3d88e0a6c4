#include <QPointer>
#include <QThread>
#include <atomic>

#include "core/errors.h"
#include "gui/worker_thread.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

using namespace std::chrono_literals;

// A dedicated worker that ignores requests to stop until the test lets it go (a long network read).
class Stuck : public QObject {
public:
    explicit Stuck(std::atomic<bool>& release) : release_(release) {}
    void run() {
        while (!release_) QThread::msleep(1);
    }

private:
    std::atomic<bool>& release_;
};

class WorkerThreads : public ShellTest {};

TEST_F(WorkerThreads, TheWindowDoesNotWaitWithoutLimitForWorkThatDoesNotStop) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    auto w = make_main(id);
    w->workers().set_shutdown_wait(100ms);
    std::atomic<bool> release{false};
    // A task and a dedicated worker, both deaf to the shutdown's request.
    bool continued = false;
    TaskOptions options;
    options.on_done = [&](const QVariant&) { continued = true; };
    w->run_task(
        QStringLiteral("Enviando solicitudes al SAT"),
        [&release](UnitOfWork&) -> QVariant {
            while (!release) QThread::msleep(1);
            return 1;
        },
        options);
    QPointer<QThread> dedicated = w->workers().start(new Stuck(release), &Stuck::run, QStringLiteral("atorado"));
    ASSERT_EQ(w->workers().running(), 2);

    w.reset();  // returns after the bound, the two threads still running
    EXPECT_EQ(unfinished_worker_threads(), 2);
    EXPECT_TRUE(dedicated && dedicated->isRunning());

    // Let go, they end on their own; the task's result has nobody left to report to.
    release = true;
    ASSERT_TRUE(wait_until([] { return unfinished_worker_threads() == 0; }));
    ASSERT_TRUE(wait_until([&] { return dedicated.isNull(); }));
    EXPECT_FALSE(continued);
}

TEST_F(WorkerThreads, StopAsksEveryThreadAndReportsWhetherAllEnded) {
    Workers workers;
    std::atomic<bool> release{false};
    QPointer<QThread> stuck = workers.start(new Stuck(release), &Stuck::run, QStringLiteral("atorado"));
    auto* loop_context = new QObject;
    QPointer<QThread> loop = workers.start_loop(loop_context, QStringLiteral("con ciclo"));
    EXPECT_EQ(workers.running(), 2);
    EXPECT_FALSE(workers.stop(50ms));
    EXPECT_TRUE(stuck->isInterruptionRequested());
    EXPECT_TRUE(loop->isFinished());  // an event loop thread ends on the request
    release = true;
    ASSERT_TRUE(wait_until([&] { return stuck.isNull() && loop.isNull(); }));
    EXPECT_EQ(unfinished_worker_threads(), 0);
    EXPECT_TRUE(workers.stop(50ms));  // nothing left
}

TEST_F(WorkerThreads, AListingDeliversOnlyTheNewestRequest) {
    Workers workers;
    QObject owner;
    auto* listing = new ListingThread(workers, QStringLiteral("listado"), &owner);
    std::atomic<bool> release{false};
    std::vector<int> delivered;
    std::vector<QString> failures;
    const auto failed = [&](const QString& kind, const QString& message) {
        failures.push_back(kind + QStringLiteral(": ") + message);
    };
    // The first blocks the thread, the second is skipped before it starts, the third is shown.
    listing->run<int>(
        [&release](UnitOfWork&) {
            while (!release) QThread::msleep(1);
            return 1;
        },
        [&](int v) { delivered.push_back(v); }, failed);
    listing->run<int>([](UnitOfWork&) -> int { throw std::runtime_error("no debió correr"); },
                      [&](int v) { delivered.push_back(v); }, failed);
    listing->run<int>([](UnitOfWork& db) { return static_cast<int>(db.scalar_int("SELECT 3").value_or(0)); },
                      [&](int v) { delivered.push_back(v); }, failed);
    EXPECT_TRUE(listing->pending());
    release = true;
    ASSERT_TRUE(wait_until([&] { return !listing->pending(); }));
    EXPECT_EQ(delivered, std::vector<int>{3});
    EXPECT_TRUE(failures.empty());

    // A failure arrives as kind and text; a superseded one not at all.
    listing->run<int>([](UnitOfWork&) -> int { throw DatabaseError(QStringLiteral("disco lleno")); },
                      [&](int v) { delivered.push_back(v); }, failed);
    ASSERT_TRUE(wait_until([&] { return !listing->pending(); }));
    EXPECT_EQ(failures, std::vector<QString>{QStringLiteral("DatabaseError: disco lleno")});
    listing->run<int>([](UnitOfWork&) { return 5; }, [&](int v) { delivered.push_back(v); }, failed);
    listing->supersede();
    EXPECT_FALSE(listing->pending());
    EXPECT_TRUE(workers.stop(5000ms));
    EXPECT_EQ(delivered, std::vector<int>{3});
}

}  // namespace
}  // namespace quillan::test
