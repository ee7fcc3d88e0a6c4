// The configuration page on the real window: the RFC table and the backup summary, the backup buttons and
// their dialogs (export, import of another computer's copy, restore with its restart), and the closing
// preference shared with the close dialog.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTableWidget>

#include "backup/local_backup.h"
#include "core/build_info.h"
#include "core/clock.h"
#include "core/config.h"
#include "gui/dialogs/backup_dialogs.h"
#include "gui/dialogs/password_dialog.h"
#include "gui/pages/config_page.h"
#include "gui/toast.h"
#include "platform/relaunch.h"
#include "security/efirma.h"
#include "support/accounts_fixture.h"
#include "support/shell_fixture_gui.h"
#include "support/test_efirma.h"
#include "support/update_server.h"

namespace quillan::test {
namespace {

// Takes the page from the program's own registry, so the tests use the same build and refresh
// functions as the real window. If it is missing, the failure is recorded and an empty entry is
// returned.
PageEntry config_entry() {
    for (PageEntry& entry : registered_pages()) {
        if (entry.id == PageId::Configuracion) return entry;
    }
    ADD_FAILURE() << "no configuration page";
    return {};
}

// Records every process the program would start; started says whether the start succeeds.
class RecordedLaunches {
public:
    // The launcher keeps a pointer to this object, so the object must stay where it is while
    // installed. Create it before the step that may restart the program, or a real process could
    // be started.
    explicit RecordedLaunches(bool started = true) {
        (void)platform::set_process_launcher([this, started](const platform::ProcessLaunch& launch) {
            launches.push_back(launch);
            return started;
        });
    }
    // Puts an empty launcher in place, since the installed one would point to an object that no
    // longer exists.
    ~RecordedLaunches() { (void)platform::set_process_launcher({}); }
    std::vector<platform::ProcessLaunch> launches;
};

// Tests open the window, queue the answers to the dialogs and then click. Queue first: a modal
// dialog holds up the click that opened it, so nothing after the click could answer it.
class ConfigPageTest : public ShellTest {
protected:
    // The backup summary is filled in after the page has opened, so the wait keeps tests from
    // reading a label that is not ready. A tray icon is asked for only by the tests that need one.
    void open(std::int64_t rfc_id, bool tray = false) {
        window = make_main(rfc_id, {config_entry()}, tray);
        page = qobject_cast<ConfigPage*>(window->page(PageId::Configuracion));
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(wait_until([this] { return !page->backup_summary_pending(); }));
    }
    // refresh_all starts the backup summary anew, so the same wait as in open is needed before its
    // label is read.
    void refresh() {
        window->refresh_all();
        ASSERT_TRUE(wait_until([this] { return !page->backup_summary_pending(); }));
    }
    // A scheduled restore shuts the window down, so that state also ends the wait. The result is
    // false when neither happens within the 90 seconds, and callers must check it.
    bool tasks_done() {
        return wait_until([this] { return window->is_shut_down() || window->tasks_running() == 0; }, 90000);
    }
    QString cell(int row, int column) const { return page->cfg_table->item(row, column)->text(); }
    QString toast_text() const { return window->toast_frame->message_label->text(); }
    // Makes the folder if needed and fills the file with the letter x. Such a file has the name
    // and size of a backup but not its contents, which is enough for listings and for failing
    // imports.
    static QString write_sized(const QString& path, qint64 bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(static_cast<qsizetype>(bytes), 'x'));
        return path;
    }
    // Fills the next password dialog and presses OK (then Cancel if it stays open); returns whether it
    // stayed open after OK.
    std::shared_ptr<bool> answer_password(const QString& password, const QString& confirmation = QString()) {
        // Shared because the handler runs after this function has returned: it writes the flag
        // during the later click, and the caller reads it after that click.
        auto stayed_open = std::make_shared<bool>(false);
        on_next_modal([=](QWidget* modal) {
            auto* dialog = qobject_cast<PasswordDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            dialog->password_edit->setText(password);
            // The confirmation field exists only in the dialogs that ask for the password twice.
            if (dialog->confirm_edit) dialog->confirm_edit->setText(confirmation);
            // OK closes the dialog when the password is accepted. If it was refused the dialog is
            // still visible, and it must be rejected, or the click that opened it would never
            // return.
            dialog->buttons->button(QDialogButtonBox::Ok)->click();
            *stayed_open = dialog->isVisible();
            if (*stayed_open) dialog->reject();
        });
        return stayed_open;
    }

