#include "platform/file_copy.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "platform/store_files.h"

#if defined(_WIN32)
#include <algorithm>

#include "platform/windows_files.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#endif

namespace quillan::platform {

namespace {

// A final name already taken by another file: the same bytes mean the copy is already there; other bytes
// are never replaced. Written and published like any copy, so that the rename that never replaces settles
// it, also when the other file goes meanwhile.
bool copy_to_taken_name(const QString& source, const FileStamp& stamp, const QString& target, const QByteArray& bytes) {
    StoreFileWriter writer(target, &stamp, source);
    writer.write(bytes);
    return writer.publish(false, &bytes) == Placed::Written;
}

}  // namespace

#if defined(_WIN32)

std::optional<ReadResult> read_bounded(const QString& path, qint64 limit) {
    auto fail = [&](DWORD code) {
        throw FileError(
            QStringLiteral("No se pudo leer %1: %2").arg(QDir::toNativeSeparators(path), win::error_text(code)));
    };
    // Others may keep reading, writing or renaming it meanwhile, as on Linux.
    HANDLE h =
        CreateFileW(win::native(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(GetLastError());
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{h};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) fail(GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) fail(ERROR_DIRECTORY);
    const auto size = static_cast<qint64>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    if (size > limit) return std::nullopt;
    ReadResult out;
    out.stamp.modified_ns = win::unix_ns(info.ftLastWriteTime);
    // Qt's permission flags, as QFileInfo gives them on Windows: everyone reads, and writes unless read-only.
    unsigned permissions =
        QFileDevice::ReadOwner | QFileDevice::ReadUser | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
        permissions |=
            QFileDevice::WriteOwner | QFileDevice::WriteUser | QFileDevice::WriteGroup | QFileDevice::WriteOther;
    }
    out.stamp.permissions = permissions;
    const win::FileIdentity id = win::identity_of(info);
    out.stamp.device = id.volume;
    out.stamp.inode = id.index;
    // One byte more than the file had is asked for: a short read is the end of the file.
    qint64 capacity = std::min(size, limit) + 1;
    out.bytes.resize(capacity);
    qint64 used = 0;
    while (true) {
        const DWORD want = static_cast<DWORD>(std::min<qint64>(capacity - used, qint64{1} << 30));
        DWORD got = 0;
        if (!ReadFile(h, out.bytes.data() + used, want, &got, nullptr)) fail(GetLastError());
        if (got == 0) break;
        used += got;
        if (used > limit) return std::nullopt;
        if (used == capacity) {
            // The file grew while it was read: go on, within the limit.
            capacity = std::min<qint64>(capacity * 2, limit + 1);
            out.bytes.resize(capacity);
        }
    }
    out.bytes.resize(used);
    return out;
}

bool write_copy(const QString& source, const FileStamp& stamp, const QString& target, const QByteArray& bytes,
                bool durable) {
    // A taken final name is rare; the identity of what holds it tells whether it is the source itself.
    if (const std::optional<win::FileIdentity> there = win::identity(target)) {
        if (there->volume == stamp.device && there->index == stamp.inode) return false;
        return copy_to_taken_name(source, stamp, target, bytes);
    }
    StoreFileWriter writer(target, &stamp, source);
    writer.write(bytes);
    return writer.publish(durable, &bytes) == Placed::Written;
}

#else

namespace {

QString last_error() { return QString::fromLocal8Bit(std::strerror(errno)); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    // Closes now, for the error a close may report on a written file.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace

std::optional<ReadResult> read_bounded(const QString& path, qint64 limit) {
    const QByteArray native = QFile::encodeName(path);
    auto fail = [&] { throw FileError(QStringLiteral("No se pudo leer %1: %2").arg(path, last_error())); };
    Descriptor fd(::open(native.constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail();
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        fail();
    }
    if (st.st_size > limit) return std::nullopt;
    ReadResult out;
    out.stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.stamp.permissions = static_cast<unsigned>(st.st_mode & 07777);
    out.stamp.device = static_cast<std::uint64_t>(st.st_dev);
    out.stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    // One byte more than the file had is asked for: a short read is the end of the file.
    qint64 capacity = std::min<qint64>(static_cast<qint64>(st.st_size), limit) + 1;
    out.bytes.resize(capacity);
    qint64 used = 0;
    while (true) {
        const ssize_t n = ::read(fd.get(), out.bytes.data() + used, static_cast<size_t>(capacity - used));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail();
        }
        if (n == 0) break;
        const bool short_read = n < capacity - used;
        used += n;
        if (used > limit) return std::nullopt;
        // A regular file gives less than was asked for only at its end: no need to ask again for nothing.
        if (short_read && S_ISREG(st.st_mode)) break;
        if (used == capacity) {
            // The file grew while it was read: go on, within the limit.
            capacity = std::min<qint64>(capacity * 2, limit + 1);
            out.bytes.resize(capacity);
        }
    }
    out.bytes.resize(used);
    return out;
}

bool write_copy(const QString& source, const FileStamp& stamp, const QString& target, const QByteArray& bytes,
                bool durable) {
    // A taken final name is rare (a file imported again from the store itself, or a leftover of a lost
    // database); one stat tells it before anything is written.
    struct stat st {};
    if (::stat(QFile::encodeName(target).constData(), &st) == 0) {
        if (static_cast<std::uint64_t>(st.st_dev) == stamp.device &&
            static_cast<std::uint64_t>(st.st_ino) == stamp.inode)
            return false;  // the source is already where it belongs
        return copy_to_taken_name(source, stamp, target, bytes);
    }
    StoreFileWriter writer(target, &stamp, source);
    writer.write(bytes);
    return writer.publish(durable, &bytes) == Placed::Written;
}

#endif

}  // namespace quillan::platform
