#pragma once
// Fixed places of the program: the per-user folder tree, its file names, and every settings key.
#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace quillan::config {

// ---- Folders (computed from LOCALAPPDATA each call, so tests can point it elsewhere) ----
[[nodiscard]] QString base_dir();      // {LOCALAPPDATA or ~/AppData/Local}/CFDI_Quillan_PRO
[[nodiscard]] QString data_dir();      // BASE_DIR/data
[[nodiscard]] QString db_path();       // DATA_DIR/cfdi_local.sqlite3
[[nodiscard]] QString database_url();  // sqlite:///{db_path with forward slashes}
[[nodiscard]] QString xml_dir();       // DATA_DIR/xml
[[nodiscard]] QString packages_dir();  // DATA_DIR/packages
[[nodiscard]] QString cert_dir();      // DATA_DIR/fiel
[[nodiscard]] QString backup_dir();    // DATA_DIR/backups
[[nodiscard]] QString updates_dir();   // DATA_DIR/updates
[[nodiscard]] QString export_dir();    // BASE_DIR/exportaciones
[[nodiscard]] QString diagnostics_dir();
[[nodiscard]] QString qr_temp_dir();

// ---- Files ----
[[nodiscard]] QString lock_file();
[[nodiscard]] QString fernet_key_sealed_file();  // data/.fernet_key.dpapi
[[nodiscard]] QString fernet_key_plain_file();   // data/.fernet_key (older installations)
[[nodiscard]] QString process_log_file();
[[nodiscard]] QString startup_error_log_file();
[[nodiscard]] QString sat_journal_file();
[[nodiscard]] QString custom_report_templates_file();
[[nodiscard]] QString diot_provider_config_file();
[[nodiscard]] QString restore_pending_file();
[[nodiscard]] QString restore_result_file();
[[nodiscard]] QString restore_work_dir(const QString& stamp);  // BASE_DIR/_restaurando_{stamp}
[[nodiscard]] QString app_icon_file();                         // {program dir}/assets/CFDI_Quillan_PRO.png

// Creates BASE_DIR, DATA_DIR, XML_DIR, PACKAGES_DIR, CERT_DIR, BACKUP_DIR and EXPORT_DIR.
void ensure_folders();

// ---- Settings ----
inline constexpr const char* SETTINGS_ORGANIZATION = "Tovik";
inline constexpr const char* SETTINGS_APPLICATION = "CFDI_Quillan_PRO";
// A settings object opened on SETTINGS_ORG. Every preference goes through one of these. A settings file
// that Qt cannot read whole is never written over (Qt would save back only what it understood and drop the
// rest silently): it is renamed aside as "{file}.danado-{yyyyMMdd-HHmmss}", the event goes to the process
// log, and a warning waits in take_settings_notice(); the program goes on with the defaults.
[[nodiscard]] std::unique_ptr<QSettings> settings();
// The warning about a settings file set aside in this process, once (empty when there is none).
[[nodiscard]] QString take_settings_notice();

// Settings keys; {rfc} is upper case as stored, "NONE" for the sync keys without a working RFC.
[[nodiscard]] QString key_last_rfc_id();
[[nodiscard]] QString key_close_behavior();
[[nodiscard]] QString key_columns(const QString& table_key, int column);
[[nodiscard]] QString key_xml_layout_v2(const QString& rfc);
[[nodiscard]] QString key_sync_enabled(const QString& rfc);
[[nodiscard]] QString key_sync_last_date(const QString& rfc);
[[nodiscard]] QString key_sync_last_run(const QString& rfc);
[[nodiscard]] QString key_efirma_alert(const QString& rfc);
[[nodiscard]] QString key_support_email();

inline const QString DEFAULT_SUPPORT_EMAIL = QStringLiteral("soporte@tovik.mx");
[[nodiscard]] QString support_email();

// The maker's web site (the legal centre opens "{site}/legal/{slug}/"), postal address and rights line,
// shown on the help page. Settings, so that the maker sets its own without a new build.
[[nodiscard]] QString key_maker_site();
[[nodiscard]] QString key_maker_address();
[[nodiscard]] QString key_maker_rights();
inline const QString DEFAULT_MAKER_SITE = QStringLiteral("https://tovik.mx");
inline const QString DEFAULT_MAKER_ADDRESS = QStringLiteral("México");
inline const QString DEFAULT_MAKER_RIGHTS = QStringLiteral("© 2026 Tovik. Todos los derechos reservados.");
[[nodiscard]] QString maker_site();  // without a trailing "/"
[[nodiscard]] QString maker_address();
[[nodiscard]] QString maker_rights();

// SAT web services: "sat/endpoint/{name}" holds a full URL (default: the SAT's published address) for each
// of these names; "sat/ca_bundle" names another file of trusted authorities; "sat/connect_timeout" and
// "sat/read_timeout" (seconds) replace the 12 s / 90 s of the mass-download hosts.
[[nodiscard]] const QStringList& sat_endpoint_names();
[[nodiscard]] QString key_sat_endpoint(const QString& name);
[[nodiscard]] QString default_sat_endpoint(const QString& name);  // empty for an unknown name
[[nodiscard]] QString sat_endpoint(const QString& name);          // the setting, else the default
[[nodiscard]] QString key_sat_ca_bundle();
[[nodiscard]] QString key_sat_connect_timeout();
[[nodiscard]] QString key_sat_read_timeout();

// The maker's update service: "update/base_url" is its https address (empty: no update check is made) and
// "update/public_key_file" the PEM file of its Ed25519 signing key (empty: update_signing_key.pem beside
// the program).
[[nodiscard]] QString key_update_base_url();
[[nodiscard]] QString key_update_public_key_file();
[[nodiscard]] QString update_base_url();
[[nodiscard]] QString update_public_key_file();

// The table of every settings key. `key` may hold placeholders: {rfc} and {key} (one path segment),
// {column} (a number). `type` is "integer", "number", "boolean", "text" or "date".
struct SettingKey {
    QString key;
    QString type;
    QString default_value;
};
[[nodiscard]] const std::vector<SettingKey>& settings_keys();
// The table row a concrete key belongs to, if any.
[[nodiscard]] std::optional<SettingKey> find_setting_key(const QString& key);

}  // namespace quillan::config
