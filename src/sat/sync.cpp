/*
 * Decides whether an account's daily synchronisation is due, runs it, and words its results for
 * the user. The state between runs lives in QSettings under one key group per RFC: plan_daily_sync
 * reads the two stored dates, begin_daily_sync stamps the start, and run_daily_sync stores the end
 * date once the quick download has returned. The remaining functions work on values alone: they
 * sort the download's items and compare request statuses with an earlier snapshot to find what
 * finished.
 */
#include "sat/sync.h"

#include <QRegularExpression>
#include <QStringList>

#include "core/errors.h"
#include "core/process_log.h"
#include "security/efirma.h"

namespace quillan::sat {

namespace {

QDate read_iso_date(const QVariant& value) {
    const QString text = value.toString().trimmed();
    // Only the first ten characters count, so "2025-06-02T10:00:00" reads as 2 June 2025.
    // Unreadable text gives an invalid date, which plan_daily_sync replaces.
    return text.isEmpty() ? QDate() : QDate::fromString(text.left(10), Qt::ISODate);
}

QString day_text(const QDate& day) { return day.toString(QStringLiteral("dd/MM/yyyy")); }

}  // namespace

// ---- Settings ----

QString _sync_key(const QString& rfc, const QString& name) {
    // Trimming and upper-casing make " abc " and "ABC" share one set of keys.
    const QString owner = rfc.trimmed().isEmpty() ? QStringLiteral("NONE") : rfc.trimmed().toUpper();
    return QStringLiteral("sync/") + owner + QLatin1Char('/') + name;
}

bool sync_enabled(QSettings& settings, const QString& rfc) {
    return settings.value(_sync_key(rfc, SYNC_ENABLED), false).toBool();
}

void set_sync_enabled(QSettings& settings, const QString& rfc, bool on) {
    settings.setValue(_sync_key(rfc, SYNC_ENABLED), on);
    settings.sync();
}

void store_sync_last_run(QSettings& settings, const QString& rfc, const QDate& day) {
    settings.setValue(_sync_key(rfc, SYNC_LAST_RUN), day.toString(Qt::ISODate));
    settings.sync();
}

void store_sync_last_date(QSettings& settings, const QString& rfc, const QDate& day) {
    settings.setValue(_sync_key(rfc, SYNC_LAST_DATE), day.toString(Qt::ISODate));
    settings.sync();
}

std::optional<DailySyncPlan> plan_daily_sync(QSettings& settings, const QString& rfc, const QDate& today) {
    if (settings.value(_sync_key(rfc, SYNC_LAST_RUN)).toString().trimmed() == today.toString(Qt::ISODate)) {
        return std::nullopt;
    }
    QDate start = read_iso_date(settings.value(_sync_key(rfc, SYNC_LAST_DATE)));
    // With "last_date" at 30 May and today 2 June the period is 30 May to 2 June: the stored day
    // is asked for again, which covers invoices issued after that day's run. Without a usable date
    // it starts on 1 June.
    if (!start.isValid()) start = QDate(today.year(), today.month(), 1);
    // A stored date in the future, for instance after the clock was set back, would otherwise put
    // the start after the end.
    if (start > today) start = today;
    return DailySyncPlan{start, today};
}

void begin_daily_sync(QSettings& settings, const QString& rfc, const DailySyncPlan& plan) {
    store_sync_last_run(settings, rfc, plan.end);
    log_event(QStringLiteral("SAT_SYNC"),
              QStringLiteral("Sincronización automática %1 a %2")
                  .arg(plan.start.toString(Qt::ISODate), plan.end.toString(Qt::ISODate)),
              QStringLiteral("INFO"));
}

// ---- Quick download outcome ----

QuickDownloadOutcome classify_quick_download(const std::vector<QuickDownloadItem>& items) {
    QuickDownloadOutcome outcome;
    for (const QuickDownloadItem& item : items) {
        // A refused item goes to failed alone, whatever its other fields say. A created one whose
        // status is in the failure class lands in both created and failed, so the list sizes can
        // add up to more than the items given.
        if (item.refused) {
            outcome.failed.push_back(item);
            continue;
        }
        if (!item.created) {
            outcome.reused.push_back(item);
            continue;
        }
        outcome.created.push_back(item);
        if (status_class(item.snapshot.status) == StatusClass::Failure) outcome.failed.push_back(item);
    }
    return outcome;
}

QString quick_download_refusal_text(const std::vector<QuickDownloadItem>& failed) {
    QStringList directions;
    QStringList explanations;
    for (const QuickDownloadItem& item : failed) {
        directions << item.direction.toLower();
        // Explanations keep the order of the directions, one per line. The caller passes a
        // non-empty list, or the sentence would name no direction.
        explanations << explain_sat_error(item.snapshot.sat_message, item.snapshot.status);
    }
    return QStringLiteral("El SAT no aceptó la solicitud de: %1.").arg(directions.join(QStringLiteral(", "))) +
           QStringLiteral("\n\n") + explanations.join(QLatin1Char('\n'));
}

QString quick_download_sent_text(const QDate& from, const QDate& to) {
    return QStringLiteral(
               "Listo: se pidieron sus facturas del %1 al %2. El SAT las prepara y el programa las "
               "descargará solo "
               "(puede tardar).")
        .arg(day_text(from), day_text(to));
}

// ---- Finished downloads ----

QString group_thousands(qint64 value) {
    QString digits = QString::number(value < 0 ? -value : value);
    // Commas go in from the right so that earlier positions stay valid: "1234567" becomes
    // "1234,567" at 4, then "1,234,567" at 1. The sign is added afterwards; counted as a digit, it
    // would turn -123 into "-,123".
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

qint64 new_xml_count(const QString& message) {
    // Matches the wording finish_packages writes, so the two must change together. The count has
    // to be ungrouped there: "1,234" would be read as 1.
    static const QRegularExpression pattern(QStringLiteral("XML nuevos:\\s*(\\d+)"));
    const QRegularExpressionMatch match = pattern.match(message);
    return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

std::vector<DownloadRequest> finished_since(const StatusSnapshot& snapshot, const std::vector<DownloadRequest>& now) {
    std::vector<DownloadRequest> finished;
    for (const DownloadRequest& row : now) {
        const auto before = snapshot.find(row.id);
        // A request created after the snapshot is skipped, and so is one whose status has not
        // moved, which keeps an already finished download from being announced again.
        if (before == snapshot.end() || before->second == row.status) continue;
        if (row.status == STATUS_DESCARGADA || row.status == STATUS_TERMINADA_SIN_PAQUETES) finished.push_back(row);
    }
    return finished;
}

std::optional<QString> finished_downloads_text(const std::vector<DownloadRequest>& finished) {
    if (finished.empty()) return std::nullopt;
    qint64 added = 0;
    // Metadata requests say "Metadatos nuevos" in their message and so add 0. Two requests with
    // 1000 and 234 new XML give "1,234".
    for (const DownloadRequest& row : finished) added += new_xml_count(row.sat_message);
    if (added > 0) return QStringLiteral("Descarga terminada: %1 XML nuevos guardados.").arg(group_thousands(added));
    return QStringLiteral("El SAT terminó su solicitud; no había CFDI nuevos en el periodo.");
}

// ---- Without a window ----

DailySyncRun run_daily_sync(UnitOfWork& db, QSettings& settings, const RfcAccount& account, std::int64_t user_id,
                            const QDate& today) {
    DailySyncRun run;
    if (!sync_enabled(settings, account.rfc)) {
        run.outcome = QStringLiteral("disabled");
        return run;
    }
    run.plan = plan_daily_sync(settings, account.rfc, today);
    if (!run.plan) {
        run.outcome = QStringLiteral("already_ran");
        return run;
    }
    const EfirmaReadiness readiness = efirma_readiness(account);
    if (!readiness.ready) {
        // Nothing stored: the next attempt tries again.
        run.outcome = QStringLiteral("efirma");
        run.message = readiness.message;
        return run;
    }
    // Stamped before the download, so a second run today ends as "already_ran" even if this one
    // throws.
    begin_daily_sync(settings, account.rfc, *run.plan);
    try {
        run.items = quick_download(db, account.id, run.plan->start, run.plan->end, user_id);
    } catch (const std::exception& e) {
        try {
            // A failing rollback is swallowed so that the later throw raises the download's own
            // error.
            db.rollback();
        } catch (...) {
        }
        log_event(QStringLiteral("SAT_SYNC"), error_text(e), QStringLiteral("ERROR"));
        throw;
    }
    run.outcome = QStringLiteral("sent");
    const QuickDownloadOutcome outcome = classify_quick_download(run.items);
    // The outcome stays "sent" when the SAT refuses a request; the message is what tells the
    // caller.
    if (!outcome.failed.empty()) run.message = quick_download_refusal_text(outcome.failed);
    // Reached only when quick_download returned, refusals included. After an exception the old
    // date stays, so the next plan still covers the days that were missed.
    store_sync_last_date(settings, account.rfc, run.plan->end);
    return run;
}

}  // namespace quillan::sat
