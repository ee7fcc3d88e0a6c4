// Checkpoints the WAL from a thread of its own while one connection commits many small transactions.
//
// The writer's WAL hook only records how long the WAL is and wakes the thread. The thread copies what
// the writer committed into the database file with PASSIVE checkpoints, which never wait for anybody.
// Once the WAL is long and the thread is close behind, a RESTART checkpoint holds the writer back for the
// last few frames so that the next commit starts the WAL from its beginning again; without a busy
// handler on the thread's connection it gives up at once when the writer or a reader is in the way, and
// the next round tries again. Should the thread fall far behind, the writer checkpoints itself.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/db.h"
#include "core/wal_vfs.h"

namespace quillan {

namespace {

constexpr int WAKE_FRAMES = 1024;  // frames not yet copied before the thread starts a round
// A long import must not fill a small disk with its WAL (the file keeps its largest size unless it is cut
// back when it starts again: see WAL_SIZE_LIMIT in db.cpp), so it is restarted at 16 MiB.
constexpr int RESTART_FRAMES = 4096;        // WAL length from which it is restarted (16 MiB of 4 KiB pages)
constexpr int RESTART_GAP_FRAMES = 2048;    // what the writer may have to wait for when it is
constexpr int WRITER_LIMIT_FRAMES = 16384;  // past this (64 MiB) the writer checkpoints itself
constexpr int SQLITE_DEFAULT_CHECKPOINT = 1000;
constexpr int WRITER_BUSY_TIMEOUT_MS = 30000;  // what every connection of the program waits for a lock

// The writer's wait while a restart holds it back: short naps first (the restart lasts a few
// milliseconds, and SQLite's own schedule of 1, 2, 5, 10, 15, 20 ms... would sleep on well past its
// end), longer ones later, busy after about thirty seconds as before.
int writer_wait(void*, int attempt) {
    using std::chrono::microseconds;
    constexpr int SHORT = 100;   // x 200 us: the first 20 ms
    constexpr int MEDIUM = 180;  // x 1 ms: 80 ms more
    constexpr int LONG = 2990;   // x 10 ms: 29.9 s more
    if (attempt < SHORT) {
        std::this_thread::sleep_for(microseconds(200));
    } else if (attempt < SHORT + MEDIUM) {
        std::this_thread::sleep_for(microseconds(1000));
    } else if (attempt < SHORT + MEDIUM + LONG) {
        std::this_thread::sleep_for(microseconds(10000));
    } else {
        return 0;
    }
    return 1;
}

// At its limit the writer copies the WAL itself. A checkpoint never waits for the checkpoint lock: while
// the thread holds it (a round it started before falling behind) the writer's attempt would fail at once
// and the WAL would go on growing, so the writer waits for the round to end and then copies what is left.
// The next commit then starts the WAL again unless a reader still uses it.
void writer_checkpoint(sqlite3* db, const char* schema) {
    constexpr int ATTEMPTS = 10000;  // x 1 ms: ten seconds, far more than a round of the thread lasts
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_BUSY) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

struct BackgroundCheckpoint::State {
    sqlite3* writer = nullptr;
    sqlite3* own = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::atomic<int> frames{0};    // WAL length after the writer's last commit
    std::atomic<int> copied{0};    // frames of the current WAL copied into the database file
    std::atomic<int> restarts{0};  // WAL restarts seen by the writer's hook

    bool has_work() const {
        const int n = frames.load();
        const int done = std::min(copied.load(), n);  // a restarted WAL is shorter than what was copied
        return n - done >= WAKE_FRAMES || (n >= RESTART_FRAMES && n > done);
    }

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait_for(lock, std::chrono::milliseconds(250), [&] { return stop || has_work(); });
            if (stop) return;
            if (!has_work()) continue;
            lock.unlock();
            const int generation = restarts.load();
            int log = 0;
            int done = 0;
            int rc = sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
            if (rc == SQLITE_OK && log >= RESTART_FRAMES && log - done <= RESTART_GAP_FRAMES) {
                // When it succeeds, the writer's next commit starts the WAL again (and its hook says so).
                rc = sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_RESTART, &log, &done);
            }
            if (rc == SQLITE_OK && log < 0) rc = SQLITE_ERROR;  // the connection does not see a WAL
            if (rc != SQLITE_OK) {
                // Busy (another checkpoint is running) or failing: tried again later, not in a tight loop;
                // the writer's own limit still bounds the WAL.
                std::this_thread::sleep_for(std::chrono::milliseconds(rc == SQLITE_BUSY ? 10 : 100));
            }
            lock.lock();
            // A round that overlapped a restart counted frames of the old WAL.
            if (done >= 0 && restarts.load() == generation) copied.store(done);
        }
    }

    static int on_commit(void* arg, sqlite3* db, const char* schema, int n) {
        auto* s = static_cast<State*>(arg);
        if (n < s->frames.exchange(n)) {
            std::lock_guard lock(s->mutex);
            ++s->restarts;
            s->copied.store(0);
        }
        if (n >= WRITER_LIMIT_FRAMES) {
            writer_checkpoint(db, schema);
        } else if (s->has_work()) {
            { std::lock_guard lock(s->mutex); }  // the thread is either waiting or will see the new length
            s->wake.notify_one();
        }
        return SQLITE_OK;
    }
};

BackgroundCheckpoint::BackgroundCheckpoint(UnitOfWork& writer) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.writer = writer.connection().getHandle();
    const QByteArray path = writer.path().toUtf8();
    if (sqlite3_open_v2(path.constData(), &s.own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, wal_batching_vfs()) !=
        SQLITE_OK) {
        // Without a second connection the writer keeps checkpointing itself, as it always did.
        sqlite3_close(s.own);
        s.own = nullptr;
        return;
    }
    // A checkpoint works on the WAL the connection has opened, which its first read does.
    sqlite3_exec(s.own, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    sqlite3_wal_hook(s.writer, &State::on_commit, &s);
    sqlite3_busy_handler(s.writer, writer_wait, nullptr);
    s.thread = std::thread([&s] { s.run(); });
}

BackgroundCheckpoint::~BackgroundCheckpoint() {
    State& s = *state_;
    if (s.own == nullptr) return;
    sqlite3_wal_autocheckpoint(s.writer, SQLITE_DEFAULT_CHECKPOINT);  // replaces the hook
    sqlite3_busy_timeout(s.writer, WRITER_BUSY_TIMEOUT_MS);
    {
        std::lock_guard lock(s.mutex);
        s.stop = true;
    }
    s.wake.notify_one();
    s.thread.join();
    // What the last commits added is copied now rather than left to the next writer.
    (void)sqlite3_wal_checkpoint_v2(s.own, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sqlite3_close(s.own);
}

}  // namespace quillan
