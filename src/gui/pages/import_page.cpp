/*
 * Brings XML files from a chosen folder, chosen files or a drop on the main window into the
 * working RFC's archive and reports the run on the page. The buttons and the drop filter all lead
 * to start_import_folder or start_import_paths, which check that a run may begin, set
 * import_running, connect a worker to the page and start it through the shell's Workers. Its
 * signals move the bar and the log until one of three end handlers calls run_over, reports the
 * outcome and emits run_ended last. import_running keeps runs from overlapping, while
 * import_thread lets the destructor stop one.
 */
#include "gui/pages/import_page.h"

#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <exception>

#include "core/process_log.h"
#include "gui/page_registry.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "gui/worker_thread.h"
#include "ingest/import_workers.h"
#include "sat/adopt.h"
#include "security/accounts.h"

namespace quillan {

namespace {

const QString TITLE_IMPORT = QStringLiteral("Importar");

// Looks at the ending of the name alone: "FACTURA.XML" passes and "factura.xml.bak" does not.
// Whether the path exists or is a file has to be checked by the caller.
bool is_xml_name(const QString& path) { return path.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive); }

// 12,345: the toast's numbers.
QString thousands(int n) {
    // Widened to 64 bits before the sign changes, because the negative of the smallest int does
    // not fit in an int. The sign goes back on after the commas are placed, so -123456 gives
    // "-123,456" and not "-,123,456".
    QString digits = QString::number(n < 0 ? -static_cast<qint64>(n) : n);
    // Goes from right to left so that an inserted comma does not shift the positions still to
    // come: "1234567" gets one at 4 ("1234,567") and then at 1 ("1,234,567"). Stopping above 0
    // keeps "123" free of a leading comma.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return n < 0 ? QLatin1Char('-') + digits : digits;
}

// Keeps the end of the list: with 250 lines and a count of 100, mid() starts at index 150. A list
// that already fits comes back whole, so the start index cannot go negative.
QStringList last_lines(const QStringList& lines, int count) {
    return lines.size() <= count ? lines : lines.mid(lines.size() - count);
}

// The main window's side of dropping files: a drag is welcome when it carries an XML file or a folder; a
// drop imports its first folder as "Elegir carpeta…" does, otherwise its XML files as "Elegir archivos
// XML…" does.
class DropImportFilter : public QObject {
public:
    // The page is the filter's parent, so the filter is deleted with it, and Qt then takes it off
    // the window's list of filters.
    DropImportFilter(ImportPage* page, QObject* window) : QObject(page), page_(page) {
        window->installEventFilter(this);
    }

protected:
    // Returning true ends the event here, so the window's own handlers do not see drags and drops.
    // Other events go to the base class, which lets them through.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both event
                // types.
                auto* drag = static_cast<QDragMoveEvent*>(event);
                if (drag_has_xml(drag->mimeData())) {
                    drag->acceptProposedAction();
                } else {
                    drag->ignore();
                }
                return true;
            }
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                const QStringList folders = dropped_folders(drop->mimeData());
                const QStringList files = dropped_xml_files(drop->mimeData());
                // A folder whose name ends in ".xml" appears in both lists; the folder test below
                // comes first, so it is imported as a folder.
                if (folders.isEmpty() && files.isEmpty()) {
                    drop->ignore();
                    return true;
                }
                // Accepting says only that the drop carried something usable. The start call can
                // still refuse it, with its own message, while a run is going or when no RFC is
                // selected.
                drop->acceptProposedAction();
                if (!page_) return true;
                if (!folders.isEmpty()) {
                    page_->start_import_folder(folders.front());
                } else {
                    page_->start_import_paths(files);
                }
                return true;
            }
            default: return QObject::eventFilter(watched, event);
        }
    }

private:
    QPointer<ImportPage> page_;
};

}  // namespace