    std::unique_ptr<Main> window;
    ConfigPage* page = nullptr;
};

TEST_F(ConfigPageTest, ListsTheRfcsWithTheirEfirmaAndTheBackupSummary) {
    const TestEfirma efirma = make_test_efirma(env.path(QStringLiteral("fiel")));
    std::int64_t working = 0;
    {
        // Five accounts go in, but the inactive EEE must not be listed, which leaves four rows.
        // BBB is inserted first and expected second, so the table is ordered by RFC and not by
        // insertion.
        UnitOfWork uow;
        working =
            insert_account(uow, QStringLiteral("BBB010101BBB"), QStringLiteral("Vence pronto"), efirma.cer_expiring_10);
        (void)insert_account(uow, QStringLiteral("AAA010101AAA"), QStringLiteral("Vencida"), efirma.cer_expired);
        (void)insert_account(uow, QStringLiteral("CCC010101CCC"), QStringLiteral("Sin certificado"),
                             env.path(QStringLiteral("no-existe.cer")));
        (void)insert_account(uow, QStringLiteral("DDD010101DDD"), QStringLiteral("Vigente"), efirma.cer);
        (void)insert_account(uow, QStringLiteral("EEE010101EEE"), QStringLiteral("Inactiva"), efirma.cer, false);
        uow.commit();
    }
    // Three backups of 1.5 MiB: 4.5 MiB shows as 4 (a half goes to the even neighbour); an imported one is
    // not a listed backup.
    const QString dir = config::backup_dir();
    // Names in the pattern of local backups. The contents are filler, because the summary needs
    // only name, size and file time.
    for (const char* name : {"CFDI_LOCAL_20250101_000000_000000.cfdbak", "CFDI_LOCAL_20250102_000000_000000.cfdbak",
                             "CFDI_LOCAL_20250103_000000_000000.cfdbak"}) {
        write_sized(QDir(dir).filePath(QString::fromLatin1(name)), 1536 * 1024);
    }
    // If this file were counted, the summary would show 4 backups and 9.5 MB in place of 3 and
    // 4.5.
    write_sized(QDir(dir).filePath(QStringLiteral("CFDI_IMPORTADO_20250104_000000.cfdbak")), 5 * 1024 * 1024);
    open(working);

    ASSERT_EQ(page->cfg_table->rowCount(), 4);
    struct Row {
        const char* rfc;
        const char* state;
        const char* colour;
    };
    // The states follow the certificates: expired, close to its end, no file to read, and valid.
    // The suffix "(en uso)" marks the account with which the window was opened.
    const Row rows[] = {{"AAA010101AAA", "Vencida", "#dc2626"},
                        {"BBB010101BBB  (en uso)", "Por vencer", "#d97706"},
                        {"CCC010101CCC", "No se puede leer", "#dc2626"},
                        {"DDD010101DDD", "Vigente", "#16a34a"}};
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(cell(r, 0), QString::fromUtf8(rows[r].rfc));
        EXPECT_EQ(cell(r, 2), QString::fromUtf8(rows[r].state));
        EXPECT_EQ(page->cfg_table->item(r, 2)->foreground().color(), QColor(QString::fromLatin1(rows[r].colour)));
        EXPECT_TRUE(page->cfg_table->item(r, 2)->font().bold());
    }
    // Without a readable certificate there is no end date, so the cell shows a dash.
    EXPECT_EQ(cell(2, 3), QStringLiteral("-"));
    EXPECT_EQ(cell(3, 3), efirma_date(efirma.valid_to));
    EXPECT_EQ(page->cfg_table->property("columnChooserKey").toString(), QStringLiteral("cfg_table"));

    // The label shows the time of the file, not the one in its name: the names say January 2025,
    // while the files were written just now.
    const QString newest =
        QFileInfo(backup::list_backups().front()).lastModified().toString(QStringLiteral("dd/MM/yyyy HH:mm"));
    EXPECT_EQ(page->backup_info->text(),
              QStringLiteral("Último respaldo: %1 · 3 respaldo(s) guardados · 4 MB").arg(newest));
    EXPECT_EQ(page->cfg->toPlainText(),
              QStringLiteral("Datos del programa: %1\nExportaciones: %2\nVersión: %3 · Compilación %4")
                  .arg(config::base_dir(), config::export_dir(), build_info::APP_VERSION, build_info::BUILD_NUMBER));
    EXPECT_EQ(window->rfc_code_label->text(), QStringLiteral("BBB010101BBB"));
}

TEST_F(ConfigPageTest, RfcButtonsOpenTheWindowsAccountDialogs) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    // Shared with the handlers, which run later, inside the clicks.
    auto seen = std::make_shared<QStringList>();
    // Must be called anew before each click, as it answers one dialog. It notes the class and the
    // title, then rejects, so no account is added or changed.
    const auto close_next_modal = [seen] {
        on_next_modal([seen](QWidget* modal) {
            *seen << QString::fromLatin1(modal->metaObject()->className()) + QLatin1Char('|') + modal->windowTitle();
            qobject_cast<QDialog*>(modal)->reject();
        });
    };
    close_next_modal();
    page->add_rfc_button->click();
    close_next_modal();
    page->change_rfc_button->click();
    ASSERT_EQ(seen->size(), 2);
    EXPECT_EQ(seen->at(0), QStringLiteral("quillan::FirstRfcDialog|Agregar RFC + e.firma"));
    EXPECT_TRUE(seen->at(1).startsWith(QStringLiteral("quillan::RfcChooser|"))) << seen->at(1).toStdString();
    // An empty optional cancels the list of RFCs, so the renewal ends there. The check below only
    // needs the list to have been shown.
    prompts->texts = {std::nullopt};
    page->renew_button->click();
    EXPECT_EQ(prompts->find(QStringLiteral("get_item"), QStringLiteral("Actualizar e.firma")).size(), 1U);
}

