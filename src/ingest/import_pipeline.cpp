#include "ingest/import_pipeline.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "core/errors.h"

namespace quillan::ingest {

namespace {

using SteadyClock = std::chrono::steady_clock;

int worker_count(const PipelineOptions& options, std::size_t files) {
    int n = options.workers;
    if (n <= 0) {
        const int cores = static_cast<int>(std::thread::hardware_concurrency());
        n = std::clamp(cores - 1, 1, 3);
    }
    return static_cast<int>(std::clamp<std::size_t>(files, 1, static_cast<std::size_t>(n)));
}

// What a worker hands the writer for one file.
struct Slot {
    bool ready = false;
    std::unique_ptr<PipelineItem> item;
    std::exception_ptr error;
};

// The files between the writer and the workers: a worker takes the next index only while it is less than
// `window` ahead of the file the writer stores next, and puts what it prepared in that index's slot.
class Window {
public:
    Window(std::size_t count, std::size_t window, const PrepareFn& prepare)
        : count_(count), refill_(std::max<std::size_t>(1, window / 4)), slots_(window), prepare_(prepare) {}

    void work() {
        while (true) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                if (!(stopping_ || next_ >= count_ || next_ < consumed_ + slots_.size())) {
                    ++idle_;
                    room_.wait(lock, [&] { return stopping_ || next_ >= count_ || next_ < consumed_ + slots_.size(); });
                    --idle_;
                }
                if (stopping_ || next_ >= count_) return;
                index = next_++;
            }
            Slot done;
            try {
                done.item = prepare_(index);
            } catch (...) {
                done.error = std::current_exception();
            }
            done.ready = true;
            std::unique_lock lock(mutex_);
            if (stopping_) return;  // the item goes here, on this thread (it removes what it wrote)
            slots_[index % slots_.size()] = std::move(done);
            if (index == consumed_) ready_.notify_one();
        }
    }

    // The next file's slot, or nothing when it is not ready by `until` (never when there is no deadline).
    std::optional<Slot> take(std::optional<SteadyClock::time_point> until) {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[consumed_ % slots_.size()];
        auto is_ready = [&] { return slot.ready; };
        if (until) {
            if (!ready_.wait_until(lock, *until, is_ready)) return std::nullopt;
        } else {
            ready_.wait(lock, is_ready);
        }
        Slot out = std::move(slot);
        slot = Slot{};
        ++consumed_;
        // Idle workers are woken once a quarter of the window is free, not at each free slot: each wake-up
        // costs the writer a system call, and a woken worker then prepares several files in a row.
        if (idle_ > 0 && next_ + refill_ <= consumed_ + slots_.size()) room_.notify_all();
        return out;
    }

    // Workers stop before their next file; what is prepared and not taken is dropped here.
    void stop() {
        std::vector<Slot> dropped;
        {
            std::unique_lock lock(mutex_);
            stopping_ = true;
            dropped = std::move(slots_);
            slots_.clear();
        }
        room_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable room_;   // workers wait here for the window to move
    std::condition_variable ready_;  // the writer waits here for its next file
    const std::size_t count_;
    const std::size_t refill_;  // free slots that wake the idle workers
    int idle_ = 0;              // workers waiting for room
    std::size_t next_ = 0;      // the next index a worker takes
    std::size_t consumed_ = 0;  // the next index the writer takes
    bool stopping_ = false;
    std::vector<Slot> slots_;
    const PrepareFn& prepare_;
};

// Stops and joins the workers however the writer leaves.
class Workers {
public:
    Workers(Window& window, int n) : window_(window) {
        threads_.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) threads_.emplace_back([this] { window_.work(); });
    }
    ~Workers() {
        window_.stop();
        for (std::thread& t : threads_) t.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

private:
    Window& window_;
    std::vector<std::thread> threads_;
};

void run_sql(UnitOfWork& db, const char* sql) { run_and_reset(db.cached(sql), db.connection().getHandle()); }

// A stored file waiting for its batch's commit.
struct Pending {
    std::size_t index = 0;
    FileOutcome outcome;
    std::unique_ptr<PipelineItem> item;  // kept for rolled_back() until the commit
};

FileOutcome failure(const std::exception& e) { return FileOutcome::failed(e); }

FileOutcome unknown_failure() {
    FileOutcome out(FileStatus::Failed, QString(), QStringLiteral("Error: error desconocido"));
    out.error = std::current_exception();
    return out;
}

// Names the copies that the writer's stores left to place(), on a thread of its own (started with the
// first of them), in the order given. They are handed over a few at a time: each hand-over may wake the
// thread, a system call on the writer.
class Placer {
public:
    Placer() = default;
    ~Placer() {
        {
            std::unique_lock lock(mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;

    void add(PipelineItem* item) {
        staged_.push_back(item);
        if (staged_.size() >= HANDOFF) hand_over();
    }

    // Waits until every item added so far is placed; false when a place() failed.
    bool wait() {
        hand_over();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return queue_.empty() && !busy_; });
        const bool ok = !failed_;
        failed_ = false;
        return ok;
    }

private:
    static constexpr std::size_t HANDOFF = 8;

    void hand_over() {
        if (staged_.empty()) return;
        bool wake = false;
        {
            std::unique_lock lock(mutex_);
            queue_.insert(queue_.end(), staged_.begin(), staged_.end());
            wake = idle_;
        }
        staged_.clear();
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        } else if (wake) {
            work_.notify_one();
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            idle_ = true;
            work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            idle_ = false;
            if (queue_.empty()) return;  // stopping, and nothing left
            std::vector<PipelineItem*> now;
            now.swap(queue_);
            busy_ = true;
            lock.unlock();
            bool failed = false;
            for (PipelineItem* item : now) {
                try {
                    item->place();
                } catch (...) {
                    failed = true;  // the batch is stored again, and the file's own store() then says why
                }
            }
            lock.lock();
            busy_ = false;
            if (failed) failed_ = true;
            if (queue_.empty()) done_.notify_all();
        }
    }