// Built on the same two lists as the Drop branch, so a drag shown as welcome is judged by the same
// rules as the drop that follows. Null data gives false, because both lists are then empty.
bool drag_has_xml(const QMimeData* mime) {
    return !dropped_xml_files(mime).isEmpty() || !dropped_folders(mime).isEmpty();
}

QStringList dropped_folders(const QMimeData* mime) {
    QStringList folders;
    if (!mime || !mime->hasUrls()) return folders;
    for (const QUrl& url : mime->urls()) {
        // isDir() asks the file system, so a path that no longer exists is left out, and
        // isLocalFile() leaves out web links.
        if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir()) folders << url.toLocalFile();
    }
    return folders;
}

QStringList dropped_xml_files(const QMimeData* mime) {
    QStringList files;
    if (!mime || !mime->hasUrls()) return files;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        // Decided by name only; start_import_paths later removes the entries that are not existing
        // files.
        if (is_xml_name(path)) files << path;
    }
    return files;
}

ImportPage::ImportPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(10);

    layout->addWidget(section_title(
        QStringLiteral("Importar XML"),
        QStringLiteral("Traiga XML que ya tenga en su computadora (de otro programa, del portal del SAT o de un "
                       "respaldo). También puede arrastrar archivos XML a esta ventana.")));

    auto* buttons = new QHBoxLayout;
    folder_button = primary(new QPushButton(QStringLiteral("📁 Elegir carpeta…"), this));
    files_button = new QPushButton(QStringLiteral("Elegir archivos XML…"), this);
    connect(folder_button, &QPushButton::clicked, this, &ImportPage::import_files);
    connect(files_button, &QPushButton::clicked, this, &ImportPage::import_xml_files);
    buttons->addWidget(folder_button);
    buttons->addWidget(files_button);
    buttons->addStretch(1);
    rfc_combo = new QComboBox(this);
    rfc_combo->hide();
    buttons->addWidget(rfc_combo);
    layout->addLayout(buttons);
    shell_.register_rfc_combo(rfc_combo);

    note = new QLabel(
        QStringLiteral(
            "Se revisan también las subcarpetas. Sólo se importan los CFDI donde el RFC de trabajo es emisor "
            "o receptor; los duplicados se omiten solos. Si la carpeta contiene IDs de solicitudes SAT de "
            "otro programa, se agregan a Descargar del SAT para recuperarlas."),
        this);
    note->setWordWrap(true);
    note->setStyleSheet(
        QStringLiteral("QLabel { background: #eff6ff; border: 1px solid #bfdbfe; border-radius: 8px; "
                       "padding: 10px; color: #1d4ed8; }"));
    layout->addWidget(note);

    auto* cards = new QHBoxLayout;
    imported_card = card(QStringLiteral("Importados"), QStringLiteral("0"), QStringLiteral("#16a34a"));
    duplicates_card = card(QStringLiteral("Duplicados"), QStringLiteral("0"), QStringLiteral("#f59e0b"));
    errors_card = card(QStringLiteral("Errores"), QStringLiteral("0"), QStringLiteral("#dc2626"));
    ids_card = card(QStringLiteral("IDs SAT agregados"), QStringLiteral("0"), QStringLiteral("#7c3aed"));
    for (Card* c : {imported_card, duplicates_card, errors_card, ids_card}) cards->addWidget(c);
    layout->addLayout(cards);

    // How far a long run has come; the log only shows every 25th file.
    progress_bar = new QProgressBar(this);
    // Qt replaces %v with the value and %m with the maximum, so file 12 of 40 reads "12/40".
    progress_bar->setFormat(QStringLiteral("%v/%m"));
    progress_bar->setTextVisible(true);
    progress_bar->hide();
    layout->addWidget(progress_bar);

    log = new QPlainTextEdit(this);
    log->setReadOnly(true);
    log->setAcceptDrops(false);  // dropped files belong to the window's import, not to the log's text
    layout->addWidget(log, 1);

    // Without a window there is nothing to watch, and the page works through its buttons alone.
    // The pointer need not be kept, since the page owns the filter.
    if (QWidget* window = shell_.window_widget()) new DropImportFilter(this, window);
}