TEST_F(ConfigPageTest, BackupSummaryWithoutBackupsAndWithAnUnreadableFolder) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    // An empty folder is not an error and has its own wording, unlike the folder below that cannot
    // be read.
    EXPECT_EQ(page->backup_info->text(),
              QStringLiteral("Todavía no hay respaldos. Se creará uno automáticamente en unos minutos."));
    // Removing the folder would not be enough to force the error, so a plain file takes its path
    // and the listing fails.
    ASSERT_TRUE(QDir(config::backup_dir()).removeRecursively());
    write_sized(config::backup_dir(), 10);  // a file where the folder should be
    refresh();
    EXPECT_TRUE(page->backup_info->text().startsWith(QStringLiteral("No se pudo leer la carpeta de respaldos: ")))
        << page->backup_info->text().toStdString();
}

TEST_F(ConfigPageTest, BackupNowAndTheTrayEntryMakeOneEach) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")), true);
    // The spy must exist before the click. Its first argument is the success flag and the second
    // the message, which is printed if the backup fails.
    QSignalSpy done(window.get(), &Main::auto_backup_done);
    page->backup_button->click();
    EXPECT_EQ(toast_text(), QStringLiteral("Creando respaldo en segundo plano…"));
    ASSERT_TRUE(done.wait(60000));
    ASSERT_TRUE(done.back().at(0).toBool()) << done.back().at(1).toString().toStdString();
    // The signal says that the backup is done, not that the page has caught up, so the label is
    // waited for separately.
    ASSERT_TRUE(wait_until([this] { return page->backup_info->text().contains(QStringLiteral("· 1 respaldo(s)")); }))
        << page->backup_info->text().toStdString();

    // The tray entry is found by its text, in the menu of the icon that the second argument of
    // open asked for.
    QAction* tray_entry = nullptr;
    for (QAction* action : window->tray_icon()->contextMenu()->actions()) {
        if (action->text() == QStringLiteral("Crear respaldo local ahora")) tray_entry = action;
    }
    ASSERT_NE(tray_entry, nullptr);
    tray_entry->trigger();  // a backup was made a moment ago: forced anyway
    // The signal may already have come by now. wait() would then sit until its limit for a third
    // one, so the count is looked at first.
    ASSERT_TRUE(done.count() == 2 || done.wait(60000));
    ASSERT_TRUE(done.back().at(0).toBool()) << done.back().at(1).toString().toStdString();
    EXPECT_EQ(backup::list_backups().size(), 2);
    ASSERT_TRUE(wait_until([this] { return page->backup_info->text().contains(QStringLiteral("· 2 respaldo(s)")); }));
}

TEST_F(ConfigPageTest, PortableExportRefusesBadPasswordsThenWritesACheckedCopy) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    const QString target = env.path(QStringLiteral("usb/copia"));  // the extension is added
    struct Case {
        const char* password;
        const char* confirmation;
        const char* warning;  // empty: no box, the dialog stays open all the same
    };
    // Each row fails for one reason: two different passwords, a pair of seven characters where
    // eight are needed, and an empty password, for which no box appears.
    const Case refused[] = {{"contraseña1", "contraseña2", "Las contraseñas no coinciden."},
                            {"corta12", "corta12", "La contraseña debe tener al menos 8 caracteres."},
                            {"", "", ""}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.password);
        prompts->shown.clear();
        // Each round replaces the queue, so an answer that was not used up cannot slip into the
        // next case.
        prompts->files = {target};
        // The handler is set up before the click, since the password dialog opens inside it.
        const auto stayed_open = answer_password(QString::fromUtf8(c.password), QString::fromUtf8(c.confirmation));
        page->portable_button->click();
        EXPECT_TRUE(*stayed_open);
        const auto warnings =
            prompts->find(QStringLiteral("warning"), QStringLiteral("Contraseña de la copia portátil"));
        if (*c.warning == '\0') {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1U);
            EXPECT_EQ(warnings[0].text, QString::fromUtf8(c.warning));
        }
        // A refused password stops everything before the export: no task is running and no file
        // was made.
        EXPECT_EQ(window->tasks_running(), 0);
        EXPECT_FALSE(QFile::exists(target + QStringLiteral(".cfdport")));
    }

    prompts->shown.clear();
    prompts->files = {target};
    (void)answer_password(QStringLiteral("contraseña larga"), QStringLiteral("contraseña larga"));
    page->portable_button->click();
    // The export runs as a task, so neither the toast nor the file can be checked before it has
    // ended.
    ASSERT_TRUE(tasks_done());
    ASSERT_TRUE(prompts->find(QStringLiteral("warning")).empty()) << prompts->shown.back().text.toStdString();
    EXPECT_EQ(toast_text(), QStringLiteral("Copia portátil guardada correctamente."));
    EXPECT_EQ(window->toast_frame->action_button->text(), QStringLiteral("Abrir carpeta"));
    // Reads the copy back with the same password, so a file that merely exists is not enough.
    EXPECT_GT(backup::check_backup(target + QStringLiteral(".cfdport"), QStringLiteral("contraseña larga")), 1);
    const auto save = prompts->find(QStringLiteral("save_file"));
    ASSERT_EQ(save.size(), 1U);
    EXPECT_EQ(save[0].title, QStringLiteral("Guardar copia portátil"));
}

