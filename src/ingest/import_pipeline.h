#pragma once
// The engine of every bulk import (a list of files, a folder, a SAT package): a pool of worker threads
// reads, hashes and parses the files, and the calling thread, the one writer, stores them in group commits.
//
// Workers take the files in order and never run further ahead of the writer than a fixed window, so the
// memory a run holds does not grow with the number of files. The writer opens a transaction, stores each
// file inside a SAVEPOINT of its own and commits the batch once it holds `batch_files` files or has been
// open for `batch_time`, whichever comes first (and at the end, and before waiting on a slow worker past
// that time). A file that fails (it does not parse, it breaks a constraint, its copy fails) is rolled back
// to its savepoint alone and the others of the batch commit. A file's outcome reaches the caller only once
// its batch has committed, in the order of the input, so whatever a caller shows or counts is in the
// archive.
//
// A process killed in the middle of a batch leaves its rows uncommitted and may leave the copies the writer
// had already named in the store without a row. The pages, reports and the reorganisation find store files
// through the rows, so such a copy counts for nothing (a backup carries it as a plain file) until an import
// of the same file adopts it: the copy already in its place with the same bytes is kept, not written
// again. A copy is named before its rows commit, so every committed row has its file.
//
// A failed commit (a full disk, a disk error) reports every file of its batch as failed and undoes what
// they left outside the database. A full disk, whether met by a worker, the writer or a commit, ends the
// run after the batches before it: every later file would fail the same way. So does a file whose outcome
// says it ends the run (ends_run).
#include <QString>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace quillan {
class UnitOfWork;
}

namespace quillan::ingest {

enum class FileStatus {
    Added,      // stored
    Duplicate,  // already archived for the owner
    Refused,    // not for this archive (no stamp, another RFC, not a regular file)
    Failed,     // an error: unreadable, damaged, a failed copy or insert, a failed commit
    Skipped,    // not a file the run stores (a folder's other files): nothing written, no line
};

struct FileOutcome {
    FileOutcome() = default;
    FileOutcome(FileStatus s, QString id, QString why = {}) : status(s), uuid(std::move(id)), detail(std::move(why)) {}
    // A failed file, from inside the handler of its error.
    static FileOutcome failed(const std::exception& e);

    FileStatus status = FileStatus::Failed;
    QString uuid;    // when known
    QString detail;  // why it was refused, or "{kind}: {message}" of the error
    bool disk_full = false;
    std::exception_ptr error;  // the error of a failed file, when there was one
    bool ends_run = false;     // as a full disk: no file after this one is stored
};

// One file, prepared by a worker and stored by the writer.
class PipelineItem {
public:
    virtual ~PipelineItem() = default;
    // On the writer, inside the file's savepoint. Refused and Failed roll the savepoint back (Added and
    // Duplicate keep what store() wrote, such as a duplicate's repaired path); an exception fails the
    // file. Must not commit or roll back the transaction.
    virtual FileOutcome store(UnitOfWork& db) = 0;
    // False for an item that never writes to the database: store() then runs without a savepoint of
    // its own.
    [[nodiscard]] virtual bool writes() const { return true; }
    // The file's rows were rolled back after store() returned Added (its batch did not commit): undo what
    // it placed outside the database, so that nothing remains of a file reported as failed.
    virtual void rolled_back() noexcept {}

    // Naming a file's copy in the store may be left by store() to place(), which then runs on a thread of
    // its own while the writer stores the next files; the batch commits only once every place() of it has
    // returned, so a committed row still always has its file. When one throws, the whole batch is rolled
    // back (rolled_back() for each Added file) and stored again file by file after place_within_store():
    // the failing copy then fails its file alone. An item that leaves its placement must therefore bear
    // store() being called a second time.
    // Asked right after store() returned Added: whether place() is still to be called.
    [[nodiscard]] virtual bool placement_pending() const { return false; }
    virtual void place() {}
    virtual void place_within_store() {}
};

// Prepares the file at `index` on a worker thread. Whatever it throws fails that file.
using PrepareFn = std::function<std::unique_ptr<PipelineItem>(std::size_t index)>;
// Called on the writer after the file's batch committed, in input order.
using CommittedFn = std::function<void(std::size_t index, const FileOutcome& outcome)>;
// Asked before each file is stored; true ends the run after committing what was stored.
using StopRequestFn = std::function<bool()>;

struct PipelineOptions {
    int workers = 0;  // 0: one per core beside the writer's, at most 3 (the writer is the narrow part)
    int batch_files = 256;
    std::chrono::milliseconds batch_time{100};
};

struct PipelineSummary {
    std::size_t reported = 0;  // files whose outcome was handed to `committed`
    bool disk_full = false;    // the run ended at a full disk
};

// Runs `count` files through the pipeline on `db` (the calling thread writes). Errors of `committed` and
// of the transaction itself (other than a failed commit) propagate after the workers stopped.
PipelineSummary run_import_pipeline(UnitOfWork& db, std::size_t count, const PrepareFn& prepare,
                                    const CommittedFn& committed, const StopRequestFn& stop = {},
                                    const PipelineOptions& options = {});

// "{kind}: {message}" of an exception, the form of every error line.
[[nodiscard]] QString describe_error(const std::exception& e);

}  // namespace quillan::ingest
