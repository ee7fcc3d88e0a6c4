/*
 * Writes, flushes and reads whole files, with one implementation for Windows and one for POSIX
 * systems. A write goes to a temporary file beside the target, is flushed, and only then takes the
 * target's name, so a failure before that leaves the old content in place. The sync functions
 * flush what is already written. The writing and syncing functions turn system error codes into
 * exceptions through the two helpers at the top, which name a full disk separately.
 */
#include "platform/files.h"

#include <QDirIterator>
#include <QFile>

#include "core/errors.h"

#if defined(_WIN32)
#include <algorithm>

#include "platform/windows_files.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#endif

namespace quillan::platform {

namespace {

// A full disk is named as such: it is the one cause the user can mend at once.
#if defined(_WIN32)
[[noreturn]] void fail_code(DWORD code, const QString& what, const QString& path) {
    const QString shown = QDir::toNativeSeparators(path);
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
        throw DiskFullError(QStringLiteral("%1 %2: no hay espacio en disco").arg(what, shown));
    }
    throw FileError(QStringLiteral("%1 %2: %3").arg(what, shown, win::error_text(code)));
}
#else
[[noreturn]] void fail(const QString& what, const QString& path) {
    // Copied first, because building the message below may itself change errno. Callers must reach
    // this with errno still holding the failure they report.
    const int code = errno;
    if (code == ENOSPC || code == EDQUOT) {
        throw DiskFullError(QStringLiteral("%1 %2: no hay espacio en disco").arg(what, path));
    }
    throw FileError(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(code))));
}
#endif

}  // namespace

#if defined(_WIN32)
// Under the user's profile a new file is already the user's alone (the folder's inherited permissions), so
// `private_file` asks for nothing more.
void write_file_atomic(const QString& path, const QByteArray& data, bool /*private_file*/) {
    const QString temp = path + QStringLiteral(".new");
    const std::wstring temp_native = win::native(temp);
    // No sharing is granted, so no other handle can be opened on the temporary file while it is
    // written. CREATE_ALWAYS empties a leftover from an interrupted run.
    HANDLE h =
        CreateFileW(temp_native.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail_code(GetLastError(), QStringLiteral("No se pudo crear"), temp);
    DWORD code = 0;
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0 && code == 0) {
        // WriteFile counts in 32 bits, so at most 1 GiB is asked for at a time: 2.5 GiB goes out
        // as 1, 1 and 0.5 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<qsizetype>(left, qsizetype{1} << 30));
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) {
            code = GetLastError();
        } else {
            p += written;
            left -= written;
        }
    }
    if (code == 0 && !FlushFileBuffers(h)) code = GetLastError();
    // The handle is closed on failure too, since the unshared file could not be deleted while
    // open. The first error is the one kept.
    if (!CloseHandle(h) && code == 0) code = GetLastError();
    if (code != 0) {
        DeleteFileW(temp_native.c_str());
        fail_code(code, QStringLiteral("No se pudo escribir"), temp);
    }
    // Replaces the target in one step; write-through: the new name is on disk when the call returns.
    if (!win::move_file(temp_native, win::native(path), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Taken before DeleteFileW, which may overwrite the last error.
        code = GetLastError();
        DeleteFileW(temp_native.c_str());
        fail_code(code, QStringLiteral("No se pudo reemplazar"), path);
    }
}

void sync_file(const QString& path) {
    // Flushing needs write access; the others who hold the file open (SQLite, a reader) keep theirs.
    HANDLE h =
        CreateFileW(win::native(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail_code(GetLastError(), QStringLiteral("No se pudo abrir"), path);
    const DWORD code = FlushFileBuffers(h) ? 0 : GetLastError();
    CloseHandle(h);
    if (code != 0) fail_code(code, QStringLiteral("No se pudo asegurar en disco"), path);
}

void sync_folder(const QString&) {}

void sync_tree(const QString& root) {
    // One open and one flush per file. The first file that fails ends the walk with an exception,
    // leaving the later ones unflushed.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) sync_file(it.next());
}
#else
void write_file_atomic(const QString& path, const QByteArray& data, bool private_file) {
    const QString temp = path + QStringLiteral(".new");
    const QByteArray temp_native = QFile::encodeName(temp);
    int fd = ::open(temp_native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0644);
    if (fd < 0) fail(QStringLiteral("No se pudo crear"), temp);
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            // close and unlink may change errno, which fail reads, so it is put back after the
            // cleanup.
            int saved = errno;
            ::close(fd);
            ::unlink(temp_native.constData());
            errno = saved;
            fail(QStringLiteral("No se pudo escribir"), temp);
        }
        // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at
        // the fifth with 6 left.
        p += n;
        left -= n;
    }
    // The content must reach the disk before the rename; otherwise a power cut could leave the
    // final name on incomplete data. The rename itself is not flushed here: a caller that needs
    // the new name to survive calls sync_folder on the folder.
    if (::fsync(fd) != 0) {
        int saved = errno;
        ::close(fd);
        ::unlink(temp_native.constData());
        errno = saved;
        fail(QStringLiteral("No se pudo asegurar en disco"), temp);
    }
    ::close(fd);
    if (::rename(temp_native.constData(), QFile::encodeName(path).constData()) != 0) {
        int saved = errno;
        ::unlink(temp_native.constData());
        errno = saved;
        fail(QStringLiteral("No se pudo reemplazar"), path);
    }
}

void sync_file(const QString& path) {
    // Unlike on Windows, a read-only descriptor is enough to flush.
    int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(QStringLiteral("No se pudo abrir"), path);
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    errno = saved;
    if (rc != 0) fail(QStringLiteral("No se pudo asegurar en disco"), path);
}

void sync_folder(const QString& dir) {
    // O_DIRECTORY makes the open fail when the path is not a folder.
    int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(QStringLiteral("No se pudo abrir"), dir);
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    errno = saved;
    if (rc != 0) fail(QStringLiteral("No se pudo asegurar en disco"), dir);
}

void sync_tree(const QString& root) {
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(QStringLiteral("No se pudo abrir"), root);
#if defined(__linux__)
    // The descriptor only tells which file system to flush; the tree is not walked.
    int rc = ::syncfs(fd);
#else
    ::sync();
    // sync returns no result, so on this branch only a failed open is reported.
    int rc = 0;
#endif
    int saved = errno;
    ::close(fd);
    errno = saved;
    if (rc != 0) fail(QStringLiteral("No se pudo asegurar en disco"), root);
}
#endif

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // Shared by both platforms, so the reason comes from QFile rather than from a system error
        // code.
        throw FileError(QStringLiteral("No se pudo leer %1: %2").arg(path, file.errorString()));
    }
    return file.readAll();
}

}  // namespace quillan::platform