TEST_F(ConfigPageTest, ImportWithAWrongPasswordSchedulesNothingAndWithTheRightOneRestarts) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    const QString portable =
        backup::export_portable(env.path(QStringLiteral("otra_pc.cfdport")), QStringLiteral("la correcta"));
    // In place before any step that could end in a restart, so the test program does not start
    // itself again.
    RecordedLaunches launches;
    // Without local backups "Restaurar…" goes straight to the file dialog in the backup folder.
    prompts->files = {QString()};
    // The queued empty name stands for a cancelled file dialog, so the restore ends here and the
    // import below starts from a clean state.
    page->restore_button->click();
    ASSERT_TRUE(tasks_done());
    const auto chooser = prompts->find(QStringLiteral("open_file"), QStringLiteral("Elegir respaldo"));
    EXPECT_EQ(chooser.size(), 1U);
    EXPECT_TRUE(prompts->find(QStringLiteral("get_item")).empty());
    prompts->shown.clear();

    // The folder's contents before the attempt. A wrong password must leave the same list, without
    // a half converted copy.
    const QStringList before = QDir(config::backup_dir()).entryList(QDir::Files);
    prompts->files = {portable};
    prompts->questions = {QMessageBox::Yes};
    (void)answer_password(QStringLiteral("la incorrecta"));
    page->import_button->click();
    ASSERT_TRUE(tasks_done());
    const auto warnings = prompts->find(QStringLiteral("warning"), QStringLiteral("Verificando respaldo"));
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].text, QStringLiteral("Contraseña incorrecta o respaldo alterado."));
    const auto opened = prompts->find(QStringLiteral("open_file"));
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0].title, QStringLiteral("Elegir copia portátil de la otra PC"));
    // The marker is what schedules a restore. Without it the next start has nothing to do, so its
    // absence is the main check after a failed import.
    EXPECT_FALSE(QFile::exists(config::restore_pending_file()));
    EXPECT_EQ(QDir(config::backup_dir()).entryList(QDir::Files), before);
    EXPECT_TRUE(launches.launches.empty());
    EXPECT_FALSE(window->is_shut_down());

    // The right password: converted into a local backup for this user, scheduled, and the program restarts.
    prompts->shown.clear();
    prompts->files = {portable};
    prompts->questions = {QMessageBox::Yes};
    (void)answer_password(QStringLiteral("la correcta"));
    page->import_button->click();
    // Success ends with the window shutting down, so the wait is for that and not just for the
    // tasks, which could end before the restart.
    ASSERT_TRUE(wait_until([this] { return window->is_shut_down(); }, 90000));
    ASSERT_TRUE(prompts->find(QStringLiteral("warning")).empty()) << prompts->shown.back().text.toStdString();
    QFile marker(config::restore_pending_file());
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    // The marker is a JSON object whose "backup" entry names the file to restore. It must be the
    // converted local copy and not the portable file, which may sit on a removable drive.
    const QString scheduled =
        QJsonDocument::fromJson(marker.readAll()).object().value(QStringLiteral("backup")).toString();
    EXPECT_TRUE(QFileInfo(scheduled).fileName().startsWith(QStringLiteral("CFDI_IMPORTADO_")))
        << scheduled.toStdString();
    EXPECT_TRUE(QFile::exists(scheduled));
    EXPECT_EQ(launches.launches.size(), 1U);
}

TEST_F(ConfigPageTest, CancellingAnyStepOfTheRestoreSchedulesNothing) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    (void)backup::create_backup();
    RecordedLaunches launches;
    // Built with the same function as the entries of the list, from the file's time and size, so
    // that the answer matches an entry exactly.
    const QString label = restore_choice_label(QFileInfo(backup::list_backups().front()).lastModified(),
                                               QFileInfo(backup::list_backups().front()).size());
    struct Case {
        const char* what;
        std::optional<QString> choice;
        QString file;
        QMessageBox::StandardButton answer;
    };
    // The cases stop at successive steps: no entry chosen, no file picked after "Elegir otro
    // archivo…", and No at the confirmation. An empty file name cancels the file dialog.
    const Case cases[] = {
        {"choice cancelled", std::nullopt, QString(), QMessageBox::Yes},
        {"file dialog cancelled", QStringLiteral("Elegir otro archivo…"), QString(), QMessageBox::Yes},
        {"confirmation refused", label, QString(), QMessageBox::No}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prompts->shown.clear();
        prompts->texts = {c.choice};
        prompts->files = {c.file};
        prompts->questions = {c.answer};
        page->restore_button->click();
        ASSERT_TRUE(tasks_done());
        const auto items = prompts->find(QStringLiteral("get_item"), QStringLiteral("Restaurar respaldo"));
        ASSERT_EQ(items.size(), 1U);
        EXPECT_EQ(items[0].text, QStringLiteral("Seleccione el respaldo a restaurar:"));
        EXPECT_FALSE(QFile::exists(config::restore_pending_file()));
    }
    // The list is cleared at the start of each round, so this counts the last case only: the
    // confirmation was asked once, and its No was respected.
    EXPECT_EQ(prompts->find(QStringLiteral("question"), QStringLiteral("Restaurar datos")).size(), 1U);

    // The password of a portable copy cancelled: no confirmation, nothing scheduled.
    prompts->shown.clear();
    // Ten bytes are no valid backup, but the extension alone makes the page ask for a password,
    // and the dialog is cancelled before the contents matter.
    prompts->files = {write_sized(env.path(QStringLiteral("otra.cfdport")), 10)};
    auto cancelled = std::make_shared<bool>(false);
    on_next_modal([cancelled](QWidget* modal) {
        *cancelled = qobject_cast<PasswordDialog*>(modal) != nullptr;
        qobject_cast<QDialog*>(modal)->reject();
    });
    page->import_button->click();
    ASSERT_TRUE(tasks_done());
    EXPECT_TRUE(*cancelled);
    EXPECT_TRUE(prompts->find(QStringLiteral("question")).empty());
    EXPECT_FALSE(QFile::exists(config::restore_pending_file()));
    EXPECT_TRUE(launches.launches.empty());
    EXPECT_FALSE(window->is_shut_down());
}

