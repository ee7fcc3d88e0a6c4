#include "platform/store_files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/crypto.h"
#include "core/errors.h"

#if defined(_WIN32)
#include <algorithm>

#include "platform/windows_files.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace quillan::platform {

namespace {

// Larger than any XML the store accepts; a file beyond it is only ever compared, never kept in memory.
constexpr qint64 COMPARE_LIMIT = 64LL * 1024 * 1024;
const QString PART_SUFFIX = QStringLiteral(".part");

qint64 current_pid() {
#if defined(_WIN32)
    return static_cast<qint64>(GetCurrentProcessId());
#else
    return static_cast<qint64>(::getpid());
#endif
}

// ".{name}.{pid}-{n}.part" in the folder of `target`: unique among the threads of this process by the
// counter and among processes by the pid, which is also what tells a crash's leftover from a live write.
QString temp_path_for(const QString& target) {
    static std::atomic<std::uint64_t> counter{0};
    const QFileInfo info(target);
    const QString name = QStringLiteral(".%1.%2-%3")
                             .arg(info.fileName())
                             .arg(current_pid())
                             .arg(counter.fetch_add(1, std::memory_order_relaxed)) +
                         PART_SUFFIX;
    return QDir(info.absolutePath()).filePath(name);
}

// The pid of a temporary name, or nothing when the name is not one of ours.
std::optional<qint64> temp_name_pid(QStringView name) {
    if (!name.startsWith(u'.') || !name.endsWith(PART_SUFFIX)) return std::nullopt;
    const QStringView stem = name.chopped(PART_SUFFIX.size());
    const qsizetype dash = stem.lastIndexOf(u'-');
    const qsizetype dot = stem.lastIndexOf(u'.', dash < 0 ? 0 : dash);
    if (dash <= 0 || dot <= 0 || dot >= dash) return std::nullopt;
    bool pid_ok = false;
    bool n_ok = false;
    const qint64 pid = stem.mid(dot + 1, dash - dot - 1).toLongLong(&pid_ok);
    (void)stem.mid(dash + 1).toULongLong(&n_ok);
    if (!pid_ok || !n_ok || pid <= 0) return std::nullopt;
    return pid;
}

bool process_alive(qint64 pid) {
    if (pid == current_pid()) return true;
#if defined(_WIN32)
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
#else
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

QString sha_hex(const QByteArray& bytes) { return QString::fromLatin1(crypto::sha256(bytes).toHex()); }

[[noreturn]] void conflict(const QString& target, const QByteArray& existing, const QString& source,
                           const QByteArray& incoming) {
    throw FileError(QStringLiteral("Ya existe %1 con otro contenido (SHA-256 %2); no se reemplaza por %3 "
                                   "(SHA-256 %4).")
                        .arg(QDir::toNativeSeparators(target), sha_hex(existing), QDir::toNativeSeparators(source),
                             sha_hex(incoming)));
}

// The bytes of a file already at a final name, for comparing; a file too large to be a CFDI compares
// unequal to anything the store writes.
QByteArray existing_bytes(const QString& path) {
    std::optional<ReadResult> read = read_bounded(path, COMPARE_LIMIT);
    if (!read) return QByteArray("(archivo de más de 64 MiB)");
    return std::move(read->bytes);
}

// Settles a final name that turned out to be taken: the same bytes are fine, others are the conflict.
Placed settle_taken(const QString& target, const QByteArray& incoming, const QString& source_label) {
    const QByteArray existing = existing_bytes(target);
    if (existing == incoming) return Placed::AlreadyThere;
    conflict(target, existing, source_label, incoming);
}

// Markers live beside the store's root (in the data folder), so that nothing in the store itself shows them.
const QString MARKER_NAME = QStringLiteral(".escritura-xml");
QString marker_folder(const QString& root) { return QFileInfo(QDir(root).absolutePath()).absolutePath(); }

// The marker of this process beside the store's root: made before its first temporary file, removed when the
// process ends normally (its writers have removed their temporary files by then).
class WriterMarker {
public:
    ~WriterMarker() {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!path_.isEmpty()) QFile::remove(path_);
    }
    void set_root(const QString& root) {
        const std::lock_guard<std::mutex> guard(mutex_);
        root_ = root;
    }
    void ensure() {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (root_.isEmpty() || !path_.isEmpty()) return;
        const QString folder = marker_folder(root_);
        const QString path =
            QDir(folder).filePath(QStringLiteral("%1.%2-0").arg(MARKER_NAME).arg(current_pid()) + PART_SUFFIX);
        QDir().mkpath(folder);
        QFile marker(path);
        // Without its marker a crash of this process would only be swept by a later full sweep (the
        // reorganisation's): not worth failing a write for.
        if (marker.open(QIODevice::WriteOnly)) path_ = path;
    }

private:
    std::mutex mutex_;
    QString root_;
    QString path_;
};

WriterMarker& writer_marker() {
    static WriterMarker marker;
    return marker;
}

// Writers running side by side make the same new folders at the same moment. Qt's Windows mkpath gives up
// when a parent it found missing has meanwhile been made by another thread: what counts is that the folder
// exists in the end, and a second try starts from the parents now there.
void make_folder_of(const QString& target) {
    const QString folder = QFileInfo(target).absolutePath();
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (QDir().mkpath(folder) || QFileInfo(folder).isDir()) return;
    }
    throw FileError(QStringLiteral("No se pudo crear la carpeta ") + QDir::toNativeSeparators(folder));
}

