/*
 * Reads and rewrites one JSON file that maps an owner RFC to its providers, and each provider to
 * its text fields. File reads go through load_checked, whose state tells a missing file from one
 * that cannot be read; upsert depends on that difference, because it may create the first but must
 * not overwrite the second. The name table in member serves both directions, filling a
 * ProviderConfig from JSON or from the caller's data and writing it back. An update validates
 * first, then loads the whole map, replaces one provider's entry and saves the map again.
 */
#include "diot/diot_config_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"
#include "security/secrets.h"

namespace quillan::diot {

namespace {

// The pointer leads into `cfg` itself, so it must not outlive it. An unknown name gives nullptr,
// which callers turn into a validation error.
QString* member(ProviderConfig& cfg, const QString& name) {
    static const std::map<QString, QString ProviderConfig::*> members = {
        {QStringLiteral("rfc"), &ProviderConfig::rfc},
        {QStringLiteral("tipo_tercero"), &ProviderConfig::tipo_tercero},
        {QStringLiteral("tipo_operacion"), &ProviderConfig::tipo_operacion},
        {QStringLiteral("id_fiscal_extranjero"), &ProviderConfig::id_fiscal_extranjero},
        {QStringLiteral("nombre_extranjero"), &ProviderConfig::nombre_extranjero},
        {QStringLiteral("pais_residencia"), &ProviderConfig::pais_residencia},
        {QStringLiteral("jurisdiccion_otro"), &ProviderConfig::jurisdiccion_otro},
        {QStringLiteral("region"), &ProviderConfig::region},
        {QStringLiteral("porcentaje_acreditable"), &ProviderConfig::porcentaje_acreditable},
        {QStringLiteral("razon_no_acreditable"), &ProviderConfig::razon_no_acreditable},
        {QStringLiteral("efectos_fiscales"), &ProviderConfig::efectos_fiscales},
    };
    auto it = members.find(name);
    return it == members.end() ? nullptr : &(cfg.*(it->second));
}

// Checks the two outer levels and leaves the provider entries to configs_in, so one bad provider
// entry does not make the whole file count as unreadable. An empty object passes.
bool well_formed(const ordered_json& data) {
    if (!data.is_object()) return false;
    for (const auto& [owner, providers] : data.items()) {
        if (!providers.is_object()) return false;
    }
    return true;
}

}  // namespace

StoreLoad load_checked() {
    StoreLoad out;
    QFile file(config::diot_provider_config_file());
    if (!file.exists()) return out;
    // Set before the first attempt, so that a failed open, a parse exception and a wrong shape all
    // return Unreadable; Ok replaces it as the last step.
    out.state = StoreState::Unreadable;
    if (!file.open(QIODevice::ReadOnly)) return out;
    const QByteArray bytes = file.readAll();
    try {
        ordered_json data = parse_json(bytes);
        if (!well_formed(data)) return out;
        // Moved in after the shape check: a file holding `[]` parses, yet the caller still gets
        // the initial empty object.
        out.data = std::move(data);
        out.state = StoreState::Ok;
    } catch (const std::exception&) {
    }
    return out;
}

// Drops the state, so a missing and an unreadable file look alike; code that saves afterwards
// needs load_checked instead.
ordered_json load_all() { return load_checked().data; }

void save_all(const ordered_json& data) {
    const QString path = config::diot_provider_config_file();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw FileError(QStringLiteral("No se pudo crear la carpeta de datos."));
    // dump keeps non-ASCII characters as they are.
    safe_write(path, QByteArray::fromStdString(data.dump(2)));
}

std::map<QString, ProviderConfig> configs_in(const ordered_json& data, const QString& owner_rfc) {
    std::map<QString, ProviderConfig> out;
    const std::string owner = owner_rfc.toStdString();
    // An unknown owner simply has no configurations. The contains test must come before the
    // lookup, since indexing a const object does not add a missing key.
    if (!data.is_object() || !data.contains(owner) || !data[owner].is_object()) return out;
    for (const auto& [key, stored] : data[owner].items()) {
        const QString provider = QString::fromStdString(key);
        if (!stored.is_object() || !stored.contains("rfc")) {
            throw ValidationError(QStringLiteral("La clasificación DIOT del proveedor ") + provider +
                                  QStringLiteral(" no tiene rfc."));
        }
        // A fresh configuration per provider: fields the entry lacks keep their defaults, so one
        // holding just `rfc` gets tipo_tercero "04" and region "GENERAL".
        ProviderConfig cfg;
        for (const auto& [name, value] : stored.items()) {
            QString* field = member(cfg, QString::fromStdString(name));
            if (!field || !value.is_string()) {
                throw ValidationError(QStringLiteral("La clasificación DIOT del proveedor ") + provider +
                                      QStringLiteral(" tiene un campo no válido: ") + QString::fromStdString(name));
            }
            *field = QString::fromStdString(value.get<std::string>());
        }
        // The map key is the JSON key in capitals, not the `rfc` inside the entry. Keys that
        // differ only in case fall together, and the later one in the file wins.
        out[provider.toUpper()] = cfg;
    }
    return out;
}

std::map<QString, ProviderConfig> configs_for_owner(const QString& owner_rfc) {
    return configs_in(load_all(), owner_rfc);
}

ordered_json upsert(const QString& owner_rfc, const QString& rfc, const std::map<QString, QString>& data) {
    ProviderConfig cfg;
    for (const auto& [name, value] : data) {
        QString* field = member(cfg, name);
        if (!field) throw ValidationError(QStringLiteral("Campo de clasificación DIOT desconocido: ") + name);
        *field = value;
    }
    // Set after the loop, so the `rfc` argument wins over one in `data`. Validation follows before
    // the file is touched, and bad input therefore neither saves nor renames anything.
    cfg.rfc = rfc.trimmed().toUpper();
    const QStringList problems = cfg.validate();
    if (!problems.isEmpty()) throw ValidationError(problems.join(QStringLiteral("; ")));

    StoreLoad store = load_checked();
    if (store.state == StoreState::Unreadable) {
        // Saving now would replace every classification of every owner by this one: keep the file aside.
        const QString path = config::diot_provider_config_file();
        const QString aside =
            path + QStringLiteral(".ilegible-") + Clock::now_local().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        // QFile::rename refuses an existing target, so an earlier copy is not overwritten. After a
        // successful rename the next upsert finds the file missing and starts a new one.
        const bool moved = QFile::rename(path, aside);
        throw ValidationError(
            QStringLiteral("No se pudo leer el archivo de clasificaciones DIOT; no se guardó ningún cambio. ") +
            (moved ? QStringLiteral("El archivo se conservó como ") + QFileInfo(aside).fileName() + QStringLiteral(".")
                   : QStringLiteral("El archivo quedó sin cambios.")));
    }
    ordered_json fields = ordered_json::object();
    cfg.porcentaje_acreditable = D(cfg.porcentaje_acreditable).to_text();
    // The result of member is dereferenced without a test, so each name in PROVIDER_CONFIG_FIELDS
    // must also be in the table above.
    for (const QString& name : PROVIDER_CONFIG_FIELDS()) fields[name.toStdString()] = member(cfg, name)->toStdString();
    const std::string owner = owner_rfc.toStdString();
    if (!store.data.contains(owner)) store.data[owner] = ordered_json::object();
    store.data[owner][cfg.rfc.toStdString()] = fields;
    save_all(store.data);
    return fields;
}

}  // namespace quillan::diot
