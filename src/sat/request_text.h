#pragma once
// How a download request reads on screen: the dates, the one-line message, the time since it was made and
// its direction, shared by the downloads page and the status monitor page. No widgets.
#include <QDateTime>
#include <QString>

namespace quillan::sat {

struct DownloadRequest;

// "2026-03-05…" -> "05/03/2026"; anything else as it is (empty for nothing).
[[nodiscard]] QString display_date(const QString& value);
// A one-line reading of a request's message for the table and the notices.
[[nodiscard]] QString short_request_message(const QString& status, const QString& message);
[[nodiscard]] QString short_request_message(const DownloadRequest& row);
// The "Tiempo" of a request: whole minutes since created_at, as "{m} min", "{h} h {m} min" or "{d} d".
[[nodiscard]] QString elapsed_text(const QString& created_at, const QDateTime& now_utc);
// "Emitidas", "Recibidas", otherwise the direction in words ("Paquete Recuperado").
[[nodiscard]] QString direction_text(const QString& direction);

}  // namespace quillan::sat
