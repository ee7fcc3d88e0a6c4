#pragma once
// The two import runs of the "Importar XML" page: a list of files, and a folder tree (its XML of the
// working RFC, and the SAT request ids other programs left in it). Each run is a plain function over a
// unit of work (the command line calls these directly) and a QObject worker that runs it on its own thread
// with its own unit of work.
//
// Threads: a worker is created on the GUI thread, moved to its QThread and started through run(); its
// signals reach the window queued. It stops before the next file once its thread has been asked to
// (QThread::requestInterruption, which closing the window does).
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <functional>

namespace quillan {
class UnitOfWork;
}

namespace quillan::ingest {

// Only the newest lines of a run reach the window, so a run keeps no more than these.
inline constexpr int MESSAGE_LINES_SHOWN = 200;
inline constexpr int FOUND_ID_LINES_SHOWN = 100;

using ProgressFn = std::function<void(int current, int total, const QString& name)>;
using StopFn = std::function<bool()>;
// Registers one found SAT request id for the account (checks, inserts, commits); true when it is new.
// The SAT layer provides it (sat::folder_import_adopter), keeping this library below it.
using RequestAdopter =
    std::function<bool(UnitOfWork& db, std::int64_t rfc_id, const QString& sat_request_id, std::int64_t user_id)>;

// The newest `capacity` lines of a run, oldest first.
class LineTail {
public:
    explicit LineTail(int capacity) : capacity_(capacity) {}
    void add(const QString& line);
    [[nodiscard]] QStringList lines() const;

private:
    int capacity_;
    std::deque<QString> lines_;
};

// What a run of files through the import pipeline did.
struct FileRunCounts {
    int added = 0;
    int duplicates = 0;
    int errors = 0;     // refused and failed files
    int processed = 0;  // files whose outcome is counted above (all of them unless stopped)
    bool disk_full = false;
};
using LineFn = std::function<void(const QString& line)>;

// Imports `paths` for `rfc` through the import pipeline (import_pipeline.h): each file in a savepoint of
// its own, batches committed together. Each file's line ("OK {name} · {uuid}", "DUPLICADO {name}" when
// `duplicate_lines`, "OMITIDO {name}: {reason}", "ERROR {name}: {kind}: {message}") and its progress step
// come once its batch committed. A full disk ends the run (disk_full).
FileRunCounts import_file_list(UnitOfWork& db, const QStringList& paths, const QString& rfc, bool duplicate_lines,
                               const LineFn& line, const ProgressFn& progress = {}, const StopFn& stop = {});

struct ListImportResult {
    int added = 0;
    int duplicates = 0;
    int errors = 0;
    QStringList messages;  // the newest MESSAGE_LINES_SHOWN lines
};

struct FolderImportResult {
    int added = 0;
    int duplicates = 0;
    int errors = 0;
    int ids_added = 0;
    int ids_existing = 0;
    QStringList messages;  // the newest MESSAGE_LINES_SHOWN lines
    QStringList
        found_ids;  // "{id} | AGREGADO | {source}" / "{id} | YA EXISTÍA | {source}", newest FOUND_ID_LINES_SHOWN
};

// Imports each path for `rfc` (import_file_list), each file stored or rolled back on its own. Errors of one
// file are counted and never stop the run; a full disk does.
ListImportResult run_list_import(UnitOfWork& db, const QStringList& paths, const QString& rfc,
                                 const ProgressFn& progress = {}, const StopFn& stop = {});

// Scans `folder`, imports the RFC's XML (no lines for duplicates) and hands every request id found to
// `adopt`. A stop request ends the file loop; the ids are still registered.
FolderImportResult run_folder_import(UnitOfWork& db, const QString& folder, std::int64_t rfc_id, const QString& rfc,
                                     std::int64_t user_id, const RequestAdopter& adopt, const ProgressFn& progress = {},
                                     const StopFn& stop = {});

class ImportWorker : public QObject {
    Q_OBJECT
public:
    ImportWorker(QStringList paths, QString rfc, QObject* parent = nullptr);

public slots:
    void run();

signals:
    void progress(int current, int total, const QString& name);
    void finished(int added, int duplicates, int errors, const QStringList& messages);
    void fatal_error(const QString& text);

private:
    QStringList paths_;
    QString rfc_;
};

class FolderImportWorker : public QObject {
    Q_OBJECT
public:
    FolderImportWorker(QString folder, std::int64_t rfc_id, QString rfc, std::int64_t user_id, RequestAdopter adopt,
                       QObject* parent = nullptr);

public slots:
    void run();

signals:
    void progress(int current, int total, const QString& name);
    void finished(int added, int duplicates, int errors, int ids_added, int ids_existing, const QStringList& messages,
                  const QStringList& found_ids);
    void fatal_error(const QString& text);

private:
    QString folder_;
    std::int64_t rfc_id_;
    QString rfc_;
    std::int64_t user_id_;
    RequestAdopter adopt_;
};

}  // namespace quillan::ingest
