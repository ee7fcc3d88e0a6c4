#pragma once
// The automatic cycle's verification: the open requests of some accounts, newest first, verified one
// after the other. run_monitor_cycle is the work itself (any worker thread, the caller's unit of work);
// SatMonitorWorker runs it on a QThread of its own with a unit of work of its own and reports through
// signals.
//
// Threads: construct the worker on any thread, move it to its QThread and start it through run(). It
// stops before the next request once its thread has been asked to stop (QThread::requestInterruption);
// the verification in progress is never cut short.
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace quillan {
class UnitOfWork;
}

namespace quillan::sat {

inline constexpr int MONITOR_MAX_REQUESTS = 10;

struct CycleCounts {
    int reviewed = 0;  // requests verified (those left to a verification already running are not counted)
    int ok = 0;
    int errors = 0;
};

// Verifies the pending requests of the accounts in `rfc_ids`, at most `max_requests`, newest first.
// `progress` is called before each verification; `should_stop` before each request. A failure of one
// verification is counted, rolled back and logged ("SAT_MONITOR"); RequestBusy is left alone. Failures
// outside a verification are raised.
CycleCounts run_monitor_cycle(UnitOfWork& db, const std::vector<std::int64_t>& rfc_ids,
                              int max_requests = MONITOR_MAX_REQUESTS,
                              const std::function<void(std::int64_t, const QString&)>& progress = {},
                              const std::function<bool()>& should_stop = {});

class SatMonitorWorker : public QObject {
    Q_OBJECT
public:
    explicit SatMonitorWorker(std::vector<std::int64_t> rfc_ids, int max_requests = MONITOR_MAX_REQUESTS,
                              QObject* parent = nullptr);

public slots:
    // Emits finished or fatal_error exactly once; no error escapes.
    void run();

signals:
    void progress(qint64 request_id, const QString& text);
    void finished(int reviewed, int ok, int errors);
    void fatal_error(const QString& text);

private:
    std::vector<std::int64_t> rfc_ids_;
    int max_requests_;
};

}  // namespace quillan::sat
