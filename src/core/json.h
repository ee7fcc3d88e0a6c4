#pragma once
// JSON helpers. Lines of the process log and the SAT journal use the widespread
// "compact with blanks" form: ", " between members, ": " after names, non-ASCII kept as is.
#include <QString>
#include <QVariant>
#include <nlohmann/json.hpp>

namespace quillan {

using ordered_json = nlohmann::ordered_json;

// Serialises with ", " and ": " separators, UTF-8 unescaped, floats in shortest round-trip form.
[[nodiscard]] std::string dumps(const ordered_json& value);
[[nodiscard]] QString dumps_text(const ordered_json& value);

// Converts a QVariant to JSON; values without a JSON form (dates, paths, decimals) become their text.
[[nodiscard]] ordered_json to_json(const QVariant& value);
[[nodiscard]] inline ordered_json to_json(const QString& value) { return value.toStdString(); }
[[nodiscard]] inline QString json_qstring(const ordered_json& v) {
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

// Parses UTF-8 JSON; throws ValidationError with `what` in the message when it is not JSON.
[[nodiscard]] ordered_json parse_json(const QByteArray& bytes);

}  // namespace quillan