TEST_F(ConfigPageTest, SchedulingARestoreWritesTheMarkerAndRestartsTheProgram) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    const QString older = backup::create_backup();
    const QString newer = backup::create_backup();
    RecordedLaunches launches(false);  // the window quits even when the new process could not start
    const QFileInfo chosen(newer);
    // The label is computed from the file as it is on disk, so the backup must not be touched
    // between here and the click.
    prompts->texts = {restore_choice_label(chosen.lastModified(), chosen.size())};
    prompts->questions = {QMessageBox::Yes};
    page->restore_button->click();
    // Only the shutdown is waited for. It must come even though the recorder reports that the new
    // process did not start.
    ASSERT_TRUE(wait_until([this] { return window->is_shut_down(); }, 90000));
    ASSERT_TRUE(prompts->find(QStringLiteral("warning")).empty()) << prompts->shown.back().text.toStdString();

    const auto infos = prompts->find(QStringLiteral("information"), QStringLiteral("Restaurar datos"));
    ASSERT_EQ(infos.size(), 1U);
    EXPECT_EQ(infos[0].text,
              QStringLiteral("El respaldo es válido. El programa se reiniciará para terminar la restauración."));
    QFile marker(config::restore_pending_file());
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    const QJsonObject json = QJsonDocument::fromJson(marker.readAll()).object();
    // Same minute and size: the label names the newer of the two.
    EXPECT_EQ(QFileInfo(json.value(QStringLiteral("backup")).toString()).fileName(), chosen.fileName());
    (void)older;
    // One request to start the same executable from its own folder without arguments: the new
    // process learns of the restore from the marker, not from its command line.
    ASSERT_EQ(launches.launches.size(), 1U);
    EXPECT_EQ(launches.launches[0].program, QCoreApplication::applicationFilePath());
    EXPECT_EQ(launches.launches[0].working_dir, QCoreApplication::applicationDirPath());
    EXPECT_TRUE(launches.launches[0].arguments.isEmpty());
}

TEST_F(ConfigPageTest, FailedTasksShowTheirTitleAndMessageAndLeaveNothing) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    RecordedLaunches launches;
    write_sized(env.path(QStringLiteral("bloqueo")), 10);  // a file where the export's folder should be
    const QString blocked_target = env.path(QStringLiteral("bloqueo/copia.cfdport"));
    // Any letter case of the portable extension asks for the password.
    const QString not_a_backup = write_sized(env.path(QStringLiteral("copia.CFDPORT")), 100);
    const QString truncated = env.path(QStringLiteral("corto.cfdbak"));
    {
        QFile f(truncated);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("TOVKCFDI\x02", 9));  // the local magic and nothing else
    }
    struct Case {
        const char* what;
        QPushButton* button;
        QString file;
        bool password;  // a password dialog is expected (and answered)
        QString title;
        QString message;  // the start of the box's text
    };
    // One failure for each button: while writing the target, while recognising the file, and while
    // reading a local backup that ends too soon. The last one needs no password, and the test
    // checks that none is asked for.
    const Case cases[] = {
        {"export into a folder that cannot be made", page->portable_button, blocked_target, true,
         QStringLiteral("Creando copia portátil"), QStringLiteral("FileError: No se pudo crear la carpeta ")},
        {"import of a file that is no backup", page->import_button, not_a_backup, true,
         QStringLiteral("Verificando respaldo"), QStringLiteral("El archivo no es un respaldo de CFDI Quillan PRO.")},
        {"restore of a truncated local backup", page->restore_button, truncated, false,
         QStringLiteral("Verificando respaldo"), QStringLiteral("Respaldo truncado")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prompts->shown.clear();
        prompts->files = {c.file};
        // Queued in case a confirmation is asked on the way, so that a missing answer is not what
        // stops the task.
        prompts->questions = {QMessageBox::Yes};
        auto asked = std::make_shared<bool>(false);
        if (c.password) {
            on_next_modal([asked](QWidget* modal) {
                auto* dialog = qobject_cast<PasswordDialog*>(modal);
                ASSERT_NE(dialog, nullptr);
                *asked = true;
                dialog->password_edit->setText(QStringLiteral("contraseña larga"));
                if (dialog->confirm_edit) dialog->confirm_edit->setText(QStringLiteral("contraseña larga"));
                dialog->buttons->button(QDialogButtonBox::Ok)->click();
            });
        }
        c.button->click();
        ASSERT_TRUE(tasks_done());
        EXPECT_EQ(*asked, c.password);
        const auto warnings = prompts->find(QStringLiteral("warning"));
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_EQ(warnings[0].title, c.title);
        // Only the beginning is compared, since a message may go on with a path or other details
        // that differ between machines.
        EXPECT_TRUE(warnings[0].text.startsWith(c.message)) << warnings[0].text.toStdString();
        EXPECT_TRUE(page->portable_button->isEnabled());  // the buttons come back after the task
        EXPECT_FALSE(QFile::exists(config::restore_pending_file()));
    }
    // Checked after all the cases: no failed task has left a backup behind, asked for a restart or
    // closed the window.
    EXPECT_TRUE(backup::list_backups().isEmpty());
    EXPECT_TRUE(launches.launches.empty());
    EXPECT_FALSE(window->is_shut_down());
}

