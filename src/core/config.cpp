#include "core/config.h"

#include <QCoreApplication>
#include <QDir>

namespace quillan::config {

namespace {
QString join(const QString& a, const QString& b) { return QDir(a).filePath(b); }
QString sync_rfc(const QString& rfc) { return rfc.isEmpty() ? QStringLiteral("NONE") : rfc; }
}  // namespace

QString base_dir() {
    QString root = qEnvironmentVariable("LOCALAPPDATA");
    if (root.isEmpty()) {
        root = QDir(QDir::homePath()).filePath(QStringLiteral("AppData/Local"));
    }
    return QDir::cleanPath(join(root, QStringLiteral("CFDI_Quillan_PRO")));
}

QString data_dir() { return join(base_dir(), QStringLiteral("data")); }
QString db_path() { return join(data_dir(), QStringLiteral("cfdi_local.sqlite3")); }
QString database_url() { return QStringLiteral("sqlite:///") + QDir::fromNativeSeparators(db_path()); }
QString xml_dir() { return join(data_dir(), QStringLiteral("xml")); }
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
QString custom_report_templates_file() {
    return join(data_dir(), QStringLiteral("custom_report_templates.json"));
}
QString diot_provider_config_file() { return join(data_dir(), QStringLiteral("diot_provider_config.json")); }
QString restore_pending_file() { return join(data_dir(), QStringLiteral("restore_pending.json")); }
QString restore_result_file() { return join(data_dir(), QStringLiteral("restore_result.json")); }
QString restore_work_dir(const QString& stamp) {
    return join(base_dir(), QStringLiteral("_restaurando_") + stamp);
}

QString app_icon_file() {
    QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    return join(join(dir, QStringLiteral("assets")), QStringLiteral("CFDI_Quillan_PRO.png"));
}

void ensure_folders() {
    for (const QString& dir : {base_dir(), data_dir(), xml_dir(), packages_dir(), cert_dir(), backup_dir(),
                               export_dir()}) {
        QDir().mkpath(dir);
    }
}

std::unique_ptr<QSettings> settings() {
    return std::make_unique<QSettings>(QString::fromLatin1(SETTINGS_ORGANIZATION),
                                       QString::fromLatin1(SETTINGS_APPLICATION));
}

QString key_last_rfc_id() { return QStringLiteral("last_rfc_id"); }
QString key_close_behavior() { return QStringLiteral("close/behavior"); }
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

QString support_email() {
    QString value = settings()->value(key_support_email()).toString().trimmed();
    return value.isEmpty() ? DEFAULT_SUPPORT_EMAIL : value;
}

}  // namespace quillan::config
