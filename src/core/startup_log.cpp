/*
 * Appends a start-up failure to a log file and hands the same text back to the caller. The
 * exception overload only describes the error and passes it to the text overload, which does the
 * writing.
 */
#include "core/startup_log.h"

#include <QDir>
#include <QFile>

#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"

namespace quillan {

// Unlike error_text, this keeps the kind for ValidationError and RequestBusy too.
QString describe_error(const std::exception& e) { return error_kind(e) + QStringLiteral(": ") + error_message(e); }

std::pair<QString, QString> write_startup_error(const QString& stage, const QString& description) {
    const QString path = config::startup_error_log_file();
    const QString body = QStringLiteral("ETAPA: ") + stage + QStringLiteral("\n\n") + description;
    // Local ISO time with microseconds; Qt has milliseconds, the last three digits are zero.
    const QString stamp =
        Clock::now_local().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000");
    const QString entry = QStringLiteral("\n") + QString(80, QLatin1Char('=')) + QStringLiteral("\n") + stamp +
                          QStringLiteral("\n") + body + QStringLiteral("\n");
    try {
        QDir().mkpath(config::data_dir());
        QFile file(path);
        if (file.open(QIODevice::Append)) {
            file.write(entry.toUtf8());
        }
    } catch (...) {
    }
    // Reached even when the file could not be opened, so the caller still has the text to show.
    return {path, body};
}

std::pair<QString, QString> write_startup_error(const QString& stage, const std::exception& e) {
    return write_startup_error(stage, describe_error(e));
}

}  // namespace quillan