// The file dialogs as Qt shows them: each one's title, starting folder, proposed name and filter.
TEST_F(ConfigPageTest, FileDialogsStartInTheirFolderWithTheirFilter) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    const QString documents = QDir::home().filePath(QStringLiteral("Documents"));
    // The folder must exist for the export dialog to start in it, and canonicalPath gives an empty
    // string for a path that does not exist.
    ASSERT_TRUE(QDir().mkpath(documents));
    // install hands back the prompts that were in place. The scripted ones are kept here and put
    // back after the loop, because the fixture goes on using them.
    std::unique_ptr<Prompts> scripted = Prompts::install(make_qt_prompts());
    struct Case {
        QPushButton* button;
        QString title;
        QString folder;
        QString file;  // the proposed file name, empty for the open dialogs
        QString filter;
    };
    const QString portable_filter = QStringLiteral("Copia portátil CFDI PRO (*.cfdport)");
    const Case cases[] = {
        {page->portable_button, QStringLiteral("Guardar copia portátil"), documents,
         QStringLiteral("CFDI_PRO_copia_%1.cfdport").arg(Clock::today().toString(QStringLiteral("yyyyMMdd"))),
         portable_filter},
        {page->import_button, QStringLiteral("Elegir copia portátil de la otra PC"), QDir::homePath(), QString(),
         portable_filter},
        // No local backup yet: straight to the file dialog in the backup folder.
        {page->restore_button, QStringLiteral("Elegir respaldo"), config::backup_dir(), QString(),
         QStringLiteral("Respaldos CFDI PRO (*.cfdbak *.cfdport)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        auto seen = std::make_shared<bool>(false);
        // The handler refers to the case of this round. That works because the round does not end
        // before the dialog was seen and the tasks are done.
        on_next_modal([&c, seen](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr) << modal->metaObject()->className();
            *seen = true;
            EXPECT_EQ(dialog->windowTitle(), c.title);
            // Canonical paths are compared, so a folder reached through a symbolic link still
            // counts as the same one.
            EXPECT_EQ(dialog->directory().canonicalPath(), QDir(c.folder).canonicalPath());
            EXPECT_EQ(dialog->nameFilters(), QStringList{c.filter});
            // Only the save dialog proposes a name; its date comes from the program's clock, as
            // the expected value does.
            if (!c.file.isEmpty()) {
                ASSERT_EQ(dialog->selectedFiles().size(), 1);
                EXPECT_EQ(QFileInfo(dialog->selectedFiles().front()).fileName(), c.file);
            }
            dialog->reject();
        });
        c.button->click();
        // The dialog may open after the click has returned, so the test waits for the handler and
        // not just for the click.
        EXPECT_TRUE(wait_until([seen] { return *seen; }));
        EXPECT_TRUE(tasks_done());
    }
    (void)Prompts::install(std::move(scripted));
    EXPECT_FALSE(QFile::exists(config::restore_pending_file()));
    // The dialog was rejected, so the proposed copy must not have been created.
    EXPECT_TRUE(QDir(documents).isEmpty());
}

