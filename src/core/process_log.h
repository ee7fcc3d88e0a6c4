#pragma once
// The process log: data/process_events.jsonl, one JSON event per line, append only.
#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

#include "core/json.h"

namespace quillan {

// Appends one event; any thread may call it. Write failures are raised as FileError.
void log_event(const QString& kind, const QVariant& message, const QString& level = QStringLiteral("INFO"),
               std::optional<std::int64_t> request_id = std::nullopt,
               const ordered_json& extra = ordered_json::object());

// The last `limit` events, newest first; unreadable lines are skipped.
[[nodiscard]] std::vector<ordered_json> recent(int limit = 200);

}  // namespace quillan
