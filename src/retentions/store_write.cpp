#include "retentions/store_write.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <chrono>
#include <filesystem>

#include "core/crypto.h"
#include "core/errors.h"
#include "ingest/cfdi_parser.h"
#include "platform/files.h"
#include "platform/store_files.h"
#include "retentions/retention_parser.h"

namespace quillan::retentions {

QString canonical_uuid(const QString& value) {
    const QString uuid = ingest::canonical_uuid(value);
    if (uuid.isEmpty()) {
        throw ValidationError(QStringLiteral("El UUID del XML de retenciones no es válido: %1").arg(value.left(60)));
    }
    return uuid;
}

QString canonical_rfc(const QString& value) {
    static const QRegularExpression form(QStringLiteral("^[A-Z0-9Ñ&]{1,13}$"));
    const QString rfc = value.trimmed().toUpper();
    if (!form.match(rfc).hasMatch()) throw ValidationError(QStringLiteral("RFC inválido: %1").arg(value.left(40)));
    return rfc;
}

void write_store_file(const QString& target, const QByteArray& bytes, const std::optional<platform::FileStamp>& stamp) {
    // The store's own temporary name (swept at start-up after a crash), forced to disk, then renamed over
    // the target: a stored retention whose bytes differ is a damaged copy of the same document and heals.
    platform::StoreFileWriter out(target);
    out.write(bytes);
    const QString temp = out.keep(true);
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(temp.toStdU16String()),
                            std::filesystem::path(target.toStdU16String()), ec);
    if (ec) {
        QFile::remove(temp);
        throw FileError(
            QStringLiteral("No se pudo reemplazar %1: %2").arg(target, QString::fromLocal8Bit(ec.message().c_str())));
    }
    if (stamp && stamp->modified_ns != 0) {
        // The copy keeps the source's time, as a copy made by the file manager would; failing that is
        // harmless.
        const std::filesystem::file_time_type when =
            std::filesystem::file_time_type::clock::now() +
            std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                std::chrono::system_clock::time_point(std::chrono::nanoseconds(stamp->modified_ns)) -
                std::chrono::system_clock::now());
        ec.clear();
        std::filesystem::last_write_time(std::filesystem::path(target.toStdU16String()), when, ec);
    }
}

QString file_sha256(const QString& path) {
    try {
        const std::optional<platform::ReadResult> read = platform::read_bounded(path, MAX_RETENTION_BYTES);
        if (!read) return {};
        return QString::fromLatin1(crypto::sha256(read->bytes).toHex());
    } catch (const Error&) {
        return {};
    }
}

}  // namespace quillan::retentions