TEST_F(ConfigPageTest, ClosingPreferenceIsStoredAtOnceAndReadAgainOnRefresh) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")), true);
    EXPECT_EQ(page->close_pref->currentText(), QStringLiteral("Preguntarme"));
    struct Case {
        const char* stored;
        const char* shown;
    };
    // An empty or unknown stored value is shown as "Preguntarme", so a setting that the page does
    // not know leads to the question and not to a silent choice.
    const Case cases[] = {{"tray", "Seguir en segundo plano"},
                          {"quit", "Cerrar por completo"},
                          {"", "Preguntarme"},
                          {"otra cosa", "Preguntarme"}};
    for (const Case& c : cases) {
        config::settings()->setValue(config::key_close_behavior(), QString::fromUtf8(c.stored));
        refresh();
        EXPECT_EQ(page->close_pref->currentText(), QString::fromUtf8(c.shown)) << c.stored;
    }
    // Showing the fallback must not write it back: the unknown value is still in the settings
    // after the refresh.
    EXPECT_EQ(config::settings()->value(config::key_close_behavior()).toString(), QStringLiteral("otra cosa"));

    // Choosing an entry stores it right away, with no further button. Index 1 is "tray" and index
    // 2 is "quit".
    page->close_pref->setCurrentIndex(1);
    EXPECT_EQ(config::settings()->value(config::key_close_behavior()).toString(), QStringLiteral("tray"));
    page->close_pref->setCurrentIndex(2);
    EXPECT_EQ(config::settings()->value(config::key_close_behavior()).toString(), QStringLiteral("quit"));
    // "Cerrar por completo": the next close ends the program without asking.
    prompts->shown.clear();
    // The window has a tray icon here, so staying in the background would be possible; the stored
    // "quit" decides, and no question appears.
    window->close();
    EXPECT_TRUE(prompts->find(QStringLiteral("choose")).empty());
    EXPECT_TRUE(window->is_shut_down());
}

// At the window's smallest size the button rows wrap: every button is whole, inside its group, apart from
// the others and within the visible width (the page has no horizontal scroll bar).
TEST_F(ConfigPageTest, NothingIsCutOffAtTheSmallestWindow) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    window->resize(window->minimumSize());
    window->show();
    window->open_page(PageId::Configuracion);
    // The new size reaches the layouts through events. Without this call the positions read below
    // could be those of the old size.
    QApplication::processEvents();
    auto* scroll = page->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    const int visible = scroll->viewport()->width();
    EXPECT_LE(scroll->widget()->width(), visible);
    const QList<QPushButton*> buttons = {page->add_rfc_button, page->change_rfc_button,  page->renew_button,
                                         page->backup_button,  page->restore_button,     page->portable_button,
                                         page->import_button,  page->open_backups_button};
    for (QPushButton* button : buttons) {
        SCOPED_TRACE(button->text().toStdString());
        // Maps the right edge of the button into the viewport, because the button's own
        // coordinates are relative to its group.
        EXPECT_LE(button->mapTo(scroll->viewport(), QPoint(button->width(), 0)).x(), visible);
        // The size hint is the room that the text needs, so a narrower button would have its text
        // cut.
        EXPECT_GE(button->width(), button->sizeHint().width());
        EXPECT_TRUE(button->parentWidget()->rect().contains(button->geometry()));
        for (QPushButton* other : buttons) {
            // Geometries are relative to the parent, so two buttons can be compared only when they
            // share one.
            if (other != button && other->parentWidget() == button->parentWidget()) {
                EXPECT_FALSE(button->geometry().intersects(other->geometry())) << other->text().toStdString();
            }
        }
    }
}

// The last column fills the table also when the table is refreshed while shown (a new RFC, a renewed
// e.firma) and when the window is then made wider.
TEST_F(ConfigPageTest, TheLastColumnStretchesAfterEveryRefresh) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    window->resize(1400, 900);
    window->show();
    window->open_page(PageId::Configuracion);
    QApplication::processEvents();
    QHeaderView* header = page->cfg_table->horizontalHeader();
    // The left edge of column 3 plus its width must equal the viewport's width. Equality catches
    // both a gap on the right and a column that runs past it.
    const auto filled = [header] {
        return header->sectionViewportPosition(3) + header->sectionSize(3) == header->viewport()->width();
    };
    EXPECT_TRUE(filled());
    // The first size is the current one, so that round tests the refresh alone; the other two then
    // shrink and widen the window.
    for (const QSize size : {QSize(1400, 900), window->minimumSize(), QSize(1600, 900)}) {
        SCOPED_TRACE(size.width());
        // Refresh first and resize second: a refresh that lost the stretching would show only when
        // the width changes afterwards.
        refresh();
        window->resize(size);
        QApplication::processEvents();
        EXPECT_TRUE(filled()) << header->sectionViewportPosition(3) + header->sectionSize(3) << " of "
                              << header->viewport()->width();
    }
}

