#include "retentions/store_write.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <chrono>
#include <filesystem>

#include "core/crypto.h"
#include "core/errors.h"
#include "platform/files.h"
#include "retentions/retention_parser.h"

namespace quillan::retentions {

QString canonical_uuid(const QString& value) {
    static const QRegularExpression form(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    const QString uuid = value.trimmed().toUpper();
    if (!form.match(uuid).hasMatch()) {
        throw ValidationError(
            QStringLiteral("El UUID del XML de retenciones no es válido: %1").arg(value.left(60)));
    }
    return uuid;
}

QString canonical_rfc(const QString& value) {
    static const QRegularExpression form(QStringLiteral("^[A-Z0-9Ñ&]{1,13}$"));
    const QString rfc = value.trimmed().toUpper();
    if (!form.match(rfc).hasMatch())
        throw ValidationError(QStringLiteral("RFC inválido: %1").arg(value.left(40)));
    return rfc;
}

void write_store_file(const QString& target, const QByteArray& bytes,
                      const std::optional<platform::FileStamp>& stamp) {
    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder))
        throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(folder));
    // A temporary name of its own, so that two imports of the same document never write into one file.
    const QString temp = QStringLiteral("%1.%2.part")
                             .arg(target)
                             .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
    const auto discard = [&temp] { QFile::remove(temp); };
    QFile out(temp);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        throw FileError(QStringLiteral("No se pudo crear %1: %2").arg(temp, out.errorString()));
    }
    if (out.write(bytes) != bytes.size() || !out.flush()) {
        const QString reason = out.errorString();
        out.close();
        discard();
        throw FileError(QStringLiteral("No se pudo escribir %1: %2").arg(temp, reason));
    }
    out.close();
    try {
        platform::sync_file(temp);
    } catch (...) {
        discard();
        throw;
    }
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(temp.toStdU16String()),
                            std::filesystem::path(target.toStdU16String()), ec);
    if (ec) {
        discard();
        throw FileError(QStringLiteral("No se pudo reemplazar %1: %2")
                            .arg(target, QString::fromLocal8Bit(ec.message().c_str())));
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
        if (!read)
            return {};
        return QString::fromLatin1(crypto::sha256(read->bytes).toHex());
    } catch (const Error&) {
        return {};
    }
}

}  // namespace quillan::retentions
