#pragma once
// The "Importar XML" page: imports a folder tree, chosen files or files dropped onto the main window into
// the working RFC's archive, one run at a time on a dedicated worker thread, with four counters, a progress
// bar and a log.
//
// Threads: every member runs on the GUI thread; the workers report back through queued signals. The run's
// thread comes from the window's Workers, whose shutdown asks it to stop before its next file.
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <QWidget>

class QComboBox;
class QLabel;
class QMimeData;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quillan {

class Card;
class Shell;

class ImportPage : public QWidget {
    Q_OBJECT
public:
    explicit ImportPage(Shell& shell, QWidget* parent = nullptr);
    ~ImportPage() override;

    // The buttons: choose a folder / files, then start the run.
    void import_files();
    void import_xml_files();
    void start_import_folder(const QString& folder);
    void start_import_paths(const QStringList& paths);

    // Handlers of the workers' signals.
    void _import_progress(int current, int total, const QString& name);
    void _folder_import_done(int added, int duplicates, int errors, int ids_added, int ids_existing,
                             const QStringList& messages, const QStringList& found_ids);
    void _import_done(int added, int duplicates, int errors, const QStringList& messages);
    void _import_failed(const QString& text);

    // Run state: set when a run starts, cleared by its finished or fatal-error handler; the thread's
    // reference clears itself when the finished thread has been deleted.
    bool import_running = false;
    QPointer<QThread> import_thread;

    QComboBox* rfc_combo = nullptr;  // hidden; the window keeps it at the working RFC
    QPushButton* folder_button = nullptr;
    QPushButton* files_button = nullptr;
    QLabel* note = nullptr;
    Card* imported_card = nullptr;
    Card* duplicates_card = nullptr;
    Card* errors_card = nullptr;
    Card* ids_card = nullptr;
    QProgressBar* progress_bar = nullptr;
    QPlainTextEdit* log = nullptr;

signals:
    // After the handlers of a run's end have done their work (tests wait for it).
    void run_ended();

private:
    bool refuse_start();
    // Keeps the thread of a run that has just started.
    void started(QThread* thread);
    void run_over();

    Shell& shell_;
};

// Whether a drag carries at least one local file ending in ".xml" (any case) or a local folder.
[[nodiscard]] bool drag_has_xml(const QMimeData* mime);
// The local files ending in ".xml" that a drop carries, in order.
[[nodiscard]] QStringList dropped_xml_files(const QMimeData* mime);
// The local folders that a drop carries, in order.
[[nodiscard]] QStringList dropped_folders(const QMimeData* mime);

}  // namespace quillan