// QUILLAN_SHOTS=folder saves the page as the user sees it at 1400×900.
// "Buscar actualización" heads the preferences group and runs the interactive check: without an update
// address it says so; against a service that offers nothing newer it says the version is current.
TEST_F(ConfigPageTest, UpdateButtonRunsTheInteractiveCheck) {
    open(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    ASSERT_NE(page->update_button, nullptr);
    EXPECT_EQ(page->update_button->text(), QStringLiteral("Buscar actualización"));
    auto* group = qobject_cast<QGroupBox*>(page->update_button->parentWidget());
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group, page->open_store_button->parentWidget());
    window->show();
    QApplication::processEvents();
    // Both positions are mapped into the common group, so the smaller y is the button further up.
    EXPECT_LT(page->update_button->mapTo(group, QPoint()).y(), page->open_store_button->mapTo(group, QPoint()).y());

    page->update_button->click();
    // Without a configured service the warning is there as soon as the click returns, so there is
    // nothing to wait for.
    ASSERT_EQ(prompts->find(QStringLiteral("warning"), QStringLiteral("Actualizaciones")).size(), 1u);
    EXPECT_EQ(prompts->shown.back().text, QStringLiteral("No hay un servicio de actualizaciones configurado."));

    // Created only now, because the first click needs a program without an update service. It must
    // live until the check has ended.
    UpdateServer server;
    server.publish({{"latest_version", "2.9.0"}, {"update_available", false}});
    page->update_button->click();
    // The answer of the server arrives later, through the event loop, so the box is waited for.
    ASSERT_TRUE(wait_until([&] { return !prompts->find(QStringLiteral("information")).empty(); }));
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Actualizaciones"));
    EXPECT_EQ(prompts->shown.back().text,
              QStringLiteral("Ya utiliza la versión más reciente disponible para el canal production.\n\n"
                             "Versión instalada: 2.9.0"));
    EXPECT_TRUE(wait_until([&] { return page->update_button->isEnabled(); }));
    // Exactly one request: the first click, without a service, sent nothing, and the second asked
    // once.
    EXPECT_EQ(server.hits("/api/v1/version"), 1);
}

TEST_F(ConfigPageTest, Screenshot) {
    const QByteArray folder = qgetenv("QUILLAN_SHOTS");
    // Skipped in ordinary runs. The folder must already exist, as the test does not make it and
    // saving would fail.
    if (folder.isEmpty()) GTEST_SKIP() << "QUILLAN_SHOTS not set";
    const TestEfirma efirma = make_test_efirma(env.path(QStringLiteral("fiel")));
    std::int64_t working = 0;
    {
        UnitOfWork uow;
        working = insert_account(uow, QStringLiteral("PELJ800101AB1"), QStringLiteral("JUAN PÉREZ LÓPEZ"), efirma.cer);
        (void)insert_account(uow, QStringLiteral("EMP010101AB2"), QStringLiteral("EMPRESA DE PRUEBAS SA DE CV"),
                             efirma.cer_expiring_10);
        uow.commit();
    }
    (void)backup::create_backup();
    open(working);
    window->resize(1400, 900);
    window->show();
    QApplication::processEvents();
    const QDir shots(QString::fromLocal8Bit(folder));
    ASSERT_TRUE(window->grab().save(shots.filePath(QStringLiteral("config_page.png"))));
    window->resize(window->minimumSize());
    QApplication::processEvents();
    ASSERT_TRUE(window->grab().save(shots.filePath(QStringLiteral("config_page_min.png"))));
    PasswordDialog dialog(*prompts, QStringLiteral("Contraseña de la copia portátil"), true, window.get());
    // Shown without its own event loop, unlike in the program, so that the test can take the
    // picture and go on.
    dialog.show();
    QApplication::processEvents();
    ASSERT_TRUE(dialog.grab().save(shots.filePath(QStringLiteral("password_dialog.png"))));
    dialog.hide();

    // The restore as Qt shows it: the choice of backup (accepted on its first entry), then the confirmation
    // (answered No, so nothing is scheduled).
    std::unique_ptr<Prompts> scripted = Prompts::install(make_qt_prompts());
    auto confirmed = std::make_shared<bool>(false);
    // The handler for the second dialog is set up inside the first, before the choice is accepted,
    // because accepting is what leads to the confirmation.
    on_next_modal([shots, confirmed](QWidget* choice) {
        EXPECT_TRUE(choice->grab().save(shots.filePath(QStringLiteral("restore_choice.png"))));
        on_next_modal([shots, confirmed](QWidget* question) {
            EXPECT_TRUE(question->grab().save(shots.filePath(QStringLiteral("restore_confirm.png"))));
            auto* box = qobject_cast<QMessageBox*>(question);
            ASSERT_NE(box, nullptr);
            box->button(QMessageBox::No)->click();
            *confirmed = true;
        });
        qobject_cast<QDialog*>(choice)->accept();
    });
    page->restore_button->click();
    // The confirmation may come well after the click, so the wait covers both dialogs. The flag is
    // set only once No has been pressed.
    EXPECT_TRUE(wait_until([confirmed] { return *confirmed; }, 60000));
    EXPECT_TRUE(tasks_done());
    (void)Prompts::install(std::move(scripted));
    EXPECT_FALSE(QFile::exists(config::restore_pending_file()));

    // A portable copy written: the page with its toast and the toast's action.
    window->resize(1400, 900);
    // The scripted prompts are back in place by now, so the queue answers the save dialog again.
    prompts->files = {env.path(QStringLiteral("usb/copia.cfdport"))};
    (void)answer_password(QStringLiteral("contraseña larga"), QStringLiteral("contraseña larga"));
    page->portable_button->click();
    ASSERT_TRUE(tasks_done());
    QApplication::processEvents();
    EXPECT_EQ(toast_text(), QStringLiteral("Copia portátil guardada correctamente."));
    ASSERT_TRUE(window->grab().save(shots.filePath(QStringLiteral("config_page_exported.png"))));
}

}  // namespace
}  // namespace quillan::test
