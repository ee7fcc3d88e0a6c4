/*
 * Works out where the program keeps its files and gives access to its stored preferences. Paths
 * are derived from the environment and cached, and the path functions only compute names;
 * ensure_folders() makes the main folders. Preferences go through settings(), which sets a damaged
 * file aside and leaves a notice for take_settings_notice(). The key functions build the names
 * under which values are stored, the typed getters fall back to defaults when a value is blank,
 * and settings_keys() describes the keys as patterns that find_setting_key() matches against.
 */
#include "core/config.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/per_thread.h"
#include "core/process_log.h"

namespace quillan::config {

namespace {
QString join(const QString& a, const QString& b) { return QDir(a).filePath(b); }
// Gives an empty RFC a segment of its own, as in "sync/NONE/enabled"; an empty segment would not
// match the "{rfc}" pattern in find_setting_key().
QString sync_rfc(const QString& rfc) { return rfc.isEmpty() ? QStringLiteral("NONE") : rfc; }
}  // namespace

namespace {

// The program's folders follow the environment; they are worked out again only when it has changed
// (an import asks for the store folder once per file).
struct Folders {
    // The environment value the three paths were derived from; a different value makes them stale.
    QString key;
    QString base;
    QString data;
    QString xml;
};

// The reference points at the cached object, which a later call may rewrite after the environment
// changes, so callers copy the string they need.
const Folders& folders() {
    static PerThread<Folders> per_thread;
    Folders& cached = per_thread.get();
    // The folder named by LOCALAPPDATA, or else the one under the home folder.
    QString key = qEnvironmentVariable("LOCALAPPDATA");
    const bool from_home = key.isEmpty();
    // An environment value cannot contain a null character, so the prefix keeps the two sources
    // apart. If HOME was "/home/u" and LOCALAPPDATA is later set to the same text, the keys still
    // differ and the paths are worked out again.
    if (from_home) key = QChar(u'\0') + qEnvironmentVariable("HOME");
    // An empty base means nothing has been computed yet; the key alone cannot tell, since it also
    // starts out empty.
    if (cached.base.isEmpty() || key != cached.key) {
        const QString root = from_home ? QDir(QDir::homePath()).filePath(QStringLiteral("AppData/Local")) : key;
        cached.base = QDir::cleanPath(join(root, QStringLiteral("CFDI_Quillan_PRO")));
        cached.data = join(cached.base, QStringLiteral("data"));
        cached.xml = join(cached.data, QStringLiteral("xml"));
        // Stored last because the root above is still taken from this string.
        cached.key = std::move(key);
    }
    return cached;
}

}  // namespace

// This and the path functions below touch no disk. The folders for updates, diagnostics and
// temporary QR images are not among those ensure_folders() makes, so their existence cannot be
// assumed.
QString base_dir() { return folders().base; }

QString data_dir() { return folders().data; }
QString db_path() { return join(data_dir(), QStringLiteral("cfdi_local.sqlite3")); }
// The prefix already ends in three slashes, so a path such as "/home/u/x" yields four, the usual
// form for an absolute path in an SQLite URL. On Windows the backslashes become forward slashes.
QString database_url() { return QStringLiteral("sqlite:///") + QDir::fromNativeSeparators(db_path()); }
QString xml_dir() { return folders().xml; }
QString packages_dir() { return join(data_dir(), QStringLiteral("packages")); }
QString cert_dir() { return join(data_dir(), QStringLiteral("fiel")); }
QString backup_dir() { return join(data_dir(), QStringLiteral("backups")); }
QString updates_dir() { return join(data_dir(), QStringLiteral("updates")); }
QString export_dir() { return join(base_dir(), QStringLiteral("exportaciones")); }
QString diagnostics_dir() { return join(export_dir(), QStringLiteral("diagnosticos")); }
QString qr_temp_dir() { return join(export_dir(), QStringLiteral("qr_temporal")); }

QString lock_file() { return join(base_dir(), QStringLiteral("cfdi_pro.lock")); }
QString fernet_key_sealed_file() { return join(data_dir(), QStringLiteral(".fernet_key.dpapi")); }
QString fernet_key_plain_file() { return join(data_dir(), QStringLiteral(".fernet_key")); }
QString process_log_file() { return join(data_dir(), QStringLiteral("process_events.jsonl")); }
QString startup_error_log_file() { return join(data_dir(), QStringLiteral("error_inicio.log")); }
QString sat_journal_file() { return join(data_dir(), QStringLiteral("sat_responses.jsonl")); }
QString custom_report_templates_file() { return join(data_dir(), QStringLiteral("custom_report_templates.json")); }
QString diot_provider_config_file() { return join(data_dir(), QStringLiteral("diot_provider_config.json")); }
QString restore_pending_file() { return join(data_dir(), QStringLiteral("restore_pending.json")); }
QString restore_result_file() { return join(data_dir(), QStringLiteral("restore_result.json")); }
// Lies beside the data folder rather than inside it, so replacing the data folder leaves it alone.
// The stamp keeps separate runs apart.
QString restore_work_dir(const QString& stamp) { return join(base_dir(), QStringLiteral("_restaurando_") + stamp); }

QString app_icon_file() {
    // The program's own folder is known only once a QCoreApplication exists; before that the
    // current folder stands in for it.
    QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    return join(join(dir, QStringLiteral("assets")), QStringLiteral("CFDI_Quillan_PRO.png"));
}

// Can run on every start: mkpath accepts folders that already exist and makes missing parents, and
// the permissions are simply set again.
void ensure_folders() {
    // Only this user may enter the base folder: the database, the XML store and the e.firma copies live under
    // it, and what the usual umask makes there would otherwise be readable by every local user. Closed before
    // anything is made inside it (and again on every start, for folders made by older versions). Windows
    // keeps its own per-user rights on the local application data folder.
    QDir().mkpath(base_dir());
    // The execute right is needed as well, because without it the owner could not enter the
    // folder.
    QFile::setPermissions(base_dir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const QString& dir : {data_dir(), xml_dir(), packages_dir(), cert_dir(), backup_dir(), export_dir()}) {
        QDir().mkpath(dir);
    }
}

namespace {
// Guards the notice below and lets one thread at a time set a damaged file aside.
std::mutex g_settings_mutex;
QString g_settings_notice;

std::unique_ptr<QSettings> open_settings() {
    return std::make_unique<QSettings>(QString::fromLatin1(SETTINGS_ORGANIZATION),
                                       QString::fromLatin1(SETTINGS_APPLICATION));
}
}  // namespace

// Hands the caller a new QSettings on each call. A file that parses is returned at once without
// locking; only a format error takes the slower path of renaming the file, recording a notice and
// opening again.
std::unique_ptr<QSettings> settings() {
    std::unique_ptr<QSettings> opened = open_settings();
    // Other statuses, such as an access error, are passed on to the caller with the object; only
    // unparsable content leads to the rename.
    if (opened->status() != QSettings::FormatError) return opened;
    const std::lock_guard<std::mutex> lock(g_settings_mutex);
    const QString file = opened->fileName();
    // Dropped unsaved: what it parsed must not be written over the damaged file. Qt reports the damage only
    // to the first object that reads the changed file, so this one sets it aside.
    opened.reset();
    const QString aside =
        file + QStringLiteral(".danado-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString notice;
    // QFile::rename does not overwrite an existing file, so an earlier copy with the same second
    // in its name is kept and the second message applies.
    if (QFile::rename(file, aside)) {
        notice = QStringLiteral(
                     "El archivo de preferencias %1 estaba dañado y se guardó aparte como %2. El programa "
                     "sigue con las preferencias predeterminadas: revise en Configuración los servicios del "
                     "SAT y las demás opciones.")
                     .arg(file, aside);
    } else {
        notice = QStringLiteral(
                     "El archivo de preferencias %1 está dañado y no se pudo apartar; no se modificará. "
                     "Las preferencias que no se lean usan su valor predeterminado.")
                     .arg(file);
    }
    // Holds one message only: a newer one replaces a notice that has not been taken yet.
    g_settings_notice = notice;
    try {
        // The mutex is still held here, so log_event() must not lead back to
        // take_settings_notice() or to this branch on the same thread, which would deadlock.
        log_event(QStringLiteral("CONFIGURACION"), notice, QStringLiteral("WARNING"));
    } catch (...) {
        // The warning still reaches the user through take_settings_notice().
    }
    std::fprintf(stderr, "%s\n", notice.toUtf8().constData());
    // After a successful rename the file is gone, so this object starts empty and every getter
    // gives its default.
    return open_settings();
}

QString take_settings_notice() {
    const std::lock_guard<std::mutex> lock(g_settings_mutex);
    // Reading also clears the notice, so one caller shows it once and later calls get an empty
    // string.
    return std::exchange(g_settings_notice, QString());
}

// These functions return names under which values are already stored on users' machines. Changing
// one leaves the old value behind unread, and the matching pattern in settings_keys() has to
// change with it.
QString key_last_rfc_id() { return QStringLiteral("last_rfc_id"); }
QString key_close_behavior() { return QStringLiteral("close/behavior"); }
// Column 3 of a table keyed "x" is stored as "columns/x/3".
QString key_columns(const QString& table_key, int column) {
    return QStringLiteral("columns/%1/%2").arg(table_key).arg(column);
}
QString key_xml_layout_v2(const QString& rfc) { return QStringLiteral("xml_layout/v2_emitidas_recibidas/") + rfc; }
QString key_sync_enabled(const QString& rfc) {
    return QStringLiteral("sync/") + sync_rfc(rfc) + QStringLiteral("/enabled");
}
QString key_sync_last_date(const QString& rfc) {
    return QStringLiteral("sync/") + sync_rfc(rfc) + QStringLiteral("/last_date");
}
QString key_sync_last_run(const QString& rfc) {
    return QStringLiteral("sync/") + sync_rfc(rfc) + QStringLiteral("/last_run");
}
QString key_efirma_alert(const QString& rfc) { return QStringLiteral("efirma/alert/") + rfc; }
QString key_support_email() { return QStringLiteral("support/email"); }

// A value made only of spaces counts as not set, here and in the other text getters.
QString support_email() {
    QString value = settings()->value(key_support_email()).toString().trimmed();
    return value.isEmpty() ? DEFAULT_SUPPORT_EMAIL : value;
}

QString key_maker_site() { return QStringLiteral("support/site"); }
QString key_maker_address() { return QStringLiteral("support/address"); }
QString key_maker_rights() { return QStringLiteral("support/rights"); }

namespace {
QString text_setting(const QString& key, const QString& fallback) {
    const QString value = settings()->value(key).toString().trimmed();
    return value.isEmpty() ? fallback : value;
}
}  // namespace

// Removes trailing slashes so that a path can be appended with one of its own. A setting of just
// "//" is reduced to nothing and gives the default.
QString maker_site() {
    QString site = text_setting(key_maker_site(), DEFAULT_MAKER_SITE);
    while (site.endsWith(QLatin1Char('/'))) site.chop(1);
    return site.isEmpty() ? DEFAULT_MAKER_SITE : site;
}
QString maker_address() { return text_setting(key_maker_address(), DEFAULT_MAKER_ADDRESS); }
QString maker_rights() { return text_setting(key_maker_rights(), DEFAULT_MAKER_RIGHTS); }

namespace {
struct EndpointDefault {
    const char* name;
    const char* url;
};
// Each name serves both as the lookup key and as the last part of the setting that overrides its
// address, so renaming one disconnects any stored override. The order here is the order of
// sat_endpoint_names().
constexpr EndpointDefault SAT_ENDPOINTS[] = {
    {"autenticacion", "https://cfdidescargamasivasolicitud.clouda.sat.gob.mx/Autenticacion/Autenticacion.svc"},
    {"solicitud", "https://cfdidescargamasivasolicitud.clouda.sat.gob.mx/SolicitaDescargaService.svc"},
    {"verificacion", "https://cfdidescargamasivasolicitud.clouda.sat.gob.mx/VerificaSolicitudDescargaService.svc"},
    {"descarga", "https://cfdidescargamasiva.clouda.sat.gob.mx/DescargaMasivaService.svc"},
    {"retenciones_autenticacion",
     "https://retendescargamasivasolicitud.clouda.sat.gob.mx/Autenticacion/Autenticacion.svc"},
    {"retenciones_solicitud", "https://retendescargamasivasolicitud.clouda.sat.gob.mx/SolicitaDescargaService.svc"},
    {"retenciones_verificacion",
     "https://retendescargamasivasolicitud.clouda.sat.gob.mx/VerificaSolicitudDescargaService.svc"},
    {"retenciones_descarga", "https://retendescargamasiva.clouda.sat.gob.mx/DescargaMasivaService.svc"},
    {"consulta_cfdi", "https://consultaqr.facturaelectronica.sat.gob.mx/ConsultaCFDIService.svc"},
};
}  // namespace

const QStringList& sat_endpoint_names() {
    // Built on the first call and then shared; C++ makes this initialization happen once even with
    // several threads.
    static const QStringList names = [] {
        QStringList out;
        for (const EndpointDefault& e : SAT_ENDPOINTS) out << QString::fromLatin1(e.name);
        return out;
    }();
    return names;
}

QString key_sat_endpoint(const QString& name) { return QStringLiteral("sat/endpoint/") + name; }

// An unknown name gives an empty string, which sat_endpoint() passes on unless a setting exists
// for that name.
QString default_sat_endpoint(const QString& name) {
    for (const EndpointDefault& e : SAT_ENDPOINTS) {
        if (name == QLatin1String(e.name)) return QString::fromLatin1(e.url);
    }
    return {};
}

// The stored setting is read on every call, so a changed address takes effect without a restart.
QString sat_endpoint(const QString& name) {
    QString value = settings()->value(key_sat_endpoint(name)).toString().trimmed();
    return value.isEmpty() ? default_sat_endpoint(name) : value;
}

QString key_sat_ca_bundle() { return QStringLiteral("sat/ca_bundle"); }
QString key_sat_connect_timeout() { return QStringLiteral("sat/connect_timeout"); }
QString key_sat_read_timeout() { return QStringLiteral("sat/read_timeout"); }

QString key_update_base_url() { return QStringLiteral("update/base_url"); }
QString key_update_public_key_file() { return QStringLiteral("update/public_key_file"); }

// There is no built-in address; an empty result means that none was configured.
QString update_base_url() { return settings()->value(key_update_base_url()).toString().trimmed(); }

// A configured path is returned as written. Otherwise the key file is expected beside the program,
// or in the current folder while no application object exists. Neither case checks that the file
// exists.
QString update_public_key_file() {
    const QString configured = settings()->value(key_update_public_key_file()).toString().trimmed();
    if (!configured.isEmpty()) return configured;
    const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    return QDir(dir).filePath(QStringLiteral("update_signing_key.pem"));
}

// Lists each setting with its type and its default as text. Keys that vary by RFC or column appear
// as patterns with a placeholder in braces, written by hand, so they must be kept in step with the
// key functions above. An empty default means that no fixed value applies.
const std::vector<SettingKey>& settings_keys() {
    static const std::vector<SettingKey> table = [] {
        std::vector<SettingKey> t = {
            {key_last_rfc_id(), QStringLiteral("integer"), QStringLiteral("0")},
            {key_close_behavior(), QStringLiteral("text"), QString()},
            {QStringLiteral("columns/{key}/{column}"), QStringLiteral("boolean"), QString()},
            {QStringLiteral("xml_layout/v2_emitidas_recibidas/{rfc}"), QStringLiteral("boolean"),
             QStringLiteral("false")},
            {QStringLiteral("sync/{rfc}/enabled"), QStringLiteral("boolean"), QStringLiteral("false")},
            {QStringLiteral("sync/{rfc}/last_date"), QStringLiteral("date"), QString()},
            {QStringLiteral("sync/{rfc}/last_run"), QStringLiteral("date"), QString()},
            {QStringLiteral("efirma/alert/{rfc}"), QStringLiteral("date"), QString()},
            {key_support_email(), QStringLiteral("text"), DEFAULT_SUPPORT_EMAIL},
            {key_maker_site(), QStringLiteral("text"), DEFAULT_MAKER_SITE},
            {key_maker_address(), QStringLiteral("text"), DEFAULT_MAKER_ADDRESS},
            {key_maker_rights(), QStringLiteral("text"), DEFAULT_MAKER_RIGHTS},
        };
        // The endpoint rows are generated from the address table, so a new endpoint gets its
        // setting here without further work.
        for (const QString& name : sat_endpoint_names()) {
            t.push_back({key_sat_endpoint(name), QStringLiteral("text"), default_sat_endpoint(name)});
        }
        t.push_back({key_sat_ca_bundle(), QStringLiteral("text"), QString()});
        t.push_back({key_sat_connect_timeout(), QStringLiteral("number"), QStringLiteral("12")});
        t.push_back({key_sat_read_timeout(), QStringLiteral("number"), QStringLiteral("90")});
        t.push_back({key_update_base_url(), QStringLiteral("text"), QString()});
        t.push_back({key_update_public_key_file(), QStringLiteral("text"), QString()});
        return t;
    }();
    return table;
}

// Compares a concrete key with each pattern, segment by segment. "sync/NONE/last_run" finds
// "sync/{rfc}/last_run", and the row returned carries that pattern rather than the key asked for.
std::optional<SettingKey> find_setting_key(const QString& key) {
    const QStringList parts = key.split(QLatin1Char('/'));
    for (const SettingKey& row : settings_keys()) {
        const QStringList pattern = row.key.split(QLatin1Char('/'));
        // A placeholder stands for exactly one segment, so keys of a different length cannot
        // match.
        if (pattern.size() != parts.size()) continue;
        bool match = true;
        for (qsizetype i = 0; i < parts.size() && match; ++i) {
            const QString& want = pattern.at(i);
            const QString& got = parts.at(i);
            if (want == QLatin1String("{column}")) {
                bool ok = false;
                // Both tests are needed: text that is not a number converts to 0 with ok false,
                // while "-1" converts with ok true but is negative. The conversion runs first, so
                // ok is set by the time it is read.
                match = got.toInt(&ok) >= 0 && ok;
            } else if (want == QLatin1String("{rfc}") || want == QLatin1String("{key}")) {
                match = !got.isEmpty();
            } else {
                match = want == got;
            }
        }
        if (match) return row;
    }
    // An empty result tells the caller that the key is not one the table describes.
    return std::nullopt;
}

}  // namespace quillan::config