    std::vector<PipelineItem*> staged_;  // the writer's, not yet handed over
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::vector<PipelineItem*> queue_;
    bool idle_ = false;
    bool busy_ = false;
    bool failed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

class Writer {
public:
    Writer(UnitOfWork& db, const CommittedFn& committed, const PipelineOptions& options, Placer& placer)
        : db_(db), committed_(committed), options_(options), placer_(placer) {}
    ~Writer() { (void)placer_.wait(); }  // no copy is being named when the batch's items go
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    [[nodiscard]] bool batch_open() const { return batch_started_.has_value(); }
    [[nodiscard]] SteadyClock::time_point deadline() const { return *batch_started_ + options_.batch_time; }
    [[nodiscard]] bool batch_due() const {
        return batch_open() &&
               (static_cast<int>(batch_.size()) >= options_.batch_files || SteadyClock::now() >= deadline());
    }
    [[nodiscard]] bool disk_full() const { return disk_full_; }
    [[nodiscard]] bool ended() const { return disk_full_ || ended_; }
    [[nodiscard]] std::size_t reported() const { return reported_; }

    void store(std::size_t index, Slot slot) {
        open_batch();
        Pending pending{index, {}, std::move(slot.item)};
        if (slot.error) {
            pending.outcome = outcome_of(slot.error);
        } else if (!pending.item->writes()) {
            pending.outcome = stored(*pending.item);
        } else {
            run_sql(db_, "SAVEPOINT archivo");
            pending.outcome = stored(*pending.item);
            if (!db_.in_transaction()) {
                // SQLite gave up the whole transaction (a full disk or a disk error in the middle of a
                // statement): the files before this one in the batch are gone with it.
                lose_batch(pending.outcome);
                batch_started_.reset();
                report(pending);
                return;
            }
            if (pending.outcome.status == FileStatus::Added || pending.outcome.status == FileStatus::Duplicate) {
                run_sql(db_, "RELEASE archivo");
                if (pending.outcome.status == FileStatus::Added && pending.item->placement_pending()) {
                    placer_.add(pending.item.get());
                }
            } else {
                run_sql(db_, "ROLLBACK TO archivo");
                run_sql(db_, "RELEASE archivo");
            }
        }
        if (pending.outcome.disk_full) disk_full_ = true;
        if (pending.outcome.ends_run) ended_ = true;
        batch_.push_back(std::move(pending));
    }

    // Commits the open batch and reports its files.
    void commit() {
        if (!batch_open()) return;
        if (!placer_.wait()) store_again();
        if (!batch_open()) return;  // stored again, and lost or ended before any file
        batch_started_.reset();
        try {
            db_.commit();
        } catch (const std::exception& e) {
            try {
                db_.rollback();
            } catch (const std::exception&) {
            }
            lose_batch(failure(e));
            return;
        }
        // Out of the batch first: a caller's error while reporting must not take these files for rolled back.
        std::vector<Pending> committed = std::move(batch_);
        batch_.clear();
        for (Pending& p : committed) report(p);
    }

    // The transaction was rolled back under the batch (an error that ends the run): what its stored files
    // placed outside goes too, and nothing is reported.
    void abandon() noexcept {
        (void)placer_.wait();
        for (Pending& p : batch_) {
            if (p.outcome.status == FileStatus::Added && p.item) p.item->rolled_back();
        }
        batch_.clear();
        batch_started_.reset();
    }

private:
    void open_batch() {
        if (batch_open()) return;
        db_.begin();
        batch_started_ = SteadyClock::now();
    }

    // A copy of the batch could not be named: the batch goes back and is stored again file by file, each
    // copy named inside its file's savepoint, so that only the failing file fails. Files after one that
    // ends the run are not stored, as in the first pass.
    void store_again() {
        try {
            db_.rollback();
        } catch (const std::exception&) {
        }
        batch_started_.reset();
        std::vector<Pending> again = std::move(batch_);
        batch_.clear();
        for (Pending& p : again) {
            if (p.outcome.status == FileStatus::Added && p.item) p.item->rolled_back();
        }
        for (Pending& p : again) {
            if (ended()) break;
            if (!p.item) {  // failed on its worker: nothing was stored
                open_batch();
                batch_.push_back(std::move(p));
                continue;
            }
            p.item->place_within_store();
            Slot slot;
            slot.ready = true;
            slot.item = std::move(p.item);
            store(p.index, std::move(slot));
        }
    }