ImportPage::~ImportPage() {
    // A run still going when the page goes away: it stops at its next file (bounded wait); its reports to
    // this page are dropped with the page.
    if (import_thread) (void)Workers::stop_thread(import_thread, Workers::SHUTDOWN_WAIT);
}

void ImportPage::import_files() {
    // Read before the dialog opens because the dialog's title shows the RFC. start_import_folder
    // checks again, as drops reach it without passing through here.
    const std::optional<RfcAccount> account = shell_.current_rfc_account();
    if (!account) {
        shell_.prompts().warning(shell_.window_widget(), TITLE_IMPORT,
                                 QStringLiteral("No hay RFC de trabajo seleccionado."));
        return;
    }
    const QString folder = shell_.prompts().existing_directory(
        shell_.window_widget(), QStringLiteral("Seleccionar carpeta con XML / descargas SAT · %1").arg(account->rfc),
        QDir::homePath());
    // An empty path means the dialog was cancelled.
    if (!folder.isEmpty()) start_import_folder(folder);
}

void ImportPage::import_xml_files() {
    // No account is needed to choose files; start_import_paths makes that check once the choice is
    // made.
    const QStringList files =
        shell_.prompts().open_files(shell_.window_widget(), QStringLiteral("Seleccionar archivos XML"),
                                    QDir::homePath(), QStringLiteral("CFDI XML (*.xml)"));
    if (!files.isEmpty()) start_import_paths(files);
}

// Returns true when a run must not begin, after telling the user why. Both start functions call it
// first, and that is what makes their dereference of current_rfc_account() valid. The running
// check leads, so during a run the user hears about the run even if no RFC is selected.
bool ImportPage::refuse_start() {
    if (import_running) {
        shell_.prompts().information(shell_.window_widget(), TITLE_IMPORT,
                                     QStringLiteral("Ya existe una importación ejecutándose en segundo plano."));
        return true;
    }
    if (!shell_.current_rfc_account()) {
        shell_.prompts().warning(shell_.window_widget(), TITLE_IMPORT,
                                 QStringLiteral("No hay RFC de trabajo seleccionado."));
        return true;
    }
    return false;
}

void ImportPage::start_import_folder(const QString& folder) {
    if (refuse_start()) return;
    const RfcAccount account = *shell_.current_rfc_account();
    // Has to come before import_running is set: the flag is cleared by the end handlers, and none
    // of them runs when no worker was started.
    if (!QFileInfo(folder).isDir()) {
        shell_.prompts().warning(shell_.window_widget(), TITLE_IMPORT,
                                 QStringLiteral("La carpeta seleccionada no existe."));
        return;
    }
    import_running = true;
    log->appendPlainText(QStringLiteral("Analizando carpeta en segundo plano: %1").arg(folder));
    log->appendPlainText(
        QStringLiteral("RFC activo: %1 · se importarán únicamente XML donde sea emisor o receptor.").arg(account.rfc));

    auto* worker = new ingest::FolderImportWorker(folder, account.id, account.rfc, shell_.current_user().id,
                                                  sat::folder_import_adopter());
    // The signals are connected before the thread starts, so even a run that ends at once reaches
    // its handlers.
    connect(worker, &ingest::FolderImportWorker::progress, this, &ImportPage::_import_progress);
    connect(worker, &ingest::FolderImportWorker::finished, this, &ImportPage::_folder_import_done);
    connect(worker, &ingest::FolderImportWorker::fatal_error, this, &ImportPage::_import_failed);
    started(shell_.workers().start(worker, &ingest::FolderImportWorker::run, QStringLiteral("importación de carpeta")));
}