#if !defined(_WIN32)

QString errno_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// `source`, when given, is the file being copied, named too so that the user knows which one failed.
[[noreturn]] void write_failed(int error, const QString& what, const QString& path, const QString& source = {}) {
    const QString from =
        source.isEmpty() ? QString() : QStringLiteral(" (desde %1)").arg(QDir::toNativeSeparators(source));
    if (error == ENOSPC || error == EDQUOT) {
        throw DiskFullError(QStringLiteral("No hay espacio en disco para guardar %1%2: %3.")
                                .arg(QDir::toNativeSeparators(path), from, errno_text(error)));
    }
    throw FileError(QStringLiteral("%1 %2%3: %4").arg(what, QDir::toNativeSeparators(path), from, errno_text(error)));
}

// The process's file-creation mask, read once from /proc (reading it with umask() would change it for a
// moment under every other thread); -1 where it cannot be read.
int creation_mask() {
    static const int mask = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly)) return -1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (!line.startsWith("Umask:")) continue;
            bool ok = false;
            const int value = line.mid(6).trimmed().toInt(&ok, 8);
            return ok ? value : -1;
        }
        return -1;
    }();
    return mask;
}

// rename() that never replaces: 0, or the errno (EEXIST when the final name is taken).
int rename_no_replace(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that flag: a hard link fails just the same on a taken name.
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP) return errno;
    // No hard links either: check, then rename (the small window is the file system's limit).
    struct stat st {};
    if (::lstat(to.constData(), &st) == 0) return EEXIST;
    return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

// Files without a name (O_TMPFILE) are named through /proc/self/fd, which must be there.
bool anonymous_files_work() {
    static const bool works = ::access("/proc/self/fd", X_OK) == 0;
    return works;
}

#endif

}  // namespace

bool is_store_temp_name(QStringView file_name) { return temp_name_pid(file_name).has_value(); }

#if !defined(_WIN32)

StoreFileWriter::StoreFileWriter(QString target, const FileStamp* stamp, QString source_label)
    : target_(std::move(target)), temp_(temp_path_for(target_)), source_label_(std::move(source_label)) {
    writer_marker().ensure();
    mode_t create_mode = 0644;
    if (stamp) {
        stamp_ = *stamp;
        // Created with the source's permission bits when the creation mask leaves them whole; otherwise
        // they are set again once the file is complete.
        const auto wanted = static_cast<mode_t>(stamp->permissions & 07777);
        const int mask = creation_mask();
        mode_set_ =
            mask >= 0 && (wanted & ~static_cast<mode_t>(0777)) == 0 && (wanted & static_cast<mode_t>(mask)) == 0;
        create_mode = mode_set_ ? wanted : 0600;
    }
    // First a file without a name in the target's folder: writing it touches no folder, a kill leaves
    // nothing behind, and the one folder change is the link that names it (see name_as). Where the file
    // system or /proc cannot do that, a temporary name.
    if (anonymous_files_work()) {
        const QByteArray folder = QFile::encodeName(QFileInfo(target_).absolutePath());
        int fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode);
        if (fd < 0 && errno == ENOENT) {
            make_folder_of(target_);
            fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode);
        }
        if (fd >= 0) {
            anonymous_ = true;
            handle_ = fd;
            return;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            write_failed(errno, QStringLiteral("No se pudo crear"), target_, source_label_);
        }
    }
    const QByteArray native = QFile::encodeName(temp_);
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0 && errno == ENOENT) {
        make_folder_of(target_);
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    }
    if (fd < 0) write_failed(errno, QStringLiteral("No se pudo crear"), target_, source_label_);
    handle_ = fd;
}

