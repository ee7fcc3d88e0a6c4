#include "platform/files.h"

#include <QDirIterator>
#include <QFile>

#include "core/errors.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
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

[[noreturn]] void fail(const QString& what, const QString& path) {
#if defined(_WIN32)
    const DWORD code = GetLastError();
    // A full disk is named as such: it is the one cause the user can mend at once.
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
        throw DiskFullError(QStringLiteral("%1 %2: no hay espacio en disco").arg(what, path));
    }
    throw FileError(QStringLiteral("%1 %2 (código %3)").arg(what, path).arg(code));
#else
    const int code = errno;
    if (code == ENOSPC || code == EDQUOT) {
        throw DiskFullError(QStringLiteral("%1 %2: no hay espacio en disco").arg(what, path));
    }
    throw FileError(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(code))));
#endif
}

}  // namespace

#if defined(_WIN32)
void write_file_atomic(const QString& path, const QByteArray& data, bool /*private_file*/) {
    const QString temp = path + QStringLiteral(".new");
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(temp.utf16()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(QStringLiteral("No se pudo crear"), temp);
    DWORD written = 0;
    BOOL ok = WriteFile(h, data.constData(), static_cast<DWORD>(data.size()), &written, nullptr) &&
              written == static_cast<DWORD>(data.size()) && FlushFileBuffers(h);
    CloseHandle(h);
    if (!ok) fail(QStringLiteral("No se pudo escribir"), temp);
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(temp.utf16()), reinterpret_cast<LPCWSTR>(path.utf16()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fail(QStringLiteral("No se pudo reemplazar"), path);
    }
}

void sync_file(const QString& path) {
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(QStringLiteral("No se pudo abrir"), path);
    BOOL ok = FlushFileBuffers(h);
    CloseHandle(h);
    if (!ok) fail(QStringLiteral("No se pudo asegurar en disco"), path);
}

void sync_folder(const QString&) {}

void sync_tree(const QString& root) {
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
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            ::unlink(temp_native.constData());
            errno = saved;
            fail(QStringLiteral("No se pudo escribir"), temp);
        }
        p += n;
        left -= n;
    }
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
    int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(QStringLiteral("No se pudo abrir"), path);
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    errno = saved;
    if (rc != 0) fail(QStringLiteral("No se pudo asegurar en disco"), path);
}

void sync_folder(const QString& dir) {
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
    int rc = ::syncfs(fd);
#else
    ::sync();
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
        throw FileError(QStringLiteral("No se pudo leer %1: %2").arg(path, file.errorString()));
    }
    return file.readAll();
}

}  // namespace quillan::platform
