#include "support/diagnostics_text.h"

#include <QFile>
#include <QRegularExpression>
#include <algorithm>

#include "core/errors.h"

namespace quillan::support {

namespace {

// Letters, digits and the two RFC extras are spelled out rather than taken from \b, whose idea of a word
// ignores "&" and "Ñ" and counts "_" as a letter: "RFC_ABC010101AB1" must be hidden, "XABC010101AB1X" not.
const QRegularExpression& uuid_pattern() {
    static const QRegularExpression re(
        QStringLiteral("(?<![\\p{L}\\p{N}])[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
                       "(?![\\p{L}\\p{N}])"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression& rfc_pattern() {
    static const QRegularExpression re(
        QStringLiteral("(?<![\\p{L}\\p{N}])[A-Z\u00D1&]{3,4}[0-9]{6}[A-Z0-9]{3}(?![\\p{L}\\p{N}])"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// The members that carry a package's base64 in a journal line, and a base64 run too long to be anything
// else (what is left of a package when the cut falls inside it, its member name gone).
const QRegularExpression& package_member_pattern() {
    static const QRegularExpression re(QStringLiteral("\"(?:paquete_b64|Paquete)\"\\s*:\\s*\"([^\"\\\\]*)\""));
    return re;
}
const QRegularExpression& base64_run_pattern() {
    static const QRegularExpression re(QStringLiteral("[A-Za-z0-9+/]{200,}={0,2}"));
    return re;
}

QString omitted(qsizetype n) { return QStringLiteral("[contenido omitido: %1]").arg(n); }

// Replaces capture `group` (0: the whole match) of every match with what `with` makes of it.
template <class F>
QString replace_each(const QString& text, const QRegularExpression& re, int group, F with) {
    QString out;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart(group) - last);
        out += with(m.captured(group));
        last = m.capturedEnd(group);
    }
    if (last == 0) return text;
    out += QStringView(text).mid(last);
    return out;
}

}  // namespace

QString mask_sensitive(const QString& text) {
    // UUIDs first: the last group of one ("abc123456def") reads like an RFC on its own.
    QString out = replace_each(text, uuid_pattern(), 0, [](const QString&) { return QStringLiteral("[UUID_OCULTO]"); });
    return replace_each(out, rfc_pattern(), 0, [](const QString&) { return QStringLiteral("[RFC_OCULTO]"); });
}

QString omit_package_contents(const QString& text) {
    const QString members =
        replace_each(text, package_member_pattern(), 1, [](const QString& content) { return omitted(content.size()); });
    return replace_each(members, base64_run_pattern(), 0, [](const QString& run) { return omitted(run.size()); });
}

QString read_tail(const QString& path, qsizetype max_chars) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileError(QStringLiteral("No se pudo abrir %1: %2").arg(path, file.errorString()));
    }
    const qint64 size = file.size();
    // A character takes at most four bytes; the byte before the window tells whether it starts a line.
    const qint64 window = static_cast<qint64>(max_chars) * 4;
    const qint64 start = std::max<qint64>(0, size - window);
    bool cut = start > 0;
    const qint64 from = cut ? start - 1 : 0;
    if (!file.seek(from)) throw FileError(QStringLiteral("No se pudo leer %1: %2").arg(path, file.errorString()));
    QByteArray bytes = file.read(size - from);
    if (file.error() != QFileDevice::NoError) {
        throw FileError(QStringLiteral("No se pudo leer %1: %2").arg(path, file.errorString()));
    }
    bool line_start = true;
    if (cut && !bytes.isEmpty()) {
        line_start = bytes.front() == '\n';
        bytes.remove(0, 1);
        // Into the next character: UTF-8 continuation bytes are 10xxxxxx.
        qsizetype skip = 0;
        while (skip < std::min<qsizetype>(3, bytes.size()) && (static_cast<uchar>(bytes.at(skip)) & 0xC0) == 0x80) {
            ++skip;
        }
        if (skip > 0) line_start = false;
        bytes.remove(0, skip);
    }
    QString text = QString::fromUtf8(bytes);
    if (text.size() > max_chars) {
        const qsizetype drop = text.size() - max_chars;
        line_start = text.at(drop - 1) == QLatin1Char('\n');
        text.remove(0, drop);
        cut = true;
        if (!text.isEmpty() && text.front().isLowSurrogate()) {
            text.remove(0, 1);
            line_start = false;
        }
    }
    if (cut && !line_start) {
        // The first line is a piece of one; drop it when a whole line follows (a tail that is all one
        // line, a package's, is kept as it is: its content is omitted anyway).
        const qsizetype newline = text.indexOf(QLatin1Char('\n'));
        if (newline >= 0 && newline + 1 < text.size()) text.remove(0, newline + 1);
    }
    return text;
}

}  // namespace quillan::support