int StoreFileWriter::name_as(const QString& path) {
    const QByteArray to = QFile::encodeName(path);
    if (!anonymous_) return rename_no_replace(QFile::encodeName(temp_), to);
    // A link never replaces a file: a taken name is EEXIST.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(static_cast<int>(handle_));
    if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, to.constData(), AT_SYMLINK_FOLLOW) != 0) return errno;
    anonymous_ = false;
    temp_ = path;  // what discard() removes should the close fail
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(to.constData());
        return error == 0 ? EIO : error;
    }
    return 0;
}

StoreFileWriter::~StoreFileWriter() {
    if (!done_) discard();
}

void StoreFileWriter::discard() noexcept {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
    if (!anonymous_) ::unlink(QFile::encodeName(temp_).constData());  // an unnamed file goes with its close
    done_ = true;
}

void StoreFileWriter::write(const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(handle_), data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            discard();
            write_failed(error, QStringLiteral("No se pudo escribir"), target_, source_label_);
        }
        data += n;
        size -= n;
    }
}

void StoreFileWriter::complete(bool durable) {
    const int fd = static_cast<int>(handle_);
    auto fail = [&](const QString& what) {
        const int error = errno;
        discard();
        write_failed(error, what, target_, source_label_);
    };
    if (stamp_) {
        std::int64_t seconds = stamp_->modified_ns / 1000000000;
        std::int64_t nanos = stamp_->modified_ns % 1000000000;
        if (nanos < 0) nanos += 1000000000, --seconds;  // before 1970
        using StatTime = decltype(std::declval<struct stat>().st_mtim);
        const StatTime times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanos)}};
        if (::futimens(fd, times) != 0 ||
            (!mode_set_ && ::fchmod(fd, static_cast<mode_t>(stamp_->permissions & 07777)) != 0)) {
            fail(QStringLiteral("No se pudieron copiar la fecha y los permisos a"));
        }
    }
    if (durable && ::fdatasync(fd) != 0) fail(QStringLiteral("No se pudo asegurar en disco"));
    if (anonymous_) return;  // closed once it is named
    handle_ = -1;
    if (::close(fd) != 0) fail(QStringLiteral("No se pudo escribir"));
}

Placed StoreFileWriter::publish(bool durable, const QByteArray* content) {
    complete(durable);
    const int error = name_as(target_);
    if (error == 0) {
        done_ = true;
        return Placed::Written;
    }
    if (error != EEXIST) {
        discard();
        write_failed(error, QStringLiteral("No se pudo guardar"), target_, source_label_);
    }
    const QString written = anonymous_ ? QStringLiteral("/proc/self/fd/%1").arg(static_cast<int>(handle_)) : temp_;
    const QByteArray incoming = content ? *content : existing_bytes(written);
    discard();
    return settle_taken(target_, incoming, source_label_.isEmpty() ? temp_ : source_label_);
}

QString StoreFileWriter::keep(bool durable) {
    complete(durable);
    if (anonymous_) {
        if (const int error = name_as(temp_); error != 0) {
            discard();
            write_failed(error, QStringLiteral("No se pudo guardar"), target_, source_label_);
        }
    }
    done_ = true;
    return temp_;
}

