/*
 * Turns a catalogue payload into an offer, downloads the installer it names and starts it. The
 * payload must already have passed verify_payload, since the signature is not looked at here.
 * download_update settles the file name and address before touching the disk, streams the body
 * into a ".part" file, checks hash, size and leading bytes, and renames the file last. Until that
 * rename a PartialFile guard deletes the temporary file on every exit. launch_installer then hands
 * the finished path to the platform's launcher.
 */
#include "support/update_install.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/build_info.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "platform/installer.h"
#include "sat/client/transport.h"
#include "support/update_catalogue.h"
#include "support/update_version.h"

namespace quillan::support {

namespace {

using nlohmann::json;

// Size of both the write buffer and the hash reads, and so also the step between progress reports.
constexpr qint64 CHUNK = 1048576;
constexpr qint64 MIN_INSTALLER_BYTES = 1024;
constexpr double DOWNLOAD_TIMEOUT_SECONDS = 60;

// The type is tested first because get<std::string>() throws on another type; a number or null
// under the key reads as empty text.
QString text_of(const json& payload, const char* key) {
    const auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// Only a JSON true counts: 1 and "true" both read as false.
bool flag_of(const json& payload, const char* key) {
    const auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
}

QString base_with_slash(const QString& base) {
    QString out = base.trimmed();
    while (out.endsWith(QLatin1Char('/'))) out.chop(1);
    return out + QLatin1Char('/');
}

const QString CANCELLED = QStringLiteral("La descarga fue cancelada por el usuario.");

// Removes the temporary file unless it was given its name.
class PartialFile {
public:
    explicit PartialFile(QString path) : path_(std::move(path)) {}
    ~PartialFile() {
        // Runs during exception unwinding too, so the throws in download_update need no clean-up
        // of their own. A failed removal is ignored.
        if (!kept_) QFile::remove(path_);
    }
    // A copy would delete the same file when it went out of scope, while the original was still in
    // use.
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    void keep() { kept_ = true; }

private:
    QString path_;
    bool kept_ = false;
};

// Hashes the file as read back from disk, so faults in writing are caught as well as faults in
// transfer. The result is upper case to match the form download_update gives the expected hash.
QString file_sha256_upper(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw ValidationError(QStringLiteral("No se pudo leer la actualización descargada: ") + file.errorString());
    }
    crypto::Sha256Stream hash;
    while (!file.atEnd()) {
        const QByteArray piece = file.read(CHUNK);
        // An empty read can mean an error while atEnd() is still false; without this test the loop
        // might never end.
        if (piece.isEmpty() && file.error() != QFileDevice::NoError) {
            throw ValidationError(QStringLiteral("No se pudo leer la actualización descargada: ") + file.errorString());
        }
        hash.update(piece);
    }
    return QString::fromLatin1(hash.finish().toHex().toUpper());
}

}  // namespace

// A payload that is not an object gives the default offer, whose empty version makes
// offer_is_newer false. The address and hash are kept as received and trimmed in download_update.
UpdateOffer read_offer(const json& payload) {
    UpdateOffer offer;
    if (!payload.is_object()) return offer;
    offer.latest_version = text_of(payload, "latest_version").trimmed();
    offer.update_available = flag_of(payload, "update_available");
    offer.mandatory = flag_of(payload, "mandatory");
    offer.release_notes = text_of(payload, "release_notes");
    offer.download_url = text_of(payload, "download_url");
    offer.sha256 = text_of(payload, "sha256");
    offer.filename = text_of(payload, "filename");
    return offer;
}

bool offer_is_newer(const UpdateOffer& offer) {
    // The service's flag alone is not enough: the version must also compare strictly greater, so
    // an equal one is not offered. `mandatory` plays no part here.
    return !offer.latest_version.isEmpty() && offer.update_available &&
           version_key(offer.latest_version) > version_key(build_info::APP_VERSION);
}

QString offer_notes(const UpdateOffer& offer) {
    const QString notes = offer.release_notes.trimmed();
    return notes.isEmpty() ? QStringLiteral("Sin notas de versión.") : notes;
}

QString installer_file_name(const QString& filename) {
    const QString given = filename.trimmed();
    // Only a blank name gets the default. A name such as "folder/" is not blank but loses
    // everything at the slash, and is refused below.
    if (given.isEmpty()) return QStringLiteral("actualizacion.exe");
    // lastIndexOf gives -1 when there is no slash, and adding 1 then keeps the whole text.
    // "C:\temp\setup.exe" becomes "setup.exe".
    QString name = given.mid(given.lastIndexOf(QRegularExpression(QStringLiteral("[/\\\\]"))) + 1);
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    // A drive can remain without any slash, as in "C:setup.exe". It is removed before the check
    // below, which would refuse its colon.
    name.remove(drive);
    // Besides the names that are no file, Windows refuses these characters in a name; ":" would also open an
    // alternate data stream of another file.
    static const QRegularExpression refused(QStringLiteral("[<>:\"|?*\\x00-\\x1f]"));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(refused) ||
        !name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) {
        throw ValidationError(QStringLiteral("El archivo de actualización no es un ejecutable Windows válido."));
    }
    return name;
}

