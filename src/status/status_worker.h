#pragma once
// One batch of status checks on a thread of its own, as the status page runs it.
//
// Threads: construct on any thread, move to its QThread (created without a parent) and start it through
// run(). It opens its own unit of work and stops before the next CFDI once its thread has been asked to stop
// (QThread::requestInterruption), so quitting the window never waits for a whole batch.
#include <QMetaType>
#include <QObject>
#include <QString>

#include "status/cfdi_status.h"

namespace quillan::status {

class CfdiStatusWorker : public QObject {
    Q_OBJECT
public:
    explicit CfdiStatusWorker(QString rfc_owner, bool force = false, int limit = BATCH_LIMIT,
                              QObject* parent = nullptr);

    // Tests: the batch's options before run() (pause, timeout).
    BatchOptions options;

public slots:
    // Emits finished or failed exactly once; no error escapes.
    void run();

signals:
    void progress(int index, int total, const QString& uuid);
    void finished(const quillan::status::BatchStats& statistics);
    void failed(const QString& text);

private:
    QString rfc_owner_;
};

}  // namespace quillan::status

Q_DECLARE_METATYPE(quillan::status::BatchStats)
