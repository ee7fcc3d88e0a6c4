// `quillan config get|set`: reading and writing one key of the settings store, so that a user or a scheduled
// task can point the program at another SAT endpoint or CA bundle without the window.
#include <QDate>
#include <QUrl>

#include "cli/commands.h"
#include "core/config.h"

namespace quillan::cli {

namespace {

// Both get and set pass through here, so a mistyped key is refused instead of being stored where
// nothing would look for it. The returned row supplies the type and the default.
config::SettingKey known_key(const QString& key) {
    std::optional<config::SettingKey> row = config::find_setting_key(key);
    if (!row) throw UsageError(QStringLiteral("clave de configuración desconocida: ") + key);
    return *row;
}

// The value as it is stored, checked against the key's type.
QVariant checked_value(const config::SettingKey& row, const QString& key, const QString& text) {
    const QString value = text.trimmed();
    // The message quotes the text as typed, before trimming, so the user recognises it.
    auto invalid = [&key, &text]() {
        return ValidationError(QStringLiteral("Valor no válido para %1: %2").arg(key, text));
    };
    // Whole decimal numbers only: "12.5", an empty text or a number too large for 64 bits is
    // refused, while "-3" passes. The result is kept as a number, which lets value_json print it
    // as one.
    if (row.type == QLatin1String("integer")) {
        bool ok = false;
        const qlonglong n = value.toLongLong(&ok);
        if (!ok) throw invalid();
        return n;
    }
    if (row.type == QLatin1String("number")) {
        bool ok = false;
        const double n = value.toDouble(&ok);
        // Zero and negative numbers are refused, so "0" and "-1.5" both fail. The trimmed text is
        // what gets stored, so "0.50" keeps its final zero instead of being reformatted.
        if (!ok || n <= 0) throw invalid();
        return value;
    }
    if (row.type == QLatin1String("boolean")) {
        // Only these lower-case words and digits are accepted; "True" or "yes" is an error, not
        // false.
        if (value == QLatin1String("true") || value == QLatin1String("1")) return true;
        if (value == QLatin1String("false") || value == QLatin1String("0")) return false;
        throw invalid();
    }
    if (row.type == QLatin1String("date")) {
        // An empty date is allowed and leaves the setting blank. Otherwise it must exist in the
        // calendar: 2024-02-30 is refused.
        if (!value.isEmpty() && !QDate::fromString(value, Qt::ISODate).isValid()) throw invalid();
        return value;
    }
    // This rule goes by the key's prefix, not by its type. A value needs an http or https scheme
    // and a host, so a bare "servidor/ruta" fails.
    if (key.startsWith(QLatin1String("sat/endpoint/"))) {
        const QUrl url(value, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty() ||
            (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
            throw invalid();
        }
    }
    return text;
}

// Booleans and integers keep their JSON type; everything else is printed as a string, including
// "number" settings, which are stored as text.
ordered_json value_json(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int) return value.toLongLong();
    return value.toString().toStdString();
}

int config_get(const QStringList& args) {
    if (args.size() != 1) throw UsageError(QStringLiteral("uso: quillan config get CLAVE"));
    const QString key = args.front();
    const config::SettingKey row = known_key(key);
    auto settings = config::settings();
    // Lets the reader tell a default from a stored value that happens to equal it.
    const bool stored = settings->contains(key);
    QVariant value = settings->value(key, row.default_value);
    // QSettings can hand back a stored integer as text, and the default may be text too;
    // converting here keeps the output a JSON number.
    if (row.type == QLatin1String("integer")) value = value.toLongLong();
    if (row.type == QLatin1String("boolean")) {
        // A default counts as true only if its text is exactly "true"; a stored value follows
        // QVariant's own rules, under which "1" is true as well.
        value = stored ? QVariant(value.toBool()) : QVariant(row.default_value == QLatin1String("true"));
    }
    print_json({{"key", key.toStdString()}, {"value", value_json(value)}, {"stored", stored}});
    return 0;
}

int config_set(const QStringList& args) {
    if (args.size() != 2) throw UsageError(QStringLiteral("uso: quillan config set CLAVE VALOR"));
    const QString& key = args.at(0);
    const config::SettingKey row = known_key(key);
    // Checked before the settings are opened, so a refused value leaves the stored one as it was.
    const QVariant value = checked_value(row, key, args.at(1));
    auto settings = config::settings();
    settings->setValue(key, value);
    // setValue reports no failure itself. Writing out now makes status() show an error, such as a
    // file that cannot be written, before success is printed.
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        throw FileError(QStringLiteral("No se pudo guardar la configuración."));
    }
    print_json({{"key", key.toStdString()}, {"value", value_json(value)}, {"stored", true}});
    return 0;
}

int cmd_config(const QStringList& args) {
    if (args.isEmpty()) throw UsageError(QStringLiteral("uso: quillan config get CLAVE | config set CLAVE VALOR"));
    const QString sub = args.front();
    if (sub == QLatin1String("get")) return config_get(args.mid(1));
    if (sub == QLatin1String("set")) return config_set(args.mid(1));
    throw UsageError(QStringLiteral("subcomando desconocido: ") + sub);
}

const Registrar reg(QStringLiteral("config"), cmd_config,
                    QStringLiteral("config get CLAVE | config set CLAVE VALOR (claves de la configuración, p. ej. "
                                   "sat/endpoint/solicitud, sat/ca_bundle)"));

}  // namespace

}  // namespace quillan::cli
