/*
 * Finds the program's legal documents by slug and reads them as text, or gives their web address.
 * A slug is checked against the fixed list before it becomes part of a path or an address.
 * document_path then tries the folders in order, and read_legal_document reads the file found
 * there under a size limit. The folder list can be replaced at run time, under a mutex.
 */
#include "support/legal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <mutex>

#include "core/config.h"
#include "core/errors.h"

namespace quillan::support {

namespace {

// A local static is built on first use, so the mutex is ready whatever the order in which other
// files' globals start.
std::mutex& folders_mutex() {
    static std::mutex m;
    return m;
}
std::optional<QStringList>& folders_override() {
    static std::optional<QStringList> folders;
    return folders;
}

void check_slug(const QString& slug) {
    if (!is_legal_slug(slug)) throw ValidationError(QStringLiteral("Documento no reconocido"));
}

}  // namespace

const std::vector<LegalDocument>& legal_documents() {
    static const std::vector<LegalDocument> documents = {
        {QStringLiteral("Contrato de licencia de usuario final (EULA)"), QStringLiteral("licencia-de-uso")},
        {QStringLiteral("Términos y condiciones de compra"), QStringLiteral("terminos-y-condiciones")},
        {QStringLiteral("Aviso de privacidad"), QStringLiteral("aviso-de-privacidad")},
        {QStringLiteral("Cancelaciones y devoluciones"), QStringLiteral("cancelaciones-y-devoluciones")},
        {QStringLiteral("Política de soporte"), QStringLiteral("politica-de-soporte")},
        {QStringLiteral("Componentes de terceros"), QStringLiteral("terceros")},
    };
    return documents;
}

bool is_legal_slug(const QString& slug) {
    for (const LegalDocument& d : legal_documents()) {
        // The comparison is exact, so "Terceros" is not recognised while "terceros" is.
        if (d.slug == slug) return true;
    }
    return false;
}

QStringList legal_folders() {
    {
        const std::lock_guard<std::mutex> lock(folders_mutex());
        // The list is copied while the lock is held, so a later set_legal_folders cannot change it
        // under the caller.
        if (folders_override()) return *folders_override();
    }
    // applicationDirPath needs an application object; without one only the embedded resources are
    // searched.
    if (!QCoreApplication::instance()) return {QStringLiteral(":/legal")};
    return legal_folders_for(QCoreApplication::applicationDirPath());
}

QStringList legal_folders_for(const QString& program_dir) {
    const QDir program(program_dir);
    // Order is priority: the embedded copy wins over one on disk. For /opt/app/bin the others are
    // /opt/app/bin/legal and /opt/app/share/cfdi-quillan-pro/legal.
    return {QStringLiteral(":/legal"), program.filePath(QStringLiteral("legal")),
            QDir::cleanPath(program.filePath(QStringLiteral("../share/cfdi-quillan-pro/legal")))};
}

void set_legal_folders(std::optional<QStringList> folders) {
    const std::lock_guard<std::mutex> lock(folders_mutex());
    // nullopt brings back the default folders; an empty list is still an override, and then no
    // document is found.
    folders_override() = std::move(folders);
}

std::optional<QString> document_path(const QString& slug) {
    check_slug(slug);
    for (const QString& folder : legal_folders()) {
        const QFileInfo file(QDir(folder).filePath(slug + QStringLiteral(".html")));
        if (file.isFile()) return file.filePath();
    }
    return std::nullopt;
}

std::optional<QString> read_legal_document(const QString& slug) {
    const std::optional<QString> path = document_path(slug);
    if (!path) return std::nullopt;
    QFile file(*path);
    const qint64 size = file.size();
    if (size > LEGAL_DOCUMENT_MAX_BYTES) {
        throw ValidationError(
            QStringLiteral("el archivo mide %1 bytes y el máximo es %2").arg(size).arg(LEGAL_DOCUMENT_MAX_BYTES));
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileError(QStringLiteral("No se pudo abrir %1: %2").arg(*path, file.errorString()));
    }
    // One byte past the limit is enough to tell a file that grew since it was measured.
    QByteArray bytes = file.read(LEGAL_DOCUMENT_MAX_BYTES + 1);
    if (file.error() != QFileDevice::NoError) {
        throw FileError(QStringLiteral("No se pudo leer %1: %2").arg(*path, file.errorString()));
    }
    if (bytes.size() > LEGAL_DOCUMENT_MAX_BYTES) {
        throw ValidationError(QStringLiteral("el archivo mide más de %1 bytes").arg(LEGAL_DOCUMENT_MAX_BYTES));
    }
    // The limit is checked before the byte order mark goes, so its three bytes count towards it.
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
    return QString::fromUtf8(bytes);
}

QString legal_web_url(const QString& slug) {
    check_slug(slug);
    return config::maker_site() + QStringLiteral("/legal/") + slug + QStringLiteral("/");
}

}  // namespace quillan::support
