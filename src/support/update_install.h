#pragma once
// What a verified catalogue offers, and the download of its installer: the address checks, the download to
// a temporary name, the SHA-256, size and "MZ" checks, and the start of the installer.
//
// Threads: download_update blocks and runs on a worker thread; its callbacks run on that thread.
// launch_installer may run on any thread.
#include <QString>
#include <QUrl>
#include <functional>
#include <nlohmann/json.hpp>

namespace quillan::support {

// The payload keys the program reads (absent or mistyped keys read as empty or false).
struct UpdateOffer {
    QString latest_version;
    bool update_available = false;
    bool mandatory = false;
    QString release_notes;
    QString download_url;
    QString sha256;
    QString filename;
};
[[nodiscard]] UpdateOffer read_offer(const nlohmann::json& payload);

// True when the offer names a version newer than this program's.
[[nodiscard]] bool offer_is_newer(const UpdateOffer& offer);
// The release notes, or "Sin notas de versión." when there are none.
[[nodiscard]] QString offer_notes(const UpdateOffer& offer);

// The installer's file name: the last component of `filename` after either kind of slash and any drive
// prefix, "actualizacion.exe" when `filename` is empty. Raises ValidationError for a name that is not a
// plain ".exe" file name ("", ".", "..", characters Windows refuses in names).
[[nodiscard]] QString installer_file_name(const QString& filename);

// `download_url` resolved against the service base; raises ValidationError unless it is https on the
// service's host and port, without user name or password.
[[nodiscard]] QUrl resolve_download_url(const QString& download_url, const QString& base);
// Whether `url` may be fetched for the service at `base`: https, same host, same port (443 when absent),
// no credentials.
[[nodiscard]] bool is_authorised_url(const QUrl& url, const QUrl& base);

struct DownloadControl {
    // Body bytes written so far and the announced size (-1 when none), after each 1 MiB and at the end.
    std::function<void(qint64 received, qint64 total)> progress;
    // Polled while the download runs; true abandons it ("La descarga fue cancelada por el usuario.").
    std::function<bool()> cancelled;
};

// Downloads the offer's installer into the updates folder under a temporary name, checks it and only then
// gives it its name; returns the installer's path. Any failure or a cancel deletes the temporary file and
// raises ValidationError with the text the user is shown.
[[nodiscard]] QString download_update(const UpdateOffer& offer, const DownloadControl& control = {});

// The installer's arguments.
[[nodiscard]] QStringList installer_arguments();
// Whether this system can run the downloaded installer (a Windows build).
[[nodiscard]] bool can_run_installer();
// Starts the installer detached, working in the updates folder. Raises ValidationError when it cannot run.
void launch_installer(const QString& installer_path);

}  // namespace quillan::support