Placed move_into_store(const QString& source, const QString& target) {
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(target);
    struct stat src {};
    if (::stat(from.constData(), &src) != 0) write_failed(errno, QStringLiteral("No se pudo leer"), source);
    auto taken = [&]() -> Placed {
        struct stat dst {};
        if (::stat(to.constData(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
            return Placed::AlreadyThere;  // the source is already where it belongs
        }
        const Placed placed = settle_taken(target, existing_bytes(source), source);
        ::unlink(from.constData());  // the same bytes are already in place
        return placed;
    };
    int error = rename_no_replace(from, to);
    if (error == ENOENT) {
        make_folder_of(target);
        error = rename_no_replace(from, to);
    }
    if (error == 0) return Placed::Written;
    if (error == EEXIST) return taken();
    if (error != EXDEV) write_failed(error, QStringLiteral("No se pudo mover a"), target, source);
    // Another file system: the copy must be whole on disk before the source goes.
    std::optional<ReadResult> read = read_bounded(source, COMPARE_LIMIT);
    if (!read) throw FileError(QStringLiteral("No se pudo mover %1: el archivo es demasiado grande").arg(source));
    StoreFileWriter writer(target, &read->stamp, source);
    writer.write(read->bytes);
    const Placed placed = writer.publish(true, &read->bytes);
    if (::unlink(from.constData()) != 0 && errno != ENOENT) {
        write_failed(errno, QStringLiteral("No se pudo eliminar"), source);
    }
    return placed;
}

#else

namespace {

[[noreturn]] void windows_failed(DWORD code, const QString& what, const QString& path, const QString& source = {}) {
    const QString from =
        source.isEmpty() ? QString() : QStringLiteral(" (desde %1)").arg(QDir::toNativeSeparators(source));
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
        throw DiskFullError(QStringLiteral("No hay espacio en disco para guardar %1%2: %3.")
                                .arg(QDir::toNativeSeparators(path), from, win::error_text(code)));
    }
    throw FileError(
        QStringLiteral("%1 %2%3: %4").arg(what, QDir::toNativeSeparators(path), from, win::error_text(code)));
}

}  // namespace

StoreFileWriter::StoreFileWriter(QString target, const FileStamp* stamp, QString source_label)
    : target_(std::move(target)), temp_(temp_path_for(target_)), source_label_(std::move(source_label)) {
    writer_marker().ensure();
    if (stamp) stamp_ = *stamp;
    // Hidden while it is being written; no other program may open it meanwhile (no sharing).
    const std::wstring native = win::native(temp_);
    auto open = [&] {
        return CreateFileW(native.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    };
    HANDLE h = open();
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND) {
        make_folder_of(target_);
        h = open();
    }
    if (h == INVALID_HANDLE_VALUE)
        windows_failed(GetLastError(), QStringLiteral("No se pudo crear"), target_, source_label_);
    handle_ = reinterpret_cast<qintptr>(h);
}

StoreFileWriter::~StoreFileWriter() {
    if (!done_) discard();
}

void StoreFileWriter::discard() noexcept {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    const std::wstring native = win::native(temp_);
    DeleteFileW(native.c_str());
    done_ = true;
}

int StoreFileWriter::name_as(const QString& path) {
    // Without MOVEFILE_REPLACE_EXISTING a taken name is refused (ERROR_ALREADY_EXISTS), never replaced.
    if (win::move_file(win::native(temp_), win::native(path), MOVEFILE_WRITE_THROUGH)) return 0;
    const DWORD code = GetLastError();
    return static_cast<int>(code == 0 ? ERROR_GEN_FAILURE : code);
}

void StoreFileWriter::write(const char* data, qsizetype size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<qsizetype>(size, qsizetype{1} << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &written, nullptr)) {
            const DWORD code = GetLastError();
            discard();
            windows_failed(code, QStringLiteral("No se pudo escribir"), target_, source_label_);
        }
        data += written;
        size -= written;
    }
}

void StoreFileWriter::complete(bool durable) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    auto fail = [&](DWORD code, const QString& what) {
        discard();
        windows_failed(code, what, target_, source_label_);
    };
    // The source's modification time, set through the open handle before the data reaches the disk.
    if (stamp_) {
        const FILETIME modified = win::file_time(stamp_->modified_ns);
        if (!SetFileTime(h, nullptr, nullptr, &modified)) {
            fail(GetLastError(), QStringLiteral("No se pudieron copiar la fecha y los permisos a"));
        }
    }
    if (durable && !FlushFileBuffers(h)) fail(GetLastError(), QStringLiteral("No se pudo asegurar en disco"));
    handle_ = -1;
    if (!CloseHandle(h)) fail(GetLastError(), QStringLiteral("No se pudo escribir"));
    // Visible once complete. A read-only source gives no read-only copy: on Windows that attribute would stop
    // the program itself from ever removing or replacing the file, which on Linux the folder decides.
    if (!SetFileAttributesW(win::native(temp_).c_str(), FILE_ATTRIBUTE_NORMAL)) {
        fail(GetLastError(), QStringLiteral("No se pudieron copiar la fecha y los permisos a"));
    }
}

