#pragma once
// The window-free parts of the automatic synchronisation: the per-RFC settings of the daily
// synchronisation and its decision, what a quick download's outcome tells the user, and the notice of
// downloads that finished during a cycle. run_daily_sync is the whole daily synchronisation for a process
// without a window (a scheduled `quillan sat sync`). No widgets; any thread, each with its own settings
// object and unit of work.
#include <QDate>
#include <QSettings>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sat/requests.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::sat {

// ---- Settings of the daily synchronisation ----
inline const QString SYNC_ENABLED = QStringLiteral("enabled");
inline const QString SYNC_LAST_RUN = QStringLiteral("last_run");
inline const QString SYNC_LAST_DATE = QStringLiteral("last_date");

// "sync/{RFC}/{name}"; the RFC is "NONE" when there is no working RFC.
[[nodiscard]] QString _sync_key(const QString& rfc, const QString& name);
[[nodiscard]] bool sync_enabled(QSettings& settings, const QString& rfc);
void set_sync_enabled(QSettings& settings, const QString& rfc, bool on);
// "last_run": the day the daily synchronisation last started.
void store_sync_last_run(QSettings& settings, const QString& rfc, const QDate& day);
// "last_date": the end of the last quick download whose task completed.
void store_sync_last_date(QSettings& settings, const QString& rfc, const QDate& day);

struct DailySyncPlan {
    QDate start;
    QDate end;  // today
};
// The period today's synchronisation asks for: from "last_date" (the first of the month when absent or
// unreadable; never after today) to today. Nothing when "last_run" already holds today.
[[nodiscard]] std::optional<DailySyncPlan> plan_daily_sync(QSettings& settings, const QString& rfc, const QDate& today);
// Stores today as "last_run" (before anything is sent: a failed synchronisation waits for tomorrow) and
// writes the "SAT_SYNC" process-log entry.
void begin_daily_sync(QSettings& settings, const QString& rfc, const DailySyncPlan& plan);

// ---- Outcome of a quick download ----
struct QuickDownloadOutcome {
    std::vector<QuickDownloadItem> created;
    std::vector<QuickDownloadItem> reused;
    std::vector<QuickDownloadItem> failed;  // created, and left in the failure class
};
[[nodiscard]] QuickDownloadOutcome classify_quick_download(const std::vector<QuickDownloadItem>& items);
// "El SAT no aceptó la solicitud de: emitidos, recibidos." and one explanation per refused request.
[[nodiscard]] QString quick_download_refusal_text(const std::vector<QuickDownloadItem>& failed);
// The notice after requests were sent for the period (dates as day/month/year).
[[nodiscard]] QString quick_download_sent_text(const QDate& from, const QDate& to);
inline const QString QUICK_DOWNLOAD_REUSED_TEXT =
    QStringLiteral("Ese periodo ya estaba solicitado; se seguirá revisando automáticamente.");

// ---- Downloads finished during a cycle ----
// 1234567 -> "1,234,567".
[[nodiscard]] QString group_thousands(qint64 value);
// The number after "XML nuevos:" in a request message; 0 when there is none.
[[nodiscard]] qint64 new_xml_count(const QString& message);
// Request id -> status, taken when a cycle starts.
using StatusSnapshot = std::map<std::int64_t, QString>;
// The requests of the snapshot that have since reached "DESCARGADA" or "TERMINADA_SIN_PAQUETES".
[[nodiscard]] std::vector<DownloadRequest> finished_since(const StatusSnapshot& snapshot,
                                                          const std::vector<DownloadRequest>& now);
// The notice for those requests ("Descarga terminada: …" with the summed count); nothing without any.
[[nodiscard]] std::optional<QString> finished_downloads_text(const std::vector<DownloadRequest>& finished);

// ---- Without a window ----
struct DailySyncRun {
    QString outcome;  // "disabled", "already_ran", "efirma", "sent"
    QString message;  // why nothing was sent (the e.firma's message), or the refusal text
    std::optional<DailySyncPlan> plan;
    std::vector<QuickDownloadItem> items;
};
// The daily synchronisation of one account, at once: the same decision, stamps and log entries as the
// window's; the quick download runs in the caller's unit of work. A failed quick download is logged and
// raised; "last_date" then stays.
DailySyncRun run_daily_sync(UnitOfWork& db, QSettings& settings, const RfcAccount& account, std::int64_t user_id,
                            const QDate& today);

}  // namespace quillan::sat
