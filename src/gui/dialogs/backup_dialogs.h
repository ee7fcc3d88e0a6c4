#pragma once
// The window's backup dialogs, opened by the configuration page's buttons: restoring a local backup
// ("Restaurar…"), writing a portable copy protected by a password ("Copia portátil (USB)…") and bringing
// the data of another computer from a portable copy ("Traer datos de otra PC…").
//
// A restore is only scheduled here: the backup is checked (a portable one converted into a local one for
// this user), the restore marker is written, and the program starts again so that the new process applies
// the restore before it opens anything. The listing, the export and the scheduling run as background tasks;
// every dialog is modal on the GUI thread.
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

class QAbstractButton;
class QWidget;

namespace quillan {

class Shell;

// One entry of the restore choice: "05/03/2025 14:07 · 1,234.5 MB" (modification time, size in MiB).
[[nodiscard]] QString restore_choice_label(const QDateTime& modified, qint64 bytes);

class BackupDialogs : public QObject {
    Q_OBJECT
public:
    explicit BackupDialogs(Shell& shell, QObject* parent = nullptr);

    // Disabled while one of the dialogs' background tasks runs (the page's backup buttons).
    std::vector<QPointer<QAbstractButton>> buttons;

    void restore_backup_dialog();
    void export_portable_dialog();
    void import_portable_dialog();

    // A backup chosen as a file: a portable one first asks for its password.
    void _restore_file(const QString& path);
    // Asks for confirmation, schedules the restore on a task and, once it is scheduled, restarts the program.
    void _confirm_and_restart_restore(const QString& source, const std::optional<QString>& password);

private:
    void choose_backup(const QVariantList& backups);
    void choose_backup_file();
    [[nodiscard]] QWidget* parent_widget() const;
    Shell& shell_;
};

}  // namespace quillan