void ImportPage::start_import_paths(const QStringList& paths) {
    if (refuse_start()) return;
    const RfcAccount account = *shell_.current_rfc_account();
    QStringList files;
    for (const QString& path : paths) {
        // Dropped paths were matched by name only, so folders and missing files are removed here.
        // The order is kept.
        if (is_xml_name(path) && QFileInfo(path).isFile()) files << path;
    }
    // Returns without a message and before the flag is set, so the page stays ready for another
    // run.
    if (files.isEmpty()) return;
    import_running = true;
    log->appendPlainText(QStringLiteral("Importación en segundo plano iniciada: %1 XML").arg(files.size()));

    auto* worker = new ingest::ImportWorker(files, account.rfc);
    connect(worker, &ingest::ImportWorker::progress, this, &ImportPage::_import_progress);
    connect(worker, &ingest::ImportWorker::finished, this, &ImportPage::_import_done);
    connect(worker, &ingest::ImportWorker::fatal_error, this, &ImportPage::_import_failed);
    // The end handlers wait in the GUI thread's event queue until this function returns, so a very
    // short run cannot hide the bar before started() has shown it.
    started(shell_.workers().start(worker, &ingest::ImportWorker::run, QStringLiteral("importación de XML")));
}

void ImportPage::started(QThread* thread) {
    import_thread = thread;  // cleared by itself when the finished thread is deleted
    // A range of 0 to 0 makes Qt draw a busy bar, which stays until the first progress report
    // brings a total.
    progress_bar->setRange(0, 0);
    progress_bar->setValue(0);
    progress_bar->show();
}

void ImportPage::_import_progress(int current, int total, const QString& name) {
    // Keeps the log short: a run of 60 files writes lines for 1, 25, 50 and 60.
    if (current == 1 || current == total || current % 25 == 0) {
        // The name goes in last, because a "%2" inside a file name would otherwise be taken for a
        // marker by the next arg().
        log->appendPlainText(QStringLiteral("Procesando %1/%2: %3").arg(current).arg(total).arg(name));
    }
    // A report handled after the run has ended may still add its log line, but it must not bring
    // the hidden bar back.
    if (!import_running) return;
    progress_bar->setRange(0, total);  // 0 of 0 while the folder is being scanned: a busy bar
    progress_bar->setValue(current);
    progress_bar->show();
}

// The end handlers call this before anything else, so a later step that fails cannot leave the
// page refusing new runs.
void ImportPage::run_over() {
    import_running = false;
    progress_bar->hide();
}

void ImportPage::_folder_import_done(int added, int duplicates, int errors, int ids_added, int ids_existing,
                                     const QStringList& messages, const QStringList& found_ids) {
    run_over();
    imported_card->value_label->setText(QString::number(added));
    duplicates_card->value_label->setText(QString::number(duplicates));
    errors_card->value_label->setText(QString::number(errors));
    ids_card->value_label->setText(QString::number(ids_added));

    // Only the tail of the messages goes into the log widget. The totals on the cards and in the
    // closing line come from the worker's counts, so they do not depend on how many lines are
    // shown.
    for (const QString& line : last_lines(messages, ingest::MESSAGE_LINES_SHOWN)) log->appendPlainText(line);
    if (!found_ids.isEmpty()) {
        log->appendPlainText(QStringLiteral("\nIDs de solicitud SAT detectados:"));
        for (const QString& line : last_lines(found_ids, ingest::FOUND_ID_LINES_SHOWN)) {
            log->appendPlainText(QStringLiteral("  ") + line);
        }
    }
    log->appendPlainText(QStringLiteral("Finalizado · XML nuevos: %1 | Duplicados: %2 | Errores/omitidos: %3 | IDs SAT "
                                        "agregados: %4 | IDs SAT ya existentes: %5")
                             .arg(added)
                             .arg(duplicates)
                             .arg(errors)
                             .arg(ids_added)
                             .arg(ids_existing));
    try {
        log_event(QStringLiteral("IMPORTACION_CARPETA"),
                  QStringLiteral("Carpeta procesada: %1 nuevos, %2 duplicados, %3 errores, %4 IDs SAT agregados")
                      .arg(added)
                      .arg(duplicates)
                      .arg(errors)
                      .arg(ids_added),
                  QStringLiteral("INFO"));
    } catch (const std::exception&) {
        // The run's outcome is on screen; a process log that cannot be written must not hide it.
    }
    // Kept apart from the log's try block so that one failure does not skip the other step, and a
    // refresh that throws does not cost the user the closing message or the run_ended signal.
    try {
        shell_.refresh_all();
    } catch (const std::exception&) {
    }
    // Newly added IDs are announced in a prompt, anything else in a toast that can open
    // Comprobantes. IDs that were already known do not count: 0 added and 5 existing gives the
    // toast.
    if (ids_added > 0) {
        shell_.prompts().information(
            shell_.window_widget(), QStringLiteral("Importación terminada"),
            QStringLiteral("Se importaron %1 XML nuevos y se encontraron %2 solicitud(es) SAT de otro programa.\n\n"
                           "Se agregaron a Descargar del SAT y se revisarán automáticamente para recuperar sus XML.")
                .arg(added)
                .arg(ids_added));
    } else {
        shell_.toast(
            QStringLiteral("Importación terminada: %1 XML nuevos · %2 ya existían · %3 omitidos.")
                .arg(thousands(added), thousands(duplicates), thousands(errors)),
            QStringLiteral("Ver comprobantes"), [this] { shell_.open_page(PageId::Comprobantes); }, 10000,
            QStringLiteral("ok"));
    }
    emit run_ended();
}

