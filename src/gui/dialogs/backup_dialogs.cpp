/*
 * Leads the user through restoring a backup and through making or importing a portable copy. The
 * restore paths, from the list of local backups, a chosen file or a portable copy, all meet in
 * _confirm_and_restart_restore, which asks for consent, schedules the restore in a task and then
 * restarts the program. Files picked by hand pass through _restore_file first, which asks for a
 * password when the name ends in the portable suffix. Work on the backups runs in shell tasks, and
 * their callbacks hold a QPointer because this object may be gone when a task ends.
 */
#include "gui/dialogs/backup_dialogs.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QTimer>
#include <QVariantMap>

#include "backup/local_backup.h"
#include "backup/restore_schedule.h"
#include "core/clock.h"
#include "core/config.h"
#include "gui/dialogs/password_dialog.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "platform/desktop.h"
#include "platform/relaunch.h"

namespace quillan {

namespace {

const QString PORTABLE_SUFFIX = QStringLiteral(".cfdport");
const QString PORTABLE_FILTER = QStringLiteral("Copia portátil CFDI PRO (*.cfdport)");
const QString PORTABLE_PASSWORD_TITLE = QStringLiteral("Contraseña de la copia portátil");
const QString RESTORE_TITLE = QStringLiteral("Restaurar datos");

// Only the name decides, in either case of letters: "COPIA.CFDPORT" counts as portable.
bool is_portable_name(const QString& path) { return path.endsWith(PORTABLE_SUFFIX, Qt::CaseInsensitive); }

// The local backups, newest first, as the task's result: path, modification time and size of each.
QVariant list_local_backups() {
    QVariantList backups;
    for (const QString& path : backup::list_backups()) {
        const QFileInfo info(path);
        // A task hands its result over as a QVariant, hence maps rather than a struct.
        // choose_backup reads the same three keys, so both places must change together.
        backups.push_back(QVariantMap{{QStringLiteral("path"), path},
                                      {QStringLiteral("modified"), info.lastModified()},
                                      {QStringLiteral("size"), info.size()}});
    }
    return backups;
}

}  // namespace

QString restore_choice_label(const QDateTime& modified, qint64 bytes) {
    // One unit is 1,048,576 bytes, so 1,572,864 bytes reads "1.5 MB". The English locale keeps the
    // decimal point whatever the system's language.
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    return modified.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm")) + QStringLiteral(" · ") +
           QLocale(QLocale::English).toString(mib, 'f', 1) + QStringLiteral(" MB");
}

BackupDialogs::BackupDialogs(Shell& shell, QObject* parent) : QObject(parent), shell_(shell) {}

QWidget* BackupDialogs::parent_widget() const { return shell_.window_widget(); }

void BackupDialogs::restore_backup_dialog() {
    // Becomes null when this object is destroyed, so a late result is dropped instead of reaching
    // a dead object.
    QPointer<BackupDialogs> self(this);
    TaskOptions options;
    options.buttons = buttons;
    options.on_done = [self](const QVariant& backups) {
        if (self) self->choose_backup(backups.toList());
    };
    shell_.run_task(
        QStringLiteral("Restaurar respaldo"), [](UnitOfWork&) { return list_local_backups(); }, std::move(options));
}

void BackupDialogs::choose_backup(const QVariantList& backups) {
    // With no local backup there is nothing to list, so the user goes straight to the file picker.
    if (backups.isEmpty()) return choose_backup_file();
    QStringList labels;
    for (const QVariant& entry : backups) {
        const QVariantMap backup = entry.toMap();
        labels << restore_choice_label(backup.value(QStringLiteral("modified")).toDateTime(),
                                       backup.value(QStringLiteral("size")).toLongLong());
    }
    const QString other = QStringLiteral("Elegir otro archivo…");
    // The extra entry is added to a copy, so the indexes of labels still match those of backups.
    const auto chosen = shell_.prompts().get_item(parent_widget(), QStringLiteral("Restaurar respaldo"),
                                                  QStringLiteral("Seleccione el respaldo a restaurar:"),
                                                  QStringList(labels) << other, 0);
    if (!chosen) return;
    // Two backups of the same minute and size read alike; the first of them is the newer one.
    const qsizetype index = labels.indexOf(*chosen);
    // An index of -1 means the choice is not a backup; only the extra entry opens the picker.
    if (index < 0) {
        if (*chosen == other) choose_backup_file();
        return;
    }
    // No password is asked for here, because entries of the list do not pass through
    // _restore_file.
    _confirm_and_restart_restore(backups.at(index).toMap().value(QStringLiteral("path")).toString(), std::nullopt);
}

void BackupDialogs::choose_backup_file() {
    // The filter admits both kinds of backup; _restore_file tells them apart by suffix.
    const QString file =
        shell_.prompts().open_file(parent_widget(), QStringLiteral("Elegir respaldo"), config::backup_dir(),
                                   QStringLiteral("Respaldos CFDI PRO (*.cfdbak *.cfdport)"));
    if (!file.isEmpty()) _restore_file(file);
}

void BackupDialogs::import_portable_dialog() {
    const QString file = shell_.prompts().open_file(
        parent_widget(), QStringLiteral("Elegir copia portátil de la otra PC"), QDir::homePath(), PORTABLE_FILTER);
    if (!file.isEmpty()) _restore_file(file);
}

void BackupDialogs::_restore_file(const QString& path) {
    std::optional<QString> password;
    if (is_portable_name(path)) {
        password = ask_password(shell_.prompts(), parent_widget(), PORTABLE_PASSWORD_TITLE, false);
        // Cancelling the password ends the restore before anything has been scheduled.
        if (!password) return;
    }
    _confirm_and_restart_restore(path, password);
}

void BackupDialogs::_confirm_and_restart_restore(const QString& source, const std::optional<QString>& password) {
    // No is the default button, and any answer but Yes leaves the data alone.
    const auto answer = shell_.prompts().question(
        parent_widget(), RESTORE_TITLE,
        QStringLiteral("Se reemplazarán los datos actuales por los del respaldo.\n\nSus datos actuales NO se borran: "
                       "se guardan en la carpeta de respaldos por si necesita regresar.\n\nEl programa se cerrará y "
                       "se abrirá de nuevo. ¿Continuar?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    QPointer<BackupDialogs> self(this);
    TaskOptions options;
    options.buttons = buttons;
    options.on_done = [self](const QVariant&) {
        if (!self) return;
        Shell& shell = self->shell_;
        shell.prompts().information(
            self->parent_widget(), RESTORE_TITLE,
            QStringLiteral("El respaldo es válido. El programa se reiniciará para terminar la restauración."));
        // The marker is written: the new process applies it even if this one could not start it, at the next
        // start the user makes. The window quits once the task has settled (its refresh still needs the
        // window's database).
        (void)platform::relaunch_application();
        // A zero delay queues the call for a later pass of the event loop, once this callback has
        // returned. With this object as context, the call is dropped if the object dies first.
        QTimer::singleShot(0, self.data(), [self] {
            if (self) self->shell_.quit_completely();
        });
    };
    shell_.run_task(
        QStringLiteral("Verificando respaldo"),
        [source, password](UnitOfWork&) { return QVariant(backup::schedule_restore(source, password)); },
        std::move(options));
}

void BackupDialogs::export_portable_dialog() {
    // The proposed name carries the day as year, month and day, so copies sort by age in a folder.
    const QString proposed =
        QDir(QDir::home().filePath(QStringLiteral("Documents")))
            .filePath(
                QStringLiteral("CFDI_PRO_copia_%1.cfdport").arg(Clock::today().toString(QStringLiteral("yyyyMMdd"))));
    QString target = shell_.prompts().save_file(parent_widget(), QStringLiteral("Guardar copia portátil"), proposed,
                                                PORTABLE_FILTER);
    if (target.isEmpty()) return;
    // "copia" becomes "copia.cfdport" and "copia.zip" becomes "copia.zip.cfdport". The suffix
    // matters later: without it, _restore_file would not ask for the password.
    if (!is_portable_name(target)) target += PORTABLE_SUFFIX;
    const auto password = ask_password(shell_.prompts(), parent_widget(), PORTABLE_PASSWORD_TITLE, true);
    if (!password) return;
    QPointer<BackupDialogs> self(this);
    TaskOptions options;
    options.buttons = buttons;
    options.on_done = [self](const QVariant& written) {
        if (!self) return;
        // The folder comes from the path the task returned, not from the one the user typed.
        const QString folder = QFileInfo(written.toString()).absolutePath();
        self->shell_.toast(
            QStringLiteral("Copia portátil guardada correctamente."), QStringLiteral("Abrir carpeta"),
            [folder] { (void)platform::open_path(folder); }, 10000, QStringLiteral("ok"));
    };
    shell_.run_task(
        QStringLiteral("Creando copia portátil"),
        [target, password = *password](UnitOfWork&) { return QVariant(backup::export_portable(target, password)); },
        std::move(options));
}

}  // namespace quillan
