/*
 * Reads ZIP archives held in memory through libzip. The constructor opens the bytes read-only and
 * walks the central directory once, so a reader that exists has already passed the archive-wide
 * limits and has its entry list filled. Both `extract` overloads and `read` pass through `stream`,
 * which counts the bytes that really come out against the declared size. `entry_problem` is not
 * called on that path: a caller that wants the per-entry limits must ask before extracting.
 */
#include "sat/zip_reader.h"

#include <zip.h>
#include <QFile>
#include <functional>

#include "core/errors.h"
#include "platform/files.h"
#include "platform/store_files.h"

namespace quillan::sat {

namespace {

// Discards instead of closing, since a read-only archive has no changes to write back; this also
// releases the source the archive took over.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Opens bytes the caller keeps alive for the archive's lifetime; empty when they are not a ZIP.
Archive open_archive(const QByteArray& raw, int flags) {
    if (raw.isEmpty()) return nullptr;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the bytes, which still belong to the QByteArray.
    zip_source_t* source = zip_source_buffer_create(raw.constData(), static_cast<zip_uint64_t>(raw.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return nullptr;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | flags, &error);
    zip_error_fini(&error);
    if (!archive) {
        // libzip takes the source over only when the open succeeds, so after a failure it must be
        // freed here.
        zip_source_free(source);
        return nullptr;
    }
    return Archive(archive);
}

[[noreturn]] void refuse(const char* message) { throw ZipError(QString::fromUtf8(message)); }

const char* const NOT_A_ZIP = "El paquete recibido no es un ZIP válido.";
const char* const OVER_LIMITS = "El paquete SAT supera los límites de seguridad (archivos o tamaño expandido)";

// The archive-wide limits, from the central directory alone; the entries in archive order.
std::vector<ZipEntryInfo> directory(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) refuse(NOT_A_ZIP);
    // Checked before the reserve below, so a huge declared count never turns into a huge
    // allocation.
    if (count > MAX_PACKAGE_ENTRIES) refuse(OVER_LIMITS);

    std::vector<ZipEntryInfo> entries;
    entries.reserve(static_cast<std::size_t>(count));
    // Stays at or under MAX_PACKAGE_EXPANDED, so the subtraction in the loop cannot go below zero.
    // With 1,000,000,000 already counted, 73,741,824 remain and an entry declaring 80,000,000 is
    // refused.
    zip_uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        const auto index = static_cast<zip_uint64_t>(i);
        // Both sizes must be present, because the total here and the checks in `entry_problem` and
        // `stream` rest on them.
        if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
            !(st.valid & ZIP_STAT_COMP_SIZE)) {
            refuse(NOT_A_ZIP);
        }
        // Stops adding once over the limit, so the sum never wraps.
        if (st.size > static_cast<zip_uint64_t>(MAX_PACKAGE_EXPANDED) - total) refuse(OVER_LIMITS);
        total += st.size;
        // The name is for callers and messages; extraction goes by index, so duplicate or missing
        // names still reach the right entry.
        const char* name = zip_get_name(archive, index, 0);
        entries.push_back({index, name ? QString::fromUtf8(name) : QString(), st.size, st.comp_size});
    }
    return entries;
}

}  // namespace

struct ZipReader::Impl {
    QByteArray raw;  // the archive reads from these bytes
    // Declared after `raw` so that it is destroyed first, while the bytes it reads from still
    // exist.
    Archive archive;
};

// The bytes move into Impl before the archive opens, because libzip keeps a pointer to them. If a
// limit refuses the archive, the exception releases both.
ZipReader::ZipReader(QByteArray raw, bool check_consistency) : impl_(std::make_unique<Impl>()) {
    impl_->raw = std::move(raw);
    impl_->archive = open_archive(impl_->raw, check_consistency ? ZIP_CHECKCONS : 0);
    if (!impl_->archive) refuse(NOT_A_ZIP);
    entries_ = directory(impl_->archive.get());
}

// Defined here because the header only declares Impl, and unique_ptr needs the full type to delete
// it.
ZipReader::~ZipReader() = default;

bool ZipReader::opens(const QByteArray& raw) { return open_archive(raw, ZIP_CHECKCONS) != nullptr; }

QString ZipReader::entry_problem(const ZipEntryInfo& entry) {
    if (entry.size > static_cast<std::uint64_t>(MAX_ENTRY_BYTES)) {
        return QStringLiteral("Paquete SAT contiene un XML mayor a 16 MiB");
    }
    // Multiplying avoids the rounding of a division: with 1,000 compressed bytes, 500,000 pass and
    // 500,001 are reported. An entry of zero compressed bytes has no ratio and meets only the size
    // limit.
    if (entry.compressed_size > 0 && entry.size > static_cast<std::uint64_t>(MAX_ENTRY_RATIO) * entry.compressed_size) {
        return QStringLiteral("Paquete SAT presenta compresión anómala");
    }
    return {};
}

void ZipReader::stream(const ZipEntryInfo& entry, const std::function<void(const char*, qsizetype)>& sink) const {
    zip_t* archive = impl_->archive.get();
    Entry file(zip_fopen_index(archive, entry.index, 0));
    if (!file) {
        throw ZipError(QStringLiteral("No se pudo leer %1 del paquete: %2")
                           .arg(entry.name, QString::fromUtf8(zip_strerror(archive))));
    }
    std::vector<char> buffer(64 * 1024);
    zip_uint64_t written = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        // An error can come after earlier pieces have reached the sink, so a caller must treat
        // what it received as incomplete when this throws.
        if (n < 0) {
            throw ZipError(QStringLiteral("No se pudo leer %1 del paquete: %2")
                               .arg(entry.name, QString::fromUtf8(zip_file_strerror(file.get()))));
        }
        if (n == 0) break;
        // Counted before the sink sees the piece: with 100,000 declared, a piece that takes the
        // count to 100,001 is dropped whole.
        written += static_cast<zip_uint64_t>(n);
        // An entry that expands past what its directory declared is a bomb in disguise.
        if (written > entry.size) throw ZipError(QStringLiteral("Paquete SAT presenta compresión anómala"));
        sink(buffer.data(), static_cast<qsizetype>(n));
    }
}

void ZipReader::extract(const ZipEntryInfo& entry, platform::StoreFileWriter& out) const {
    stream(entry, [&out](const char* data, qsizetype size) { out.write(data, size); });
}

void ZipReader::extract(const ZipEntryInfo& entry, const QString& target) const {
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FileError(QStringLiteral("No se pudo crear %1: %2").arg(target, out.errorString()));
    }
    // Begins only after the open succeeded, so a target that could not be opened is left as it
    // was.
    try {
        stream(entry, [&](const char* data, qsizetype size) {
            if (out.write(data, size) != size)
                throw ZipError(QStringLiteral("No se pudo escribir %1: %2").arg(target, out.errorString()));
        });
        // Flushed explicitly because `close` returns nothing, and a failed write of buffered data
        // would otherwise go unnoticed.
        if (!out.flush()) throw ZipError(QStringLiteral("No se pudo escribir %1: %2").arg(target, out.errorString()));
        out.close();
        // The file must be whole on disk before a committed row can point at it.
        platform::sync_file(target);
    } catch (...) {
        // Closed before the removal, since Windows does not delete a file that is still open.
        out.close();
        QFile::remove(target);
        throw;
    }
}

}  // namespace quillan::sat
