#pragma once
// Writing files into the XML store so that a crash, a kill or a full disk never leaves a partial file
// under a final name: every writer fills a temporary file in the target's own folder (a name the store
// never lists: a leading dot and ".part" at the end), completes it, and only then renames it to its final
// name, which is what makes it visible. A file already under the final name is never replaced: with the
// same bytes the new copy is simply dropped; with other bytes it is an error that names both files and
// both SHA-256, so that one row can never take over another row's file.
#include <QByteArray>
#include <QString>
#include <QStringView>
#include <optional>

#include "platform/file_copy.h"

namespace quillan::platform {

// What publishing a file under its final name did.
enum class Placed {
    Written,       // the final name now holds the new file
    AlreadyThere,  // the final name already held the same bytes (or was the source itself); nothing changed
};

// True for the names our writers give their temporary files: ".{name}.{pid}-{n}.part".
[[nodiscard]] bool is_store_temp_name(QStringView file_name);

// A temporary file being written next to its final name. Raises DiskFullError when the disk has no room
// and FileError for any other failure; on every failure, and when it goes without being published or
// kept, the temporary file is removed.
class StoreFileWriter {
public:
    // `stamp`, when given, is the modification time and permission bits the finished file takes.
    // The folder of `target` is made when it is missing.
    explicit StoreFileWriter(QString target, const FileStamp* stamp = nullptr, QString source_label = {});
    ~StoreFileWriter();
    StoreFileWriter(const StoreFileWriter&) = delete;
    StoreFileWriter& operator=(const StoreFileWriter&) = delete;

    void write(const char* data, qsizetype size);
    void write(const QByteArray& bytes) { write(bytes.constData(), bytes.size()); }

    // Completes the file (forced to disk when `durable`) and renames it to its final name, never over
    // another file (see Placed). `content` is what was written, used only to compare with a file already
    // there; when absent the temporary file is read back for that comparison.
    Placed publish(bool durable, const QByteArray* content = nullptr);

    // Completes the file (forced to disk when `durable`) and keeps it under its temporary name, which the
    // caller then owns: it moves it with move_into_store or removes it.
    QString keep(bool durable);

    [[nodiscard]] const QString& temp_path() const { return temp_; }

private:
    void complete(bool durable);
    void discard() noexcept;
    // Gives the finished file the name `path`, never over another file: 0, or the system's error code (EEXIST,
    // on Windows ERROR_ALREADY_EXISTS, when the name is taken).
    int name_as(const QString& path);

    QString target_;
    QString temp_;
    QString source_label_;
    std::optional<FileStamp> stamp_;
    bool mode_set_ = false;
    qintptr handle_ = -1;  // a descriptor, or a HANDLE on Windows
    bool done_ = false;
    bool anonymous_ = false;  // still a file without a name in the target's folder
};

// Writes `bytes` under `target` through a temporary file (see StoreFileWriter). For writers whose source
// is gone afterwards (a restore, a retention file received once), pass `durable`.
Placed write_store_file(const QString& target, const QByteArray& bytes, bool durable, const QString& source_label = {});

// Moves an existing file to `target`: a rename within one file system; across file systems a copy
// forced to disk, renamed into place, and only then the removal of the source. Never over another file:
// a target with the same bytes removes the source (AlreadyThere); other bytes raise FileError naming both
// and leave both files as they were.
Placed move_into_store(const QString& source, const QString& target);

// The store's root. Once it is set, each process that writes into the store leaves a marker beside it (in
// the folder that holds the root) from its first write until it ends, so that a start-up can tell whether any
// writer died since the last one without walking the whole store.
void set_store_root(const QString& root);

// At start-up: when the marker of a writer that no longer runs is found beside `root`, sweeps the whole
// store as remove_store_leftovers does, then removes that marker; otherwise only one folder is read.
// Never fails; returns how many files it removed.
int remove_store_leftovers_after_crash(const QString& root);

// Removes, everywhere below `root`, the temporary files of our writers whose process no longer runs
// (those of this process and of live ones are left to finish). Never fails; returns how many it removed.
int remove_store_leftovers(const QString& root);

}  // namespace quillan::platform
