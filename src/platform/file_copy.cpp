#include "platform/file_copy.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/errors.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#endif

namespace quillan::platform {

namespace {

[[noreturn]] void copy_failed(const QString& what, const QString& source, const QString& target,
                              const QString& reason) {
    throw FileError(QStringLiteral("%1 %2 en %3: %4").arg(what, source, target, reason));
}

void make_folder_of(const QString& target) {
    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder))
        throw FileError(QStringLiteral("No se pudo crear la carpeta ") + folder);
}

}  // namespace

#if defined(_WIN32)

std::optional<ReadResult> read_bounded(const QString& path, qint64 limit) {
    QFile file(path);
    auto fail = [&] {
        throw FileError(QStringLiteral("No se pudo leer %1: %2").arg(path, file.errorString()));
    };
    if (!file.open(QIODevice::ReadOnly))
        fail();
    if (file.size() > limit)
        return std::nullopt;
    ReadResult out;
    out.bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError)
        fail();
    if (out.bytes.size() > limit)
        return std::nullopt;
    out.stamp.modified_ns = file.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch() * 1000000;
    out.stamp.permissions = static_cast<unsigned>(file.permissions().toInt());
    return out;
}

bool write_copy(const QString& source, const FileStamp& stamp, const QString& target,
                const QByteArray& bytes) {
    if (QFileInfo::exists(target) &&
        QFileInfo(source).canonicalFilePath() == QFileInfo(target).canonicalFilePath()) {
        return false;
    }
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        make_folder_of(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            copy_failed(QStringLiteral("No se pudo copiar"), source, target, out.errorString());
        }
    }
    if (out.write(bytes) != bytes.size() || !out.flush()) {
        copy_failed(QStringLiteral("No se pudo copiar"), source, target, out.errorString());
    }
    const QDateTime modified = QDateTime::fromMSecsSinceEpoch(stamp.modified_ns / 1000000, Qt::UTC);
    if (!out.setFileTime(modified, QFileDevice::FileModificationTime) ||
        !out.setPermissions(QFileDevice::Permissions::fromInt(static_cast<int>(stamp.permissions)))) {
        copy_failed(QStringLiteral("No se pudieron copiar la fecha y los permisos de"), source, target,
                    out.errorString());
    }
    return true;
}

#else

namespace {

QString last_error() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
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

bool write_all(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

}  // namespace

std::optional<ReadResult> read_bounded(const QString& path, qint64 limit) {
    const QByteArray native = QFile::encodeName(path);
    auto fail = [&] { throw FileError(QStringLiteral("No se pudo leer %1: %2").arg(path, last_error())); };
    Descriptor fd(::open(native.constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail();
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        fail();
    }
    if (st.st_size > limit)
        return std::nullopt;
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
            if (errno == EINTR)
                continue;
            fail();
        }
        if (n == 0)
            break;
        const bool short_read = n < capacity - used;
        used += n;
        if (used > limit)
            return std::nullopt;
        // A regular file gives less than was asked for only at its end: no need to ask again for nothing.
        if (short_read && S_ISREG(st.st_mode))
            break;
        if (used == capacity) {
            // The file grew while it was read: go on, within the limit.
            capacity = std::min<qint64>(capacity * 2, limit + 1);
            out.bytes.resize(capacity);
        }
    }
    out.bytes.resize(used);
    return out;
}

bool write_copy(const QString& source, const FileStamp& stamp, const QString& target,
                const QByteArray& bytes) {
    const QByteArray native = QFile::encodeName(target);
    const QString copy_text = QStringLiteral("No se pudo copiar");
    // A new file is the common case: created exclusively, so that an existing one is noticed by the same
    // call, and with the source's permission bits, which are set again afterwards only when the creation
    // mask takes some of them away or the file was there already.
    const auto wanted = static_cast<mode_t>(stamp.permissions & 07777);
    const int mask = creation_mask();
    bool mode_set =
        mask >= 0 && (wanted & ~static_cast<mode_t>(0777)) == 0 && (wanted & static_cast<mode_t>(mask)) == 0;
    const mode_t create_mode = mode_set ? wanted : 0600;
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0 && errno == ENOENT) {
        make_folder_of(target);
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    }
    if (fd < 0 && errno == EEXIST) {
        mode_set = false;
        struct stat st {};
        if (::stat(native.constData(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == stamp.device &&
            static_cast<std::uint64_t>(st.st_ino) == stamp.inode) {
            return false;  // the source is already where it belongs
        }
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    Descriptor out(fd);
    if (out.get() < 0)
        copy_failed(copy_text, source, target, last_error());
    if (!write_all(out.get(), bytes.constData(), bytes.size()))
        copy_failed(copy_text, source, target, last_error());
    std::int64_t seconds = stamp.modified_ns / 1000000000;
    std::int64_t nanos = stamp.modified_ns % 1000000000;
    if (nanos < 0)
        nanos += 1000000000, --seconds;  // before 1970
    // futimens takes the same seconds-and-nanoseconds pair that stat gives.
    using StatTime = decltype(std::declval<struct stat>().st_mtim);
    const StatTime times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanos)}};
    if (::futimens(out.get(), times) != 0 || (!mode_set && ::fchmod(out.get(), wanted) != 0)) {
        copy_failed(QStringLiteral("No se pudieron copiar la fecha y los permisos de"), source, target,
                    last_error());
    }
    if (!out.close())
        copy_failed(copy_text, source, target, last_error());
    return true;
}

#endif

}  // namespace quillan::platform
