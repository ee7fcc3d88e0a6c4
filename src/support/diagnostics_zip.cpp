#include "support/diagnostics_zip.h"

#include <zip.h>

#include <QDir>
#include <QFileInfo>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/errors.h"
#include "platform/store_files.h"

namespace quillan::support {

namespace {

// libzip keeps an error's text inside the error itself: it is copied out before the error goes.
[[noreturn]] void zip_failed(const zip_error_t* from) {
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, zip_error_code_zip(from), zip_error_code_system(from));
    const QString why = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    throw ZipError(QStringLiteral("No se pudo armar el ZIP: ") + why);
}

struct SourceCloser {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

}  // namespace

QByteArray make_zip(const std::vector<ZipEntry>& entries) {
    // The archive is written into a growing memory buffer that outlives the archive (kept by
    // zip_source_keep) and is read back once the archive is closed.
    std::unique_ptr<zip_source_t, SourceCloser> buffer;
    zip_t* archive = nullptr;
    {
        zip_error_t error;
        zip_error_init(&error);
        buffer.reset(zip_source_buffer_create(nullptr, 0, 0, &error));
        if (buffer) {
            zip_source_keep(buffer.get());
            archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
            if (!archive) zip_source_free(buffer.get());  // the reference the archive did not take
        }
        if (!archive) zip_failed(&error);
    }
    const auto entry_failed = [&]() {
        // The archive's error goes with the archive: its codes are kept first.
        zip_error_t copy;
        zip_error_init(&copy);
        zip_error_set(&copy, zip_error_code_zip(zip_get_error(archive)), zip_error_code_system(zip_get_error(archive)));
        zip_discard(archive);
        zip_failed(&copy);
    };
    const auto mtime = static_cast<time_t>(Clock::now_utc().toSecsSinceEpoch());
    for (const ZipEntry& entry : entries) {
        // The bytes stay owned by `entries` until zip_close has read them.
        zip_source_t* data =
            zip_source_buffer(archive, entry.bytes.constData(), static_cast<zip_uint64_t>(entry.bytes.size()), 0);
        if (!data) entry_failed();
        const QByteArray name = entry.name.toUtf8();
        const zip_int64_t index = zip_file_add(archive, name.constData(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(data);
            entry_failed();
        }
        const auto at = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_mtime(archive, at, mtime, 0) != 0) {
            entry_failed();
        }
    }
    if (zip_close(archive) != 0) entry_failed();

    if (zip_source_open(buffer.get()) != 0) zip_failed(zip_source_error(buffer.get()));
    QByteArray out;
    char chunk[65536];
    zip_int64_t n = 0;
    while ((n = zip_source_read(buffer.get(), chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<qsizetype>(n));
    if (n < 0) zip_failed(zip_source_error(buffer.get()));  // the source is closed as it is freed
    zip_source_close(buffer.get());
    return out;
}

QString file_stamp() { return Clock::now_local().toString(QStringLiteral("yyyyMMdd_HHmmss")); }

QString save_unique(const QString& folder, const QString& base, const QByteArray& bytes) {
    // Within this process one save at a time picks its name; another process that takes the same name
    // first makes the rename fail, and the next name is tried.
    static std::mutex naming;
    const std::lock_guard<std::mutex> lock(naming);
    if (!QDir().mkpath(folder)) throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(folder));
    for (int n = 1; n <= 1000; ++n) {
        const QString name = n == 1 ? base + QStringLiteral(".zip") : QStringLiteral("%1_%2.zip").arg(base).arg(n);
        const QString path = QDir(folder).filePath(name);
        if (QFileInfo::exists(path)) continue;
        try {
            // The same bytes already there (someone else's package, made in the same second) are not ours.
            if (platform::write_store_file(path, bytes, true) == platform::Placed::Written) return path;
        } catch (const FileError&) {
            if (!QFileInfo::exists(path)) throw;  // a real failure, not a name taken meanwhile
        }
    }
    throw FileError(QStringLiteral("No hay un nombre libre para %1 en %2").arg(base, folder));
}

void save_new(const QString& path, const QByteArray& bytes) {
    if (QFileInfo::exists(path)) {
        throw ValidationError(QStringLiteral("El archivo %1 ya existe; indique otro nombre.").arg(path));
    }
    if (platform::write_store_file(path, bytes, true) != platform::Placed::Written) {
        throw ValidationError(QStringLiteral("El archivo %1 ya existe; indique otro nombre.").arg(path));
    }
}

}  // namespace quillan::support
