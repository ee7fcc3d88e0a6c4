#include "backup/zip_stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <QFile>
#include <QFileInfo>
#include <exception>

#include "backup/backup_crypto.h"
#include "backup/zip_check.h"
#include "core/clock.h"
#include "core/errors.h"

namespace quillan::backup {

struct ZipStream::State {
    GCMZipWriter* sink = nullptr;
    archive* a = nullptr;
    std::exception_ptr error;  // what the sink raised inside libarchive's callback
    bool closed = false;
    bool discarding = false;  // abandoned: whatever libarchive still writes is dropped
    // Counted as the archive is written: what a restore would refuse is never finished.
    RestoreLimits limits = restore_limits();
    qint64 entries = 0;
    qint64 bytes = 0;
};

namespace {

la_ssize_t write_cb(archive*, void* data, const void* buffer, size_t length) {
    auto* s = static_cast<ZipStream::State*>(data);
    if (s->discarding) return static_cast<la_ssize_t>(length);
    try {
        return static_cast<la_ssize_t>(s->sink->write(static_cast<const char*>(buffer), static_cast<qint64>(length)));
    } catch (...) {
        s->error = std::current_exception();
        return -1;
    }
}

void check(ZipStream::State& s, int rc) {
    if (s.error) std::rethrow_exception(s.error);
    if (rc < ARCHIVE_WARN) {
        throw ZipError(
            QStringLiteral("No se pudo escribir el ZIP: %1").arg(QString::fromUtf8(archive_error_string(s.a))));
    }
}

struct EntryPtr {
    archive_entry* e = archive_entry_new();
    ~EntryPtr() { archive_entry_free(e); }
};

void header(ZipStream::State& s, const QString& name, const QDateTime& mtime) {
    if (++s.entries > s.limits.entries) restore_limits_exceeded();
    EntryPtr entry;
    const QByteArray utf8 = name.toUtf8();
    archive_entry_set_pathname_utf8(entry.e, utf8.constData());
    archive_entry_set_filetype(entry.e, AE_IFREG);
    archive_entry_set_perm(entry.e, 0644);
    // No size: the writer then records sizes in a ZIP64 data descriptor after the data, which also
    // holds for a file that grows while it is read.
    const QDateTime t = mtime.isValid() ? mtime : Clock::now_local();
    archive_entry_set_mtime(entry.e, t.toSecsSinceEpoch(), 0);
    check(s, archive_write_header(s.a, entry.e));
}

void data(ZipStream::State& s, const char* bytes, qint64 size) {
    s.bytes += size;
    if (s.bytes > s.limits.bytes) restore_limits_exceeded();
    const la_ssize_t n = archive_write_data(s.a, bytes, static_cast<size_t>(size));
    if (s.error) std::rethrow_exception(s.error);
    if (n < 0 || n != size) {
        throw ZipError(
            QStringLiteral("No se pudo escribir el ZIP: %1").arg(QString::fromUtf8(archive_error_string(s.a))));
    }
}

}  // namespace

ZipStream::ZipStream(GCMZipWriter& sink) : s_(std::make_unique<State>()) {
    s_->sink = &sink;
    s_->a = archive_write_new();
    if (!s_->a) throw ZipError(QStringLiteral("No se pudo iniciar el ZIP"));
    check(*s_, archive_write_set_format_zip(s_->a));
    check(*s_, archive_write_set_option(s_->a, "zip", "compression", "deflate"));
    // Level 6 is zlib's default; older libarchive has no option for it and uses that default.
    archive_write_set_option(s_->a, "zip", "compression-level", "6");
    check(*s_, archive_write_set_bytes_per_block(s_->a, 65536));
    check(*s_, archive_write_set_bytes_in_last_block(s_->a, 1));
    check(*s_, archive_write_open2(s_->a, s_.get(), nullptr, write_cb, nullptr, nullptr));
}

ZipStream::~ZipStream() {
    if (!s_->closed) {
        // An abandoned archive is closed into nothing: archive_write_fail would skip the close and leak
        // libarchive's buffers, and the container it went to is deleted by its owner anyway.
        s_->discarding = true;
        archive_write_close(s_->a);
    }
    archive_write_free(s_->a);
}

bool ZipStream::add_file(const QString& name, const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    header(*s_, name, QFileInfo(path).lastModified());
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(buffer.data(), buffer.size());
        if (n < 0) throw FileError(QStringLiteral("No se pudo leer %1: %2").arg(path, f.errorString()));
        if (n == 0) break;
        data(*s_, buffer.constData(), n);
    }
    check(*s_, archive_write_finish_entry(s_->a));
    return true;
}

void ZipStream::add_bytes(const QString& name, const QByteArray& bytes, const QDateTime& mtime) {
    header(*s_, name, mtime);
    if (!bytes.isEmpty()) data(*s_, bytes.constData(), bytes.size());
    check(*s_, archive_write_finish_entry(s_->a));
}

void ZipStream::begin_entry(const QString& name, const QDateTime& mtime) { header(*s_, name, mtime); }

void ZipStream::write_data(const char* bytes, qint64 size) {
    if (size > 0) data(*s_, bytes, size);
}

void ZipStream::end_entry() { check(*s_, archive_write_finish_entry(s_->a)); }

void ZipStream::close() {
    if (s_->closed) return;
    check(*s_, archive_write_close(s_->a));
    s_->closed = true;
}

}  // namespace quillan::backup
