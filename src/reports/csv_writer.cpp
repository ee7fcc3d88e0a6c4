#include "reports/writers.h"

namespace quillan::reports {

namespace {

bool needs_quotes(const QString& field) {
    for (QChar ch : field) {
        if (ch == QLatin1Char(',') || ch == QLatin1Char('"') || ch == QLatin1Char('\r') || ch == QLatin1Char('\n')) {
            return true;
        }
    }
    return false;
}

// A text that a spreadsheet program would take as a formula (a name or a description from an XML
// written by anyone) is kept as text with a leading apostrophe, so opening the file never evaluates it.
QString neutralize_formula(const QString& text) {
    if (text.isEmpty()) return text;
    const QChar first = text.front();
    if (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-') ||
        first == QLatin1Char('@') || first == QLatin1Char('\t') || first == QLatin1Char('\r')) {
        return QLatin1Char('\'') + text;
    }
    return text;
}

void append_field(QString& out, const QString& field) {
    if (!needs_quotes(field)) {
        out += field;
        return;
    }
    out += QLatin1Char('"');
    for (QChar ch : field) {
        if (ch == QLatin1Char('"')) out += QLatin1Char('"');
        out += ch;
    }
    out += QLatin1Char('"');
}

void append_record(QString& out, const QStringList& fields) {
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i) out += QLatin1Char(',');
        append_field(out, fields.at(i));
    }
    out += QStringLiteral("\r\n");
}

}  // namespace

QByteArray csv_bytes(const QStringList& headers, const std::vector<ReportRow>& data) {
    QString text;
    append_record(text, headers);
    QStringList fields;
    for (const ReportRow& row : data) {
        fields.clear();
        for (const Cell& cell : row) {
            if (auto t = std::get_if<QString>(&cell)) {
                fields << neutralize_formula(*t);
            } else {
                fields << cell_text(cell);
            }
        }
        append_record(text, fields);
    }
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

}  // namespace quillan::reports
