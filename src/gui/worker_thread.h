#pragma once
// Every background thread of the window starts here. Nothing else in the program creates a QThread for
// GUI work: run_task, the dedicated workers (the SAT cycle, the import runs, later ones alike) and the
// pages' listing threads all come through Workers, so one shutdown rule covers them all.
//
// Threads: call every member from the GUI thread (the thread Workers lives on). The work itself runs on
// its own thread and must not touch widgets or the window's unit of work; it reports back through queued
// signals or queued calls to objects living on the GUI thread.
//
// How work stops: Workers::stop (the window's shutdown and destructor) asks every running thread to stop
// (QThread::requestInterruption, then quit for threads with an event loop) and waits for them together,
// at most the bound it is given. Long work checks QThread::currentThread()->isInterruptionRequested()
// between items. A thread that does not end in time is left running, detached, and named in an ERROR line
// of the process log; the program then ends without waiting for it (unfinished_worker_threads()).
//
// Usage:
//     // A dedicated worker: a QObject without parent and its blocking run() slot.
//     auto* worker = new ingest::ImportWorker(files, rfc);
//     connect(worker, &ingest::ImportWorker::finished, this, &Page::done);   // queued to the GUI thread
//     QThread* thread = shell.workers().start(worker, &ingest::ImportWorker::run, QStringLiteral("import"));
//
//     // A page's listing that a newer one supersedes: see ListingThread below.
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThread;

namespace quillan {

class UnitOfWork;
struct ListingThreadMailbox;

class Workers : public QObject {
    Q_OBJECT
public:
    // How long the window's shutdown waits for its threads in all.
    static constexpr std::chrono::milliseconds SHUTDOWN_WAIT{5000};

    explicit Workers(QObject* parent = nullptr);
    // Stops what still runs, waiting at most shutdown_wait().
    ~Workers() override;

    // The bound of stop() without an argument (SHUTDOWN_WAIT unless set; tests shorten it).
    void set_shutdown_wait(std::chrono::milliseconds bound) { shutdown_wait_ = bound; }
    [[nodiscard]] std::chrono::milliseconds shutdown_wait() const { return shutdown_wait_; }

    // Moves `worker` (a QObject without parent, made on this thread) to a new thread named `name`, calls
    // run() there and ends the thread when run() returns. The worker is deleted on its own thread after
    // that, the QThread on this thread. Returns the thread (valid until it has finished).
    template <class W>
    QThread* start(W* worker, void (W::*run)(), const QString& name) {
        return start_impl(
            worker, [worker, run] { (worker->*run)(); }, name);
    }

    // A thread with an event loop of its own and `context` (a QObject without parent) moved to it; work
    // is queued to it with QMetaObject::invokeMethod(context, ...). It runs until stop() or
    // stop_thread(); `context` is then deleted on that thread.
    QThread* start_loop(QObject* context, const QString& name);

    // Asks one thread to stop and waits for it at most `bound`; true when it has ended.
    static bool stop_thread(QThread* thread, std::chrono::milliseconds bound);

    // Asks every running thread to stop and returns at once.
    void ask_all_to_stop();

    // Asks every running thread to stop, waits for all at most `bound` in all; true when every one ended.
    // A thread still running afterwards is logged and left to end on its own.
    bool stop(std::chrono::milliseconds bound);
    bool stop() { return stop(shutdown_wait_); }

    // Threads started here that have not finished yet.
    [[nodiscard]] int running() const;

private:
    QThread* start_impl(QObject* worker, std::function<void()> run, const QString& name);
    std::vector<QPointer<QThread>> threads_;
    std::chrono::milliseconds shutdown_wait_ = SHUTDOWN_WAIT;
};

// Threads of every Workers that a stop left running; the program ends without waiting for them.
[[nodiscard]] int unfinished_worker_threads();

// A page's listing thread: one long-lived thread with a unit of work of its own that runs the newest of the
// page's listing requests. A request supersedes every earlier one: one that has not started is skipped, and
// the result of one that was running is dropped. Results arrive on the GUI thread.
//
//     listing_ = new ListingThread(shell.workers(), QStringLiteral("cfdi_listing"), this);
//     listing_->run<pages::CfdiListing>(
//         [filter](UnitOfWork& db) { return pages::list_cfdi(db, filter); },                 // listing
//         thread [this](pages::CfdiListing listing) { fill_table(listing); },                       // GUI
//         thread [this](const QString& kind, const QString& message) { show_error(kind, message); });
//
// The unit of work opens at config::db_path() on first use, is rolled back after each request (no read
// transaction stays open between listings) and reopened after a failure. Destroying the ListingThread (it
// is usually a child of its page) drops every pending result and stops the thread within a bounded wait.
class ListingThread : public QObject {
    Q_OBJECT
public:
    using Failed = std::function<void(const QString& kind, const QString& message)>;

    ListingThread(Workers& workers, const QString& name, QObject* parent);
    ~ListingThread() override;

    template <class R>
    void run(std::function<R(UnitOfWork&)> work, std::function<void(R)> done, Failed failed) {
        auto result = std::make_shared<std::optional<R>>();
        post([work = std::move(work), result](UnitOfWork& db) { result->emplace(work(db)); },
             [done = std::move(done), result] { done(std::move(**result)); }, std::move(failed));
    }

    // Drops the result of every request made so far (e.g. when the page shows a listing read otherwise).
    void supersede();
    // True while the newest request has been neither delivered nor superseded.
    [[nodiscard]] bool pending() const { return delivered_ != generation_; }

private:
    void post(std::function<void(UnitOfWork&)> work, std::function<void()> done, Failed failed);

    struct Shared {
        std::atomic<std::uint64_t> latest{0};
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<ListingThreadMailbox> mailbox_;
    QObject* context_ = nullptr;  // lives on the thread, owns its unit of work
    QPointer<QThread> thread_;
    std::uint64_t generation_ = 0;
    std::uint64_t delivered_ = 0;
};

}  // namespace quillan