    // What store() says, or the failure it threw.
    FileOutcome stored(PipelineItem& item) {
        try {
            return item.store(db_);
        } catch (const std::exception& e) {
            return failure(e);
        } catch (...) {
            return unknown_failure();
        }
    }

    static FileOutcome outcome_of(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return failure(e);
        } catch (...) {
            return unknown_failure();
        }
    }

    // Every file of the batch failed with `why`: what the stored ones placed outside goes too.
    void lose_batch(const FileOutcome& why) {
        (void)placer_.wait();
        if (why.disk_full) disk_full_ = true;
        std::vector<Pending> lost = std::move(batch_);
        batch_.clear();
        for (Pending& p : lost) {
            if (p.outcome.status == FileStatus::Added && p.item) p.item->rolled_back();
            if (p.outcome.status == FileStatus::Added || p.outcome.status == FileStatus::Duplicate) {
                FileOutcome unsaved(FileStatus::Failed, p.outcome.uuid, QStringLiteral("No se guardó: ") + why.detail);
                unsaved.disk_full = why.disk_full;
                unsaved.error = why.error;
                p.outcome = std::move(unsaved);
            }
        }
        for (Pending& p : lost) report(p);
    }

    void report(Pending& p) {
        p.item.reset();
        ++reported_;
        committed_(p.index, p.outcome);
    }

    UnitOfWork& db_;
    const CommittedFn& committed_;
    const PipelineOptions& options_;
    Placer& placer_;
    std::optional<SteadyClock::time_point> batch_started_;
    std::vector<Pending> batch_;
    bool disk_full_ = false;
    bool ended_ = false;  // a file whose failure ends the run
    std::size_t reported_ = 0;
};

// The writer's page cache, for the run, large enough for what a batch changes: with SQLite's default of
// 2 MiB a batch spills changed pages to the WAL before its commit and reads them back for the next files,
// the indexes of an archive being spread over many more pages than that (each file changes a leaf of
// every index of cfdi, most of them at random places). Set back however the run ends.
class WriterCache {
public:
    explicit WriterCache(UnitOfWork& db) : db_(db) {
        previous_ = db_.scalar_int("PRAGMA cache_size").value_or(-2000);
        set(-RUN_CACHE_KIB);
    }
    ~WriterCache() {
        try {
            set(previous_);
        } catch (const std::exception&) {
        }
    }
    WriterCache(const WriterCache&) = delete;
    WriterCache& operator=(const WriterCache&) = delete;

private:
    static constexpr std::int64_t RUN_CACHE_KIB = 65536;

    void set(std::int64_t size) { db_.connection().exec("PRAGMA cache_size=" + std::to_string(size)); }

    UnitOfWork& db_;
    std::int64_t previous_ = -2000;
};

}  // namespace

FileOutcome FileOutcome::failed(const std::exception& e) {
    FileOutcome out(FileStatus::Failed, QString(), describe_error(e));
    out.disk_full = is_disk_full(e);
    out.error = std::current_exception();
    return out;
}

QString describe_error(const std::exception& e) { return error_kind(e) + QStringLiteral(": ") + error_message(e); }

PipelineSummary run_import_pipeline(UnitOfWork& db, std::size_t count, const PrepareFn& prepare,
                                    const CommittedFn& committed, const StopRequestFn& stop,
                                    const PipelineOptions& options) {
    PipelineSummary summary;
    if (count == 0) return summary;
    const int workers = worker_count(options, count);
    // Enough prepared files for the writer never to wait on one slow file, few enough to stay small.
    const std::size_t window = static_cast<std::size_t>(std::max(64, workers * 16));
    Window files(count, window, prepare);
    // Each file's savepoint keeps the original of every page it changes in a statement journal; in memory
    // rather than in a temporary file, which would be written for every file. (SQLite refuses the change
    // inside a transaction; a caller's open one keeps its setting.)
    if (!db.in_transaction()) run_sql(db, "PRAGMA temp_store=MEMORY");
    const WriterCache cache(db);
    Placer placer;
    Writer writer(db, committed, options, placer);
    try {
        const Workers pool(files, workers);
        for (std::size_t i = 0; i < count; ++i) {
            if (stop && stop()) break;
            std::optional<Slot> slot;
            while (!slot) {
                slot = files.take(writer.batch_open() ? std::optional(writer.deadline()) : std::nullopt);
                // Waiting past the batch's time on a slow file: the files stored so far are committed first.
                if (!slot) writer.commit();
            }
            if (writer.ended()) break;  // the commit just made failed for want of space
            writer.store(i, std::move(*slot));
            if (writer.ended()) break;
            if (writer.batch_due()) writer.commit();
            if (writer.ended()) break;
        }
        writer.commit();
    } catch (...) {
        try {
            db.rollback();
        } catch (const std::exception&) {
        }
        writer.abandon();
        throw;
    }
    summary.reported = writer.reported();
    summary.disk_full = writer.disk_full();
    return summary;
}

}  // namespace quillan::ingest
