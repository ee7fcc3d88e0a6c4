#include "gui/task_runner.h"

#include "core/db.h"
#include "core/errors.h"

namespace quillan {

TaskWorker::TaskWorker(TaskWork work) : work_(std::move(work)) {}

void TaskWorker::run() {
    std::optional<UnitOfWork> uow;
    QVariant result;
    QString failure;
    bool ok = false;
    try {
        uow.emplace();
        result = work_(*uow);
        ok = true;
    } catch (const std::exception& e) {
        failure = error_text(e);
    } catch (...) {
        failure = QStringLiteral("Error: error desconocido");
    }
    if (!ok && uow) {
        try {
            uow->rollback();
        } catch (...) {
        }
    }
    uow.reset();  // the connection closes before the GUI hears about the outcome
    if (ok) {
        emit finished(result);
    } else {
        emit failed(failure);
    }
}

TaskRelay::TaskRelay(Callback callback, QObject* parent) : QObject(parent), callback_(std::move(callback)) {}

void TaskRelay::ok(const QVariant& result) { deliver(true, result); }
void TaskRelay::error(const QString& message) { deliver(false, message); }

void TaskRelay::deliver(bool ok, const QVariant& payload) {
    if (delivered_) return;
    delivered_ = true;
    try {
        callback_(ok, payload);
    } catch (...) {
        // The callback reports its own failures; nothing may unwind into the event loop.
    }
    emit settled();
    // Posted only now: a deferred delete posted while the continuation ran would be delivered by any
    // event loop the continuation opens (a modal box) and free the continuation under its own feet.
    deleteLater();
}

namespace {
SatErrorExplainer& explainer() {
    static SatErrorExplainer e;
    return e;
}
}  // namespace

void set_sat_error_explainer(SatErrorExplainer e) { explainer() = std::move(e); }

QString task_error_message(bool sat_errors, const QString& message) {
    if (sat_errors && explainer()) {
        return explainer()(message, QStringLiteral("ERROR_LOCAL"));
    }
    return message;
}

}  // namespace quillan
