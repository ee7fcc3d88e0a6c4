/*
 * Turns stored request data into short Spanish text for the screen, without touching the database.
 * short_request_message picks its wording by status: a downloaded request shrinks to the counts
 * found in its stored message, waiting statuses get fixed sentences, and the rest show the first
 * line of their message, cut when long. The date, elapsed time and direction functions work
 * independently of it. Input that can't be parsed comes back unchanged from display_date and gives
 * empty text from elapsed_text.
 */
#include "sat/request_text.h"

#include <QDate>
#include <QRegularExpression>
#include <QStringList>

#include "core/clock.h"
#include "sat/requests.h"

namespace quillan::sat {

QString display_date(const QString& value) {
    // Only the first ten characters are parsed, so a timestamp works like a plain date. On failure
    // the whole value is returned, not the ten characters.
    const QDate day = QDate::fromString(value.left(10), QStringLiteral("yyyy-MM-dd"));
    return day.isValid() ? day.toString(QStringLiteral("dd/MM/yyyy")) : value;
}

QString short_request_message(const QString& status, const QString& message) {
    if (status == STATUS_DESCARGADA) {
        static const QRegularExpression added(QStringLiteral("XML nuevos:\\s*(\\d+)"));
        static const QRegularExpression duplicates(QStringLiteral("Duplicados:\\s*(\\d+)"));
        const QRegularExpressionMatch a = added.match(message);
        // The counts are read back from the stored text, so whatever writes "XML nuevos: 12" must
        // keep that wording. With "Duplicados: 3" as well, the result is "12 XML nuevos · 3 ya
        // existían"; a zero count is left out.
        if (a.hasMatch()) {
            QString text = a.captured(1) + QStringLiteral(" XML nuevos");
            const QRegularExpressionMatch d = duplicates.match(message);
            if (d.hasMatch() && d.captured(1).toLongLong() != 0) {
                text += QStringLiteral(" · ") + d.captured(1) + QStringLiteral(" ya existían");
            }
            return text;
        }
        static const QRegularExpression records(QStringLiteral("Metadatos nuevos:\\s*(\\d+)"));
        static const QRegularExpression known(QStringLiteral("Metadatos ya conocidos:\\s*(\\d+)"));
        const QRegularExpressionMatch r = records.match(message);
        // If neither kind of count is found, a downloaded request falls through to the first-line
        // rule at the end.
        if (r.hasMatch()) {
            QString text = r.captured(1) + QStringLiteral(" metadatos nuevos");
            const QRegularExpressionMatch k = known.match(message);
            if (k.hasMatch() && k.captured(1).toLongLong() != 0) {
                text += QStringLiteral(" · ") + k.captured(1) + QStringLiteral(" ya conocidos");
            }
            return text;
        }
    }
    if (status == STATUS_EN_PROCESO) return QStringLiteral("El SAT sigue preparando sus facturas.");
    if (status == STATUS_SOLICITADA || status == STATUS_ACEPTADA) {
        return QStringLiteral("Esperando respuesta del SAT.");
    }
    if (status == STATUS_TERMINADA_SIN_PAQUETES) return QStringLiteral("El SAT no encontró CFDI en el periodo.");
    if (status == STATUS_REINTENTANDO) return QStringLiteral("Faltan paquetes por descargar; se reintenta solo.");
    const QString first = message.section(QLatin1Char('\n'), 0, 0);
    // A line of 110 characters stays whole; one of 111 becomes 107 plus the ellipsis.
    return first.size() > 110 ? first.left(107) + QStringLiteral("…") : first;
}

QString short_request_message(const DownloadRequest& row) { return short_request_message(row.status, row.sat_message); }

QString elapsed_text(const QString& created_at, const QDateTime& now_utc) {
    const QDateTime created = parse_db_timestamp(created_at);
    if (!created.isValid()) return {};
    const qint64 minutes = created.secsTo(now_utc) / 60;
    // Hours run up to two full days: 2879 minutes reads "47 h 59 min", 2880 reads "2 d", and 4319
    // is still "2 d".
    if (minutes >= 2880) return QStringLiteral("%1 d").arg(minutes / 1440);
    if (minutes >= 60) return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
    return QStringLiteral("%1 min").arg(minutes);
}

QString direction_text(const QString& direction) {
    if (direction == DIRECTION_EMITIDOS) return QStringLiteral("Emitidas");
    if (direction == DIRECTION_RECIBIDOS) return QStringLiteral("Recibidas");
    if (direction == DIRECTION_METADATA_EMITIDOS) return QStringLiteral("Metadatos emitidas");
    if (direction == DIRECTION_METADATA_RECIBIDOS) return QStringLiteral("Metadatos recibidas");
    QStringList words = direction.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    for (QString& word : words) word = word.left(1).toUpper() + word.mid(1).toLower();
    return words.join(QLatin1Char(' '));
}

}  // namespace quillan::sat