// Follows the course of _folder_import_done without the request IDs, and shows the toast before
// logging and refreshing. The toast's kind depends on new files alone: 0 new and 12 duplicates
// gives "info".
void ImportPage::_import_done(int added, int duplicates, int errors, const QStringList& messages) {
    run_over();
    imported_card->value_label->setText(QString::number(added));
    duplicates_card->value_label->setText(QString::number(duplicates));
    errors_card->value_label->setText(QString::number(errors));

    for (const QString& line : last_lines(messages, ingest::MESSAGE_LINES_SHOWN)) log->appendPlainText(line);
    log->appendPlainText(QStringLiteral("Finalizado · Importados: %1 | Duplicados: %2 | Errores/omitidos: %3")
                             .arg(added)
                             .arg(duplicates)
                             .arg(errors));
    shell_.toast(
        QStringLiteral("Importación terminada: %1 XML nuevos · %2 ya existían · %3 omitidos.")
            .arg(thousands(added), thousands(duplicates), thousands(errors)),
        QStringLiteral("Ver comprobantes"), [this] { shell_.open_page(PageId::Comprobantes); }, 10000,
        added > 0 ? QStringLiteral("ok") : QStringLiteral("info"));
    try {
        log_event(QStringLiteral("IMPORTACION"),
                  QStringLiteral("Importación finalizada: %1 nuevos, %2 duplicados, %3 errores")
                      .arg(added)
                      .arg(duplicates)
                      .arg(errors),
                  QStringLiteral("INFO"));
    } catch (const std::exception&) {
    }
    try {
        shell_.refresh_all();
    } catch (const std::exception&) {
    }
    emit run_ended();
}

// The cards keep the figures they had. The text goes to the page's log first, so it is visible
// even when the process log cannot be written, and run_ended still follows.
void ImportPage::_import_failed(const QString& text) {
    run_over();
    log->appendPlainText(QStringLiteral("ERROR GENERAL: %1").arg(text));
    try {
        log_event(QStringLiteral("IMPORTACION"), text, QStringLiteral("ERROR"));
    } catch (const std::exception&) {
    }
    emit run_ended();
}

}  // namespace quillan

// The last field is empty because this page has no refresh function to offer; its contents change
// through runs alone.
QUILLAN_PAGE(import_page) {
    return {quillan::PageId::Importar,
            [](quillan::Shell& shell) -> QWidget* { return new quillan::ImportPage(shell); },
            {}};
}
