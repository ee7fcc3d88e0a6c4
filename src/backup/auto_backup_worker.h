#pragma once
// The window's automatic (or forced) local backup, run on a thread of its own.
//
// Threads: made on the GUI thread, moved to its thread by the window's Workers helper, which calls run()
// there. run() blocks until the backup is made and then emits exactly one of the two signals, queued to
// the window. A backup is not interrupted half-way: stopping the program waits for it within the
// Workers' bound, and an unfinished one leaves only a ".part" file that pruning removes later.
#include <QObject>
#include <QString>

namespace quillan::backup {

class AutoBackupWorker : public QObject {
    Q_OBJECT
public:
    AutoBackupWorker() = default;
    void run();

signals:
    void finished(const QString& path);
    void failed(const QString& text);  // "{error kind}: {message}"
};

}  // namespace quillan::backup
