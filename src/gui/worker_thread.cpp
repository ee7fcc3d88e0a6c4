#include "gui/worker_thread.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>
#include <mutex>

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"

namespace quillan {

namespace {

std::atomic<int> g_unfinished{0};

void log_quietly(const QString& message) {
    try {
        log_event(QStringLiteral("UI"), message, QStringLiteral("ERROR"));
    } catch (...) {
    }
}

void ask_to_stop(QThread* thread) {
    thread->requestInterruption();
    thread->quit();  // threads with an event loop; a run() thread ends when run() returns
}

}  // namespace

int unfinished_worker_threads() { return g_unfinished.load(); }

Workers::Workers(QObject* parent) : QObject(parent) {}

Workers::~Workers() { (void)stop(); }

QThread* Workers::start_impl(QObject* worker, std::function<void()> run, const QString& name) {
    // No parent: a thread that a shutdown leaves running must not be destroyed with the window.
    auto* thread = new QThread;
    thread->setObjectName(name);
    worker->moveToThread(thread);
    if (run) {
        // `started` is emitted on the new thread and the worker lives there: run() is called directly,
        // before the thread's event loop starts, and the quit makes that loop return at once.
        connect(thread, &QThread::started, worker, [run = std::move(run), name] {
            try {
                run();
            } catch (const std::exception& e) {
                log_quietly(
                    QStringLiteral("Trabajo en segundo plano %1: %2: %3").arg(name, error_kind(e), error_message(e)));
            } catch (...) {
                log_quietly(QStringLiteral("Trabajo en segundo plano %1: error desconocido").arg(name));
            }
            QThread::currentThread()->quit();
        });
    }
    // The finishing thread deletes its worker itself (deferred deletes are processed as it ends).
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    std::erase_if(threads_, [](const QPointer<QThread>& t) { return t.isNull() || t->isFinished(); });
    threads_.emplace_back(thread);
    thread->start();
    return thread;
}

QThread* Workers::start_loop(QObject* context, const QString& name) { return start_impl(context, {}, name); }

bool Workers::stop_thread(QThread* thread, std::chrono::milliseconds bound) {
    if (thread == nullptr || thread->isFinished()) return true;
    ask_to_stop(thread);
    return thread->wait(QDeadlineTimer(bound.count()));
}

void Workers::ask_all_to_stop() {
    for (const QPointer<QThread>& thread : threads_) {
        if (thread && !thread->isFinished()) ask_to_stop(thread);
    }
}

bool Workers::stop(std::chrono::milliseconds bound) {
    std::vector<QThread*> live;
    for (const QPointer<QThread>& thread : threads_) {
        if (thread && !thread->isFinished()) live.push_back(thread);
    }
    threads_.clear();
    for (QThread* thread : live) ask_to_stop(thread);
    const QDeadlineTimer deadline(bound.count());
    QStringList left;
    for (QThread* thread : live) {
        if (thread->wait(deadline)) continue;
        // Still working (e.g. inside a long network read): it goes on alone and ends with the process.
        // Its finished signal still deletes its worker on that thread.
        g_unfinished.fetch_add(1);
        connect(
            thread, &QThread::finished, thread, [] { g_unfinished.fetch_sub(1); }, Qt::DirectConnection);
        if (thread->isFinished()) g_unfinished.fetch_sub(1);  // ended between the wait and the connect
        left << (thread->objectName().isEmpty() ? QStringLiteral("sin nombre") : thread->objectName());
    }
    if (left.isEmpty()) return true;
    log_quietly(QStringLiteral("Al cerrar, %1 trabajo(s) en segundo plano no terminaron en %2 s y se abandonan: %3")
                    .arg(left.size())
                    .arg(bound.count() / 1000.0)
                    .arg(left.join(QStringLiteral(", "))));
    return false;
}

int Workers::running() const {
    int n = 0;
    for (const QPointer<QThread>& thread : threads_) {
        if (thread && !thread->isFinished()) ++n;
    }
    return n;
}

// ---- ListingThread ----

namespace {

// Lives on the listing thread and owns that thread's unit of work: opened there on first use and closed
// there when the thread ends (the finishing thread deletes the object).
class ListingContext : public QObject {
public:
    UnitOfWork& db(const QString& path) {
        if (!db_ || path_ != path) {
            db_.reset();
            db_.emplace(path);
            path_ = path;
        }
        return *db_;
    }
    // After a failure the connection is opened afresh next time.
    void drop() noexcept {
        try {
            db_.reset();
        } catch (...) {
        }
    }

private:
    QString path_;
    std::optional<UnitOfWork> db_;
};

}  // namespace

// What the listing thread may post results to: the ListingThread while it exists, nothing afterwards.
struct ListingThreadMailbox {
    std::mutex mutex;
    QObject* receiver = nullptr;
};

ListingThread::ListingThread(Workers& workers, const QString& name, QObject* parent) : QObject(parent) {
    auto* context = new ListingContext;
    context_ = context;
    thread_ = workers.start_loop(context, name);
    mailbox_ = std::make_shared<ListingThreadMailbox>();
    mailbox_->receiver = this;
}

ListingThread::~ListingThread() {
    shared_->latest.store(0);  // no request is current: a listing still running skips its result
    {
        const std::lock_guard lock(mailbox_->mutex);
        mailbox_->receiver = nullptr;
    }
    if (thread_ && !Workers::stop_thread(thread_, Workers::SHUTDOWN_WAIT)) {
        log_quietly(QStringLiteral("La consulta en segundo plano %1 no terminó a tiempo; se abandona.")
                        .arg(thread_->objectName()));
    }
}

void ListingThread::supersede() {
    const std::uint64_t generation = ++generation_;
    shared_->latest.store(generation);
    delivered_ = generation;
}

void ListingThread::post(std::function<void(UnitOfWork&)> work, std::function<void()> done, Failed failed) {
    const std::uint64_t generation = ++generation_;
    shared_->latest.store(generation);
    auto* context = static_cast<ListingContext*>(context_);
    auto deliver = [this, generation, done = std::move(done), failed = std::move(failed)](bool ok, const QString& kind,
                                                                                          const QString& message) {
        if (generation != generation_) return;  // superseded meanwhile
        delivered_ = generation;
        try {
            if (ok) {
                done();
            } else {
                failed(kind, message);
            }
        } catch (const std::exception& e) {
            log_quietly(QStringLiteral("Error mostrando una consulta: %1: %2").arg(error_kind(e), error_message(e)));
        } catch (...) {
            log_quietly(QStringLiteral("Error mostrando una consulta: error desconocido"));
        }
    };
    QMetaObject::invokeMethod(
        context,
        [shared = shared_, mailbox = mailbox_, context, generation, path = config::db_path(), work = std::move(work),
         deliver = std::move(deliver)]() mutable {
            if (shared->latest.load() != generation) return;  // a newer request is already queued
            bool ok = false;
            QString kind;
            QString message;
            try {
                UnitOfWork& db = context->db(path);
                try {
                    work(db);
                    db.rollback();
                    ok = true;
                } catch (...) {
                    context->drop();
                    throw;
                }
            } catch (const std::exception& e) {
                kind = error_kind(e);
                message = error_message(e);
            } catch (...) {
                kind = QStringLiteral("Error");
                message = QStringLiteral("error desconocido");
            }
            const std::lock_guard lock(mailbox->mutex);
            if (mailbox->receiver == nullptr || shared->latest.load() != generation) return;
            QMetaObject::invokeMethod(
                mailbox->receiver, [deliver = std::move(deliver), ok, kind, message] { deliver(ok, kind, message); },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

}  // namespace quillan
