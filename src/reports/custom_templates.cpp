// The named templates of custom reports, kept whole in one JSON file of the data folder.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/json.h"
#include "reports/custom_reports.h"
#include "security/secrets.h"

namespace quillan::reports {

namespace {

// Exact comparison with the modes table. The empty string is known too, as the element of the
// one-row-per-CFDI mode.
bool known_repeat(const QString& element) {
    for (const RowMode& mode : ROW_MODES()) {
        if (mode.repeat_element == element) return true;
    }
    return false;
}

// The templates of the file's text; ValidationError when it is not the expected shape.
CustomTemplates parse_templates(const QByteArray& bytes) {
    const ordered_json doc = parse_json(bytes);
    if (!doc.is_object()) throw ValidationError(QStringLiteral("no es un objeto JSON"));
    CustomTemplates out;
    for (const auto& [name, value] : doc.items()) {
        // The order of these tests matters: indexing a const JSON object with a key it lacks is
        // undefined, so contains comes first. One faulty entry rejects the whole text, and the
        // caller then sets the file aside instead of keeping part of it.
        if (!value.is_object() || !value.contains("fields") || !value["fields"].is_array())
            throw ValidationError(QStringLiteral("plantilla sin campos"));
        CustomTemplate t;
        for (const ordered_json& pair : value["fields"]) {
            // Each field is a two-item array of key and label, such as ["Emisor.Rfc", "RFC"].
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                throw ValidationError(QStringLiteral("campo inválido"));
            t.fields.push_back({json_qstring(pair[0]), json_qstring(pair[1])});
        }
        // The member may be absent, which leaves it empty: one row per CFDI.
        if (value.contains("repeat_element")) {
            if (!value["repeat_element"].is_string()) throw ValidationError(QStringLiteral("repeat_element inválido"));
            t.repeat_element = json_qstring(value["repeat_element"]);
        }
        out[QString::fromStdString(name)] = std::move(t);
    }
    return out;
}

// Moves an unreadable file out of the way so that saving never destroys what the user had.
QString set_aside(const QString& path) {
    const QString base = path + QStringLiteral(".danado_") + file_stamp(Clock::now_local());
    QString target = base;
    // The first try has no number, then "_2", "_3" and so on, so two files damaged within the same
    // stamp both survive.
    for (int n = 2; QFileInfo::exists(target); ++n) target = base + QLatin1Char('_') + QString::number(n);
    // QFile::rename does not overwrite an existing target. The exception passes out through
    // load_templates, so a save stops before it writes over the file that could not be moved.
    if (!QFile::rename(path, target))
        throw FileError(QStringLiteral("No se pudo apartar el archivo de plantillas dañado: ") + path);
    return target;
}

void write_templates(const CustomTemplates& templates) {
    ordered_json doc = ordered_json::object();
    for (const auto& [name, t] : templates) {
        ordered_json fields = ordered_json::array();
        for (const CustomField& field : t.fields)
            fields.push_back(ordered_json::array({field.key.toStdString(), field.label.toStdString()}));
        // The outer braces hold pairs that start with a string, which the JSON library turns into
        // an object with two members.
        doc[name.toStdString()] = {{"fields", fields}, {"repeat_element", t.repeat_element.toStdString()}};
    }
    // The data folder may not exist yet when the first template is saved.
    QDir().mkpath(config::data_dir());
    safe_write(templates_path(), QByteArray::fromStdString(doc.dump(2)));
}

}  // namespace

QString templates_path() { return QDir(config::data_dir()).filePath(QStringLiteral("custom_report_templates.json")); }

TemplatesLoad load_templates() {
    TemplatesLoad out;
    const QString path = templates_path();
    if (!QFileInfo::exists(path)) return out;
    QFile file(path);
    try {
        if (!file.open(QIODevice::ReadOnly)) throw FileError(file.errorString());
        out.templates = parse_templates(file.readAll());
        file.close();
        for (auto& [name, t] : out.templates) {
            // An element that is no longer among the modes costs the template just its row mode,
            // not its fields, and the file is not treated as damaged.
            if (!known_repeat(t.repeat_element)) t.repeat_element.clear();
        }
    } catch (const Error&) {
        // Closed before the rename, since Windows refuses to rename a file that is still open.
        file.close();
        out.templates.clear();
        out.set_aside = set_aside(path);
        out.warning = QStringLiteral("El archivo de plantillas no se pudo leer; se conservó aparte como %1.")
                          .arg(QDir::toNativeSeparators(out.set_aside));
    }
    return out;
}

QString save_template(const QString& name, const CustomFields& selected, const QString& repeat_element) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) throw ValidationError(QStringLiteral("Escriba un nombre para la plantilla."));
    if (selected.empty()) throw ValidationError(QStringLiteral("Seleccione campos primero."));
    // The file is rewritten whole, so the other templates must be loaded first or they would be
    // lost. If the old file had to be set aside, the new one holds this template alone and the
    // returned warning says where the old one went.
    TemplatesLoad loaded = load_templates();
    loaded.templates[trimmed] = {selected, known_repeat(repeat_element) ? repeat_element : QString()};
    write_templates(loaded.templates);
    return loaded.warning;
}

bool delete_template(const QString& name, QString* warning) {
    TemplatesLoad loaded = load_templates();
    // Filled in before the early return, so the caller hears of a file set aside even when there
    // was nothing to delete.
    if (warning != nullptr) *warning = loaded.warning;
    // The name is matched exactly as stored, with no trimming. Without a match the file is not
    // rewritten.
    if (loaded.templates.erase(name) == 0) return false;
    write_templates(loaded.templates);
    return true;
}

}  // namespace quillan::reports
