/*
 * Writes events as JSON lines at the end of one file and reads the latest back. log_event
 * serialises the event first and takes the mutex only for the file work; recent reads without that
 * mutex and drops lines that do not parse to an object.
 */
#include "core/process_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <deque>
#include <mutex>

#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"

namespace quillan {

namespace {
std::mutex g_log_mutex;
}

void log_event(const QString& kind, const QVariant& message, const QString& level,
               std::optional<std::int64_t> request_id, const ordered_json& extra) {
    ordered_json event = ordered_json::object();
    event["at"] = Clock::now_local().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
    event["kind"] = kind.toStdString();
    event["level"] = level.toStdString();
    event["message"] = message.toString().toStdString();
    event["request_id"] = request_id ? ordered_json(*request_id) : ordered_json(nullptr);
    event["extra"] = extra.is_object() ? extra : ordered_json::object();
    // dumps escapes line breaks inside strings, so the one appended below is the only one in the
    // record.
    QByteArray line = QByteArray::fromStdString(dumps(event));
    line.append('\n');

    const QString path = config::process_log_file();
    std::lock_guard lock(g_log_mutex);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // write may only fill QFile's buffer; flush makes a full disk show up here, while the error
    // can still be raised.
    if (!file.open(QIODevice::Append) || file.write(line) != line.size() || !file.flush()) {
        throw FileError(QStringLiteral("No se pudo escribir el registro de procesos: ") + file.errorString());
    }
}

std::vector<ordered_json> recent(int limit) {
    QFile file(config::process_log_file());
    if (limit <= 0 || !file.open(QIODevice::ReadOnly)) {
        return {};
    }
    std::deque<ordered_json> kept;
    while (!file.atEnd()) {
        QByteArray line = file.readLine().trimmed();
        if (line.isEmpty()) continue;
        ordered_json parsed = ordered_json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) continue;
        kept.push_back(std::move(parsed));
        // Bounds the memory used: with limit 2, events A, B, C leave B, C, returned as C, B.
        if (static_cast<int>(kept.size()) > limit) kept.pop_front();
    }
    return {kept.rbegin(), kept.rend()};
}

}  // namespace quillan