// Applied both to the first address and to each redirect, so the two follow the same rule. An
// absent port counts as 443 on either side.
bool is_authorised_url(const QUrl& url, const QUrl& base) {
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.host().compare(base.host(), Qt::CaseInsensitive) == 0 && url.port(443) == base.port(443) &&
           url.userName().isEmpty() && url.password().isEmpty();
}

// An absolute link replaces the base entirely and "//other/a.exe" replaces its host, so the check
// has to be made on the resolved address and not on the text received.
QUrl resolve_download_url(const QString& download_url, const QString& base) {
    const QUrl service(base_with_slash(base));
    const QUrl url = service.resolved(QUrl(download_url.trimmed()));
    if (!is_authorised_url(url, service)) {
        throw ValidationError(
            QStringLiteral("El enlace de actualización no corresponde al servidor autorizado Tovik."));
    }
    return url;
}

QString download_update(const UpdateOffer& offer, const DownloadControl& control) {
    const QString download_url = offer.download_url.trimmed();
    // Hex digits may come in either case, so both sides are compared in upper case. The form of
    // the hash is not checked here; a malformed one simply fails the comparison after the
    // download.
    const QString expected = offer.sha256.trimmed().toUpper();
    if (download_url.isEmpty() || expected.isEmpty()) {
        throw ValidationError(QStringLiteral("La actualización publicada no contiene URL o SHA-256."));
    }
    // The name and address are checked before any folder is made or file removed, so a refused
    // offer leaves an earlier download untouched.
    const QString name = installer_file_name(offer.filename);
    const QString base = config::update_base_url();
    const QUrl url = resolve_download_url(download_url, base);
    const QUrl service(base_with_slash(base));

    const QString folder = config::updates_dir();
    if (!QDir().mkpath(folder)) {
        throw ValidationError(QStringLiteral("No se pudo crear la carpeta de actualizaciones %1.").arg(folder));
    }
    const QString target = QDir(folder).filePath(name);
    const QString partial = target + QStringLiteral(".part");
    // The old installer must go because QFile::rename does not overwrite. From here on a failed
    // download leaves no installer under this name.
    if (QFileInfo::exists(target) && !QFile::remove(target)) {
        throw ValidationError(QStringLiteral("No se pudo reemplazar la actualización anterior %1.").arg(target));
    }
    QFile::remove(partial);  // left by a run that was killed half-way
    // Declared before `out` so that it is destroyed after it: on an exception the file is closed
    // first, and Windows does not normally delete a file that is still open.
    PartialFile cleanup(partial);
    QFile out(partial);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw ValidationError(QStringLiteral("No se pudo crear el archivo de la actualización: ") + out.errorString());
    }

    // An empty callback counts as not cancelled, which makes the default DownloadControl usable.
    auto cancelled = [&control] { return control.cancelled && control.cancelled(); };
    qint64 written = 0;
    // Stays -1 until the transport reports a total.
    qint64 announced = -1;
    QByteArray chunk;
    chunk.reserve(CHUNK);
    // Writes the buffer out and empties it. A short write counts as a failure, and `written` grows
    // only afterwards, so progress reports bytes handed to the file and not merely received.
    auto write_chunk = [&] {
        if (chunk.isEmpty()) return;
        if (out.write(chunk) != chunk.size()) {
            throw ValidationError(QStringLiteral("No se pudo guardar la actualización descargada: ") +
                                  out.errorString());
        }
        written += chunk.size();
        chunk.clear();
        if (control.progress) control.progress(written, announced);
    };

    sat::HttpGetRequest request;
    request.url = url.toString(QUrl::FullyEncoded);
    request.headers = {{QByteArrayLiteral("User-Agent"), update_user_agent()}};
    request.timeout = sat::HttpTimeout::single(DOWNLOAD_TIMEOUT_SECONDS);
    // `service` is captured by reference, which holds because the request is used only inside this
    // function.
    request.check_redirect = [&service](const QString& next) {
        if (!is_authorised_url(QUrl(next), service)) {
            throw ValidationError(QStringLiteral("La descarga fue redirigida a un servidor no autorizado."));
        }
    };
    // Keeps the announced total for write_chunk and polls for a cancel. The exception thrown here
    // is what stops the transfer; the transport's own byte count is not used.
    request.progress = [&](qint64, qint64 total) {
        announced = total;
        if (cancelled()) throw ValidationError(CANCELLED);
    };
    long status = 0;
    try {
        status = sat::http_get(request, [&](const char* data, std::size_t size) {
                     const char* at = data;
                     qsizetype left = static_cast<qsizetype>(size);
                     while (left > 0) {
                         // Fills the buffer to exactly CHUNK before writing. With 1000000 bytes
                         // held and 100000 arriving, 48576 complete the chunk, it is written, and
                         // the other 51424 start the next. As a full buffer is emptied at once,
                         // `take` is never zero.
                         const qsizetype take = std::min<qsizetype>(left, CHUNK - chunk.size());
                         chunk.append(at, take);
                         at += take;
                         left -= take;
                         if (chunk.size() == CHUNK) write_chunk();
                     }
                 }).status;
    } catch (const ValidationError&) {
        throw;
    } catch (const std::exception& e) {
        throw ValidationError(QStringLiteral("No se pudo descargar la actualización: ") + error_message(e));
    }
    // Other success codes are refused too, since a 206 or 204 does not bring the whole file. The
    // body may already be in the partial file, which the guard then deletes.
    if (status != 200) {
        throw ValidationError(
            QStringLiteral("No se pudo descargar la actualización: el servidor respondió con el estado HTTP %1.")
                .arg(status));
    }
    write_chunk();
    // Gives a final report even when the buffer was empty and write_chunk returned early.
    // Otherwise the last figures are reported twice, so the callback must accept repeats.
    if (control.progress) control.progress(written, announced);
    // close() returns nothing, so flushing first is how a late write error, such as a full disk,
    // is noticed. The file must be complete before it is hashed.
    if (!out.flush()) {
        throw ValidationError(QStringLiteral("No se pudo guardar la actualización descargada: ") + out.errorString());
    }
    out.close();
    // The transport no longer polls after the transfer, so a cancel is looked for here and again
    // before the rename.
    if (cancelled()) throw ValidationError(CANCELLED);

    const QString actual = file_sha256_upper(partial);
    if (actual != expected) {
        throw ValidationError(
            QStringLiteral("La actualización descargada no superó la validación SHA-256.\n\nEsperado: %1\nObtenido: %2")
                .arg(expected, actual));
    }
    QFile check(partial);
    QByteArray head;
    // If the file cannot be opened `head` stays empty, and the test below refuses it with the same
    // message.
    if (check.open(QIODevice::ReadOnly)) head = check.read(2);
    if (check.size() < MIN_INSTALLER_BYTES || head != QByteArrayLiteral("MZ")) {
        throw ValidationError(QStringLiteral("El archivo descargado no parece ser un instalador Windows válido."));
    }
    // Closed before the rename because Windows normally refuses to rename a file that is open.
    check.close();
    if (cancelled()) throw ValidationError(CANCELLED);
    // The last step that can fail, so a file this function leaves under the final name has passed
    // all the checks.
    if (!QFile::rename(partial, target)) {
        throw ValidationError(QStringLiteral("No se pudo dar su nombre a la actualización descargada %1.").arg(target));
    }
    cleanup.keep();
    return target;
}

QStringList installer_arguments() { return {QStringLiteral("/NORESTART"), QStringLiteral("/CLOSEAPPLICATIONS")}; }

bool can_run_installer() {
    const platform::InstallerLauncher launcher = platform::installer_launcher();
    // A launcher without an `available` function counts as unable to run; calling the empty
    // function would throw.
    return launcher.available && launcher.available();
}

// Tests availability itself, so it does not depend on an earlier can_run_installer call.
// `installer_path` should be the path download_update returned, as the file checks are not
// repeated.
void launch_installer(const QString& installer_path) {
    const platform::InstallerLauncher launcher = platform::installer_launcher();
    if (!launcher.available || !launcher.available()) {
        throw ValidationError(QStringLiteral("En este sistema no se puede ejecutar el instalador de Windows."));
    }
    if (!launcher.start(installer_path, installer_arguments(), config::updates_dir())) {
        throw ValidationError(
            QStringLiteral("No se pudo iniciar el instalador de la actualización %1.").arg(installer_path));
    }
}

}  // namespace quillan::support