Placed StoreFileWriter::publish(bool durable, const QByteArray* content) {
    complete(durable);
    const int error = name_as(target_);
    if (error == 0) {
        done_ = true;
        return Placed::Written;
    }
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
        discard();
        windows_failed(static_cast<DWORD>(error), QStringLiteral("No se pudo guardar"), target_, source_label_);
    }
    const QByteArray incoming = content ? *content : existing_bytes(temp_);
    discard();
    return settle_taken(target_, incoming, source_label_.isEmpty() ? temp_ : source_label_);
}

QString StoreFileWriter::keep(bool durable) {
    complete(durable);
    done_ = true;
    return temp_;
}

Placed move_into_store(const QString& source, const QString& target) {
    const std::optional<win::FileIdentity> from = win::identity(source);
    if (!from) windows_failed(GetLastError(), QStringLiteral("No se pudo leer"), source);
    // Renaming a file to its own name (another spelling of it: case, separators) succeeds on Windows and would
    // pass for a move.
    if (win::identity(target) == from) return Placed::AlreadyThere;
    auto taken = [&]() -> Placed {
        if (win::identity(target) == from) return Placed::AlreadyThere;  // already where it belongs
        const Placed placed = settle_taken(target, existing_bytes(source), source);
        QFile::remove(source);  // the same bytes are already in place
        return placed;
    };
    const std::wstring source_native = win::native(source);
    const std::wstring target_native = win::native(target);
    // No MOVEFILE_COPY_ALLOWED: across volumes the call fails and the copy below is made durable first.
    bool moved = win::move_file(source_native, target_native, 0);
    DWORD code = moved ? 0 : GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) {
        make_folder_of(target);
        moved = win::move_file(source_native, target_native, 0);
        code = moved ? 0 : GetLastError();
    }
    if (moved) return Placed::Written;
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return taken();
    if (code != ERROR_NOT_SAME_DEVICE) windows_failed(code, QStringLiteral("No se pudo mover a"), target, source);
    std::optional<ReadResult> read = read_bounded(source, COMPARE_LIMIT);
    if (!read) throw FileError(QStringLiteral("No se pudo mover %1: el archivo es demasiado grande").arg(source));
    StoreFileWriter writer(target, &read->stamp, source);
    writer.write(read->bytes);
    const Placed placed = writer.publish(true, &read->bytes);
    if (!DeleteFileW(source_native.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        windows_failed(GetLastError(), QStringLiteral("No se pudo eliminar"), source);
    }
    return placed;
}

#endif

Placed write_store_file(const QString& target, const QByteArray& bytes, bool durable, const QString& source_label) {
    StoreFileWriter writer(target, nullptr, source_label);
    writer.write(bytes);
    return writer.publish(durable, &bytes);
}

void set_store_root(const QString& root) { writer_marker().set_root(root); }

int remove_store_leftovers_after_crash(const QString& root) {
    QDir folder(marker_folder(root));
    const QStringList markers =
        folder.entryList({MARKER_NAME + QStringLiteral(".*") + PART_SUFFIX}, QDir::Files | QDir::Hidden | QDir::System);
    QStringList dead;
    for (const QString& name : markers) {
        const std::optional<qint64> pid = temp_name_pid(name);
        if (pid && !process_alive(*pid)) dead << name;
    }
    if (dead.isEmpty()) return 0;
    const int removed = remove_store_leftovers(root);
    // Only after the sweep: a start-up killed during it sweeps again next time.
    for (const QString& name : dead) folder.remove(name);
    return removed;
}

int remove_store_leftovers(const QString& root) {
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(root.toStdU16String()), fs::directory_options::skip_permission_denied,
                                        ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The name first: only the rare temporary file costs anything more than the listing.
        const QString name = QString::fromStdU16String(it->path().filename().u16string());
        const std::optional<qint64> pid = temp_name_pid(name);
        if (!pid || process_alive(*pid)) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec)) ++removed;
    }
    return removed;
}

}  // namespace quillan::platform
