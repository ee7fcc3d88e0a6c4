#pragma once
// Reports built from any attribute of the archived CFDI XML files: the fields found in a selection, the
// values of one file (one row, or one row per repeated element), the whole report with progress and
// cancellation, and the named templates of field choices kept in the data folder.
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "reports/cfdi_query.h"
#include "reports/report_catalog.h"
#include "reports/report_table.h"

namespace quillan::reports {

// A field key ("{element}.{attribute}") and its column name.
struct CustomField {
    QString key;
    QString label;
    friend bool operator==(const CustomField&, const CustomField&) = default;
};
using CustomFields = std::vector<CustomField>;

// The known keys with their default column names, in the order detected fields are listed first.
[[nodiscard]] const CustomFields& FRIENDLY();
// The known label of a key, or the key with every "." shown as " · ".
[[nodiscard]] QString friendly_name(const QString& key);

// The "Detalle" choices and the element each one repeats ("" for one row per CFDI).
struct RowMode {
    QString choice;
    QString repeat_element;
};
[[nodiscard]] const std::vector<RowMode>& ROW_MODES();
// The repeated element of a choice text or of an element name (any case); nullopt when neither.
[[nodiscard]] std::optional<QString> repeat_element_from(const QString& text);
// The choice text of a repeated element; "Una fila por CFDI" for "" or an unknown one.
[[nodiscard]] QString row_mode_choice(const QString& repeat_element);

inline constexpr int DETECT_LIMIT = 100;
inline constexpr int PREVIEW_LIMIT = 100;

// A file that could not be read, with the reason.
struct UnreadableXml {
    QString path;
    QString reason;
};

// The CFDI of a selection whose stored XML path is set and exists, in the selection's order.
[[nodiscard]] QStringList custom_report_paths(const std::vector<CfdiRow>& rows);

struct DetectedFields {
    CustomFields fields;
    int files = 0;  // files looked at (at most the limit)
    std::vector<UnreadableXml> unreadable;
};
// The keys found in the first `limit` files: the known ones in their table's order, then the rest in
// the order first met. Prefixed attributes (xsi:schemaLocation) and namespace declarations are left out.
[[nodiscard]] DetectedFields detect_fields(const QStringList& xml_paths, int limit = DETECT_LIMIT);
// "Campos XML detectados: {fields} en {files} XML analizados."
[[nodiscard]] QString detected_message(const DetectedFields& detected);

using ValueMap = std::map<QString, QString>;
// Raise XmlError or FileError when the file cannot be read.
[[nodiscard]] ValueMap extract_single_value_fields(const QString& xml_path, const QStringList& selected);
[[nodiscard]] std::vector<ValueMap> extract_repeating_rows(const QString& xml_path, const QStringList& selected,
                                                           const QString& repeat_element);

// Progress (files done, files in all) after each file, and a flag that stops the work between files.
struct BuildControl {
    std::function<void(int, int)> progress;
    const std::atomic_bool* cancel = nullptr;
};

struct CustomReportData {
    ReportTable table;
    int files_read = 0;
    std::vector<UnreadableXml> unreadable;
    bool cancelled = false;
};
// ValidationError "Seleccione al menos un campo." with no field. With a limit, stops once the rows reach it.
[[nodiscard]] CustomReportData build_custom_report(const QStringList& xml_paths, const CustomFields& selected,
                                                   const QString& repeat_element,
                                                   std::optional<int> limit = std::nullopt,
                                                   const BuildControl& control = {});
// The output-log lines naming each file that was left out, then how many; empty when none.
[[nodiscard]] QStringList unreadable_log_lines(const std::vector<UnreadableXml>& unreadable);

// The workbook (sheet "Personalizado") or CSV named "Reporte_Personalizado_{stamp}.{fmt}".
[[nodiscard]] GeneratedFile custom_report_output(const ReportTable& table, const QString& fmt, const QString& stamp);
// "Reporte personalizado generado: {path}"
[[nodiscard]] QString custom_generated_message(const QString& path);

// Templates: DATA_DIR/custom_report_templates.json.
struct CustomTemplate {
    CustomFields fields;
    QString repeat_element;
};
using CustomTemplates = std::map<QString, CustomTemplate>;
[[nodiscard]] QString templates_path();

struct TemplatesLoad {
    CustomTemplates templates;
    // When the file could not be read: where it was moved, and the warning for the user.
    QString set_aside;
    QString warning;
};
// A missing file is no templates. A file that cannot be read is renamed aside with a time stamp (never
// replaced) and reported in `warning`.
[[nodiscard]] TemplatesLoad load_templates();
// Stores under the trimmed name (ValidationError when blank), replacing one of that name, and rewrites the
// whole file. Returns the warning of a file set aside, if any.
QString save_template(const QString& name, const CustomFields& selected, const QString& repeat_element);
// Removes the template; the file is rewritten only when the name was there. True when it was.
bool delete_template(const QString& name, QString* warning = nullptr);

}  // namespace quillan::reports
