/*
 * Trims a SAT id and either returns it or raises a ValidationError that starts with the caller's
 * label.
 */
#include "sat/sat_ids.h"

#include "core/errors.h"

namespace quillan::sat {

namespace {

// Spelled-out ASCII ranges keep out accented letters and other scripts' digits, which
// QChar::isLetterOrNumber would accept.
bool allowed_id_char(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'{' || u == u'}' ||
           u == u'_' || u == u'.' || u == u':' || u == u'-';
}

}  // namespace

QString _normalize_sat_id(const QString& value, const QString& label) {
    const QString id = value.trimmed();
    if (id.isEmpty()) throw ValidationError(label + QStringLiteral(" es obligatorio."));
    bool ok = id.size() <= MAX_SAT_ID_LENGTH;
    for (qsizetype i = 0; ok && i < id.size(); ++i) ok = allowed_id_char(id.at(i));
    if (!ok) throw ValidationError(label + QStringLiteral(" contiene caracteres no válidos."));
    return id;
}

}  // namespace quillan::sat
