#pragma once
// Background tasks: one piece of slow work on its own thread with its own unit of work, its result or
// error text delivered back on the GUI thread. Shell::run_task is the entry point (its thread comes from
// Workers, gui/worker_thread.h); this header holds the two helper objects and the error-text rules.
//
// Threads: TaskWorker::run runs on the task's thread and touches neither widgets nor the window's unit of
// work; TaskRelay lives on the GUI thread, so Qt queues every call the worker's signals make to it and the
// continuations run where widgets may be touched. The relay stays alive until its continuation has
// returned, also when the continuation opens a modal box whose event loop delivers deferred deletes.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;

namespace quillan {

class UnitOfWork;

// The work: gets the task's own unit of work; extra arguments are captured by the callable.
using TaskWork = std::function<QVariant(UnitOfWork&)>;

struct TaskOptions {
    std::function<void(const QVariant&)> on_done;    // after success, GUI thread
    std::function<void(const QString&)> on_error;    // after failure, GUI thread
    std::vector<QPointer<QAbstractButton>> buttons;  // disabled while the task runs
    // Without on_error the failure is shown in a box titled like the task; with sat_errors its text is
    // explained as a local SAT error (no connection, timeout, signature refused...) first.
    bool sat_errors = false;
};

class TaskWorker : public QObject {
    Q_OBJECT
public:
    explicit TaskWorker(TaskWork work);

public slots:
    // Opens a unit of work, runs the work, emits finished or failed; never lets an error escape.
    void run();

signals:
    void finished(const QVariant& result);
    void failed(const QString& message);

private:
    TaskWork work_;
};

// Runs the continuation of one task once, then deletes itself (deferred, after the continuation has
// returned).
class TaskRelay : public QObject {
    Q_OBJECT
public:
    // ok: true with the work's result, false with the error text.
    using Callback = std::function<void(bool ok, const QVariant& payload)>;
    TaskRelay(Callback callback, QObject* parent);

public slots:
    void ok(const QVariant& result);
    void error(const QString& message);

signals:
    // The continuation has returned (or thrown); the relay is about to go.
    void settled();

private:
    void deliver(bool ok, const QVariant& payload);
    Callback callback_;
    bool delivered_ = false;
};

// Explains an error text of SAT work for the user (message, request status). Empty until the SAT
// subsystem installs its explanation; the raw text is shown meanwhile.
using SatErrorExplainer = std::function<QString(const QString& message, const QString& status)>;
void set_sat_error_explainer(SatErrorExplainer explainer);
// The text of the default error box of a task: explained as a local SAT error when sat_errors is set.
[[nodiscard]] QString task_error_message(bool sat_errors, const QString& message);

}  // namespace quillan
