/*
 * Drives the import page inside a real main window through folder runs, file lists, drag and drop,
 * refusals, a failing run and a window destroyed mid-run. The fixture opens the window on one
 * account, tests write their input below one folder of the test environment, and a run is started
 * by button, by dropped files or by a direct call. Runs go on in a worker thread, so a test waits
 * for the thread to be gone before it reads the log, cards, toast or stored events. Answers to
 * file dialogs are queued before the click that opens them, and shown prompts are recorded for
 * checking.
 */
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>

#include "core/process_log.h"
#include "gui/pages/import_page.h"
#include "gui/toast.h"
#include "gui/widgets.h"
#include "ingest/folder_scan.h"
#include "support/cfdi_generator.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

// RFC of the account the window works with. Generated documents belong to it unless a test passes
// another owner, which is how a document to be skipped is made.
const QString OWNER = QStringLiteral("EKU9003173C9");
// Request id planted in a plain log file, so that the folder scan has one to find.
const QString REQ_A = QStringLiteral("4E3F1A2B-9C8D-4E7F-A6B5-C4D3E2F1A0B9");

// Holds the window and a borrowed pointer to its import page. Whoever destroys the window early
// must also set the pointer to null, because the teardown reads through it.
class ImportPageTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        rfc_id = add_account(OWNER, QStringLiteral("Escuela Kemper Urgate"));
        std::vector<PageEntry> pages = stand_in_pages({QStringLiteral("Inicio"), QStringLiteral("Comprobantes")});
        for (const PageEntry& page_entry : registered_pages()) {
            if (page_entry.id == PageId::Importar) pages.push_back(page_entry);
        }
        // The page list is moved into the window, so it must be complete by here.
        window = make_main(rfc_id, std::move(pages));
        window->show();
        // The cast gives null if the page is absent or of another class, and the assertion then
        // ends the setup before the page is used.
        page = qobject_cast<ImportPage*>(window->page(PageId::Importar));
        ASSERT_NE(page, nullptr);
        // Makes the import page the current one. A widget counts as visible only when its
        // ancestors are too, so the visibility checks below would fail on a page hidden behind
        // another.
        window->go_module(QStringLiteral("importar"));
    }
    // A test that stopped early may leave a run going, so the run is waited for before the window
    // is destroyed, and the window goes before the base fixture takes down its environment. The
    // pointer is null when the setup failed or the test already closed the window.
    void TearDown() override {
        if (page && page->import_running) wait_until([&] { return !page->import_running; });
        window.reset();
        ShellTest::TearDown();
    }

    // Gives the path only. The tests write their files below it, and the scans start from it.
    QString folder() const { return env.path(QStringLiteral("entrada")); }
    QString write(const QString& relative, const QByteArray& bytes) const {
        return env.write(QStringLiteral("entrada/") + relative, bytes);
    }
    // Each call raises the seed, so documents written in one test come from differently seeded
    // generators. The document is returned because the log lines are checked against its uuid.
    test::GeneratedCfdi write_cfdi(const QString& relative, const QString& owner = OWNER) {
        test::CfdiGenerator gen(++seed, owner);
        test::GeneratedCfdi doc = gen.make('I');
        write(relative, doc.xml);
        return doc;
    }
    // Runs until the page's run has ended and its thread is gone.
    void wait_for_run() {
        // Waits for both the flag and the thread pointer, since a next run or a teardown needs the
        // thread gone as well. A failed ASSERT here returns from this helper only: the calling
        // test goes on with its next line.
        ASSERT_TRUE(wait_until([&] { return !page->import_running && !page->import_thread; }));
    }
    // An empty log yields a list with one empty string, not an empty list, so a test for "nothing
    // logged" must look at the plain text instead.
    QStringList log_lines() const { return page->log->toPlainText().split(QLatin1Char('\n')); }
    QStringList progress_lines() const {
        return log_lines().filter(QRegularExpression(QStringLiteral("^Procesando ")));
    }
    // The order is imported, duplicates, errors, request ids. Tests compare whole lists and also
    // use index 0 for the imported count, so a new order here breaks them.
    QStringList cards() const {
        QStringList values;
        for (Card* c : {page->imported_card, page->duplicates_card, page->errors_card, page->ids_card}) {
            values << c->value_label->text();
        }
        return values;
    }
    // Deletes the account behind the window's back. The commit is what lets other connections see
    // the deletion.
    void remove_account() {
        UnitOfWork uow;
        uow.exec("DELETE FROM rfc_accounts WHERE id = ?", {rfc_id});
        uow.commit();
    }

    std::int64_t rfc_id = 0;
    std::unique_ptr<Main> window;
    // Owned by the window, not by the fixture.
    ImportPage* page = nullptr;
    // Raised before use, so the first generated document of a test has seed 1.
    std::uint64_t seed = 0;
};

// Reads the page before any run, so counters are zero and the progress bar is still hidden.
TEST_F(ImportPageTest, LayoutAsTheUserSeesIt) {
    QStringList labels;
    for (QLabel* label : page->findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("Importar XML")));
    EXPECT_TRUE(labels.contains(QStringLiteral(
        "Traiga XML que ya tenga en su computadora (de otro programa, del portal del SAT o de un respaldo). También "
        "puede arrastrar archivos XML a esta ventana.")));
    EXPECT_EQ(page->folder_button->text(), QStringLiteral("📁 Elegir carpeta…"));
    EXPECT_TRUE(page->folder_button->property("primary").toBool());
    EXPECT_EQ(page->files_button->text(), QStringLiteral("Elegir archivos XML…"));
    EXPECT_TRUE(page->note->wordWrap());
    EXPECT_TRUE(page->note->text().startsWith(QStringLiteral("Se revisan también las subcarpetas.")));
    EXPECT_TRUE(page->note->styleSheet().contains(QStringLiteral("#eff6ff")));
    EXPECT_EQ(page->imported_card->title_label->text(), QStringLiteral("Importados"));
    EXPECT_EQ(page->duplicates_card->title_label->text(), QStringLiteral("Duplicados"));
    EXPECT_EQ(page->errors_card->title_label->text(), QStringLiteral("Errores"));
    EXPECT_EQ(page->ids_card->title_label->text(), QStringLiteral("IDs SAT agregados"));
    EXPECT_EQ(cards(),
              (QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0")}));
    EXPECT_FALSE(page->progress_bar->isVisible());
    EXPECT_TRUE(page->log->isReadOnly());
    // The hidden selector holds the working RFC only.
    EXPECT_FALSE(page->rfc_combo->isVisible());
    ASSERT_EQ(page->rfc_combo->count(), 1);
    EXPECT_TRUE(page->rfc_combo->itemText(0).startsWith(OWNER));
    // Saved only if the variable is set, whatever its value. The name is relative, so the picture
    // lands in the working directory of the test process.
    if (qEnvironmentVariableIsSet("QUILLAN_SCREENSHOTS")) window->grab().save(QStringLiteral("import_page.png"));
}

// One file per outcome: a document of the working RFC, one of another RFC and one cut off inside
// its first tag. The last two are dropped while the folder is scanned, so they appear in the
// summary lines but not as errors in the counters.
TEST_F(ImportPageTest, FolderRunTwiceFromTheButton) {
    const test::GeneratedCfdi own = write_cfdi(QStringLiteral("propio.xml"));
    write_cfdi(QStringLiteral("otro.xml"), QStringLiteral("XAXX010101000"));
    write(QStringLiteral("danado.xml"), "<cfdi:Comprobante");

    // Progress follows every file of the tree, in the order of the walk (the file system's).
    QStringList walked;
    // The order differs between file systems, so the names expected in the progress lines are
    // taken from the same walk instead of being written out.
    ingest::walk_files(folder(), [&](const QString& path) { walked << QFileInfo(path).fileName(); });
    ASSERT_EQ(walked.size(), 3);

    // The folder prompt takes its answer from this queue, so it has to be filled before the click.
    prompts->files.push_back(folder());
    page->folder_button->click();
    ASSERT_EQ(prompts->find(QStringLiteral("existing_directory")).size(), 1u);
    EXPECT_EQ(prompts->find(QStringLiteral("existing_directory"))[0].title,
              QStringLiteral("Seleccionar carpeta con XML / descargas SAT · ") + OWNER);
    // Checked before anything is waited for: the click itself shows the bar.
    EXPECT_TRUE(page->progress_bar->isVisible());
    wait_for_run();

    // The damaged file is named with the reader's reason (its wording is libxml2's).
    QStringList lines = log_lines();
    // Index 9 follows from the fixed lines before it: two opening lines (0 and 1), three progress
    // lines (2 to 4), the folder (5) and the three scan totals (6 to 8). The size check keeps the
    // access in range.
    ASSERT_GT(lines.size(), 9);
    EXPECT_TRUE(lines[9].startsWith(QStringLiteral("DAÑADO danado.xml: XmlError: XML no válido")))
        << lines[9].toStdString();
    // With the one line of variable wording taken out, the other eleven can be compared exactly.
    // Progress is logged for file 1 and file 3 of 3, not for file 2.
    lines.removeAt(9);
    EXPECT_EQ(
        lines,
        (QStringList{
            QStringLiteral("Analizando carpeta en segundo plano: ") + folder(),
            QStringLiteral("RFC activo: %1 · se importarán únicamente XML donde sea emisor o receptor.").arg(OWNER),
            QStringLiteral("Procesando 0/0: Buscando XML del RFC y IDs de solicitud SAT..."),
            QStringLiteral("Procesando 1/3: ") + walked[0],
            QStringLiteral("Procesando 3/3: ") + walked[2],
            QStringLiteral("Carpeta: ") + folder(),
            QStringLiteral("XML del RFC encontrados: 1"),
            QStringLiteral("XML de otros RFC omitidos: 1"),
            QStringLiteral("XML no reconocidos/dañados omitidos: 1"),
            QStringLiteral("OK propio.xml · ") + own.uuid,
            QStringLiteral("Finalizado · XML nuevos: 1 | Duplicados: 0 | Errores/omitidos: 0 | IDs SAT "
                           "agregados: 0 | IDs SAT ya existentes: 0"),
        }));
    // The foreign and the damaged file leave the error counter at 0.
    EXPECT_EQ(cards(),
              (QStringList{QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0")}));
    EXPECT_FALSE(page->progress_bar->isVisible());
    EXPECT_EQ(window->toast_frame->message_label->text(),
              QStringLiteral("Importación terminada: 1 XML nuevos · 0 ya existían · 0 omitidos."));
    EXPECT_EQ(window->toast_frame->color(), Toast::color_of(QStringLiteral("ok")));
    // Asks for the newest stored event only, which must be the one written at the end of this run.
    const ordered_json event = recent(1).at(0);
    EXPECT_EQ(event["kind"], "IMPORTACION_CARPETA");
    EXPECT_EQ(event["level"], "INFO");
    EXPECT_EQ(event["message"], "Carpeta procesada: 1 nuevos, 0 duplicados, 0 errores, 0 IDs SAT agregados");
    ASSERT_EQ(window->toast_frame->action_button->text(), QStringLiteral("Ver comprobantes"));
    // The action leaves the import page. The second run below is therefore started by a direct
    // call, with another page on show.
    window->toast_frame->action_button->click();
    EXPECT_EQ(window->page_title(), QStringLiteral("Comprobantes"));

    // Again: every file is a duplicate and no "OK" line appears.
    page->log->clear();
    // The log was cleared just before, so the "OK" line of the first run cannot be mistaken for
    // one of this run.
    page->start_import_folder(folder());
    wait_for_run();
    EXPECT_TRUE(log_lines().filter(QRegularExpression(QStringLiteral("^OK "))).isEmpty());
    // The cards show the latest run and not a sum: 0 new and 1 duplicate, where a running total
    // would give 1 and 1.
    EXPECT_EQ(cards(),
              (QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("0")}));
    EXPECT_EQ(log_lines().last(), QStringLiteral("Finalizado · XML nuevos: 0 | Duplicados: 1 | Errores/omitidos: 0 | "
                                                 "IDs SAT agregados: 0 | IDs SAT ya existentes: 0"));
}

// The folder holds no XML at all, only a text file that mentions a request id. A run that adds ids
// ends in an information box and not in a toast.
TEST_F(ImportPageTest, FoundRequestIdsAreReportedInABox) {
    const QString log = write(QStringLiteral("descargas.log"), (QStringLiteral("IdSolicitud: ") + REQ_A).toUtf8());
    page->start_import_folder(folder());
    wait_for_run();

    const QString text = page->log->toPlainText();
    // Matches one unbroken piece of text, so the blank line, the two-space indent, the source
    // file's path and the closing line right after it are all checked together.
    EXPECT_TRUE(text.contains(QStringLiteral("\n\nIDs de solicitud SAT detectados:\n  ") + REQ_A +
                              QStringLiteral(" | AGREGADO | ") + log + QStringLiteral("\nFinalizado")))
        << text.toStdString();
    EXPECT_EQ(cards(),
              (QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("1")}));
    const std::vector<PromptRecord> boxes =
        prompts->find(QStringLiteral("information"), QStringLiteral("Importación terminada"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(
        boxes[0].text,
        QStringLiteral("Se importaron 0 XML nuevos y se encontraron 1 solicitud(es) SAT de otro programa.\n\n"
                       "Se agregaron a Descargar del SAT y se revisarán automáticamente para recuperar sus XML."));
    EXPECT_FALSE(window->toast_frame->isVisible());
}

// Walks through the reasons for not starting a run: missing folder, nothing usable in the list, a
// run already going and no working RFC.
TEST_F(ImportPageTest, RefusalsStartNothing) {
    page->start_import_folder(env.path(QStringLiteral("no_existe")));
    EXPECT_EQ(prompts->shown.back().kind, QStringLiteral("warning"));
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Importar"));
    EXPECT_EQ(prompts->shown.back().text, QStringLiteral("La carpeta seleccionada no existe."));

    // Paths that are not existing .xml files leave nothing to do.
    const QString pdf = write(QStringLiteral("a.pdf"), "%PDF");
    // Each path fails one condition: the first exists but is no XML, the second has the right
    // ending but does not exist.
    page->start_import_paths({pdf, folder() + QStringLiteral("/falta.xml")});
    EXPECT_FALSE(page->import_running);

    // A second run while one is going.
    for (int i = 0; i < 3; ++i) write_cfdi(QStringLiteral("f%1.xml").arg(i));
    page->start_import_folder(folder());
    // Nothing is waited for between the start and the two further calls, so they meet a run that
    // is still going.
    ASSERT_TRUE(page->import_running);
    // Remembering the count lets the loop look at exactly the two prompts added by the refused
    // calls.
    const std::size_t before = prompts->shown.size();
    page->start_import_paths({folder() + QStringLiteral("/f0.xml")});
    page->start_import_folder(folder());
    ASSERT_EQ(prompts->shown.size(), before + 2);
    for (std::size_t i = before; i < prompts->shown.size(); ++i) {
        EXPECT_EQ(prompts->shown[i].kind, QStringLiteral("information"));
        EXPECT_EQ(prompts->shown[i].text, QStringLiteral("Ya existe una importación ejecutándose en segundo plano."));
    }
    wait_for_run();
    // A single opening line shows that the refused folder run did not even reach the log.
    EXPECT_EQ(log_lines().filter(QStringLiteral("Analizando carpeta")).size(), 1);

    // Without a working RFC.
    remove_account();
    page->import_files();
    page->start_import_paths({folder() + QStringLiteral("/f0.xml")});
    page->start_import_folder(folder());
    // Each of the three calls adds one warning, hence the last three prompts.
    for (std::size_t i = prompts->shown.size() - 3; i < prompts->shown.size(); ++i) {
        EXPECT_EQ(prompts->shown[i].kind, QStringLiteral("warning"));
        EXPECT_EQ(prompts->shown[i].text, QStringLiteral("No hay RFC de trabajo seleccionado."));
    }
    // The refusal comes before the dialog: no folder prompt was opened during the whole test.
    EXPECT_TRUE(prompts->find(QStringLiteral("existing_directory")).empty());
    EXPECT_FALSE(page->import_running);
}

// Checks first what a drag may bring in, then what a drop starts. The steps build on each other,
// because the last one counts the file imported earlier as a duplicate.
TEST_F(ImportPageTest, DragAndDropOntoTheWindow) {
    // The upper-case ending is deliberate test input: the file must be taken all the same.
    const test::GeneratedCfdi own = write_cfdi(QStringLiteral("uno.XML"));
    const QString xml = folder() + QStringLiteral("/uno.XML");
    const QString pdf = write(QStringLiteral("uno.pdf"), "%PDF");

    struct Case {
        QList<QUrl> urls;
        bool accepted;
    };
    // One usable local entry is enough, so XML plus PDF is accepted. A folder is usable too, while
    // a web address is not, even if it ends in .xml.
    const Case cases[] = {
        {{QUrl::fromLocalFile(xml), QUrl::fromLocalFile(pdf)}, true},
        {{QUrl::fromLocalFile(pdf)}, false},
        {{QUrl::fromLocalFile(folder())}, true},
        {{QUrl(QStringLiteral("https://example.com/a.xml"))}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        QMimeData mime;
        // For the empty case the data carries no URL list at all.
        if (!c.urls.isEmpty()) mime.setUrls(c.urls);
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers at once, so the accepted flag can be read as soon as it returns.
        QApplication::sendEvent(window.get(), &enter);
        EXPECT_EQ(enter.isAccepted(), c.accepted) << c.urls.size();
    }

    // A real drag enters before it drops.
    auto drag_and_drop = [&](QMimeData& mime) {
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &drop);
        return drop.isAccepted();
    };
    QMimeData only_pdf;
    only_pdf.setUrls({QUrl::fromLocalFile(pdf)});
    EXPECT_FALSE(drag_and_drop(only_pdf));
    EXPECT_FALSE(page->import_running);
    EXPECT_TRUE(page->log->toPlainText().isEmpty());

    // The PDF is left out of the mixed drop, which is why the log below speaks of 1 XML and of
    // 1/1.
    QMimeData mixed;
    mixed.setUrls({QUrl::fromLocalFile(pdf), QUrl::fromLocalFile(xml)});
    EXPECT_TRUE(drag_and_drop(mixed));
    wait_for_run();
    // A list run logs in another form than a folder run: it has no scan lines, and its last line
    // says "Importados" instead of "XML nuevos".
    EXPECT_EQ(log_lines(),
              (QStringList{QStringLiteral("Importación en segundo plano iniciada: 1 XML"),
                           QStringLiteral("Procesando 1/1: uno.XML"), QStringLiteral("OK uno.XML · ") + own.uuid,
                           QStringLiteral("Finalizado · Importados: 1 | Duplicados: 0 | Errores/omitidos: 0")}));
    const ordered_json event = recent(1).at(0);
    EXPECT_EQ(event["kind"], "IMPORTACION");
    EXPECT_EQ(event["message"], "Importación finalizada: 1 nuevos, 0 duplicados, 0 errores");

    // A dropped folder is imported as a chosen one (its subfolders too), before any file of the drop.
    const QString sub = folder() + QStringLiteral("/sub");
    QDir().mkpath(sub);
    const test::GeneratedCfdi second = write_cfdi(QStringLiteral("sub/dos.xml"));
    QMimeData with_folder;
    // The file comes first in the list, yet the folder is expected to be handled first. That same
    // file also lies inside the folder.
    with_folder.setUrls({QUrl::fromLocalFile(xml), QUrl::fromLocalFile(folder())});
    page->log->clear();
    EXPECT_TRUE(drag_and_drop(with_folder));
    wait_for_run();
    const QStringList lines = log_lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.front(), QStringLiteral("Analizando carpeta en segundo plano: ") + folder());
    // The new one is dos.xml in the subfolder. The duplicate is uno.XML, stored by the earlier
    // drop and counted once although it was dropped by itself as well.
    EXPECT_TRUE(lines.back().startsWith(QStringLiteral("Finalizado · XML nuevos: 1 | Duplicados: 1")))
        << lines.back().toStdString();
    EXPECT_EQ(window->window_db().scalar_int("SELECT COUNT(*) FROM cfdi"), 2);
    (void)second;
}

// Progress lines appear for the first file, for multiples of 25 and for the last file: 1, 25, 50
// and 60 out of 60.
TEST_F(ImportPageTest, SixtyFileListRunLogsEveryTwentyFifth) {
    test::CfdiGenerator gen(7, OWNER);
    std::vector<QString> written = gen.write_files(folder(), 60);
    QStringList files(written.begin(), written.end());
    prompts->file_lists.push_back(files);
    page->files_button->click();
    if (qEnvironmentVariableIsSet("QUILLAN_SCREENSHOTS")) {
        // Only the picture needs this wait for a partly filled bar. The second condition ends it
        // if the run finishes first.
        wait_until([&] { return page->progress_bar->value() >= 10 || !page->import_running; });
        window->grab().save(QStringLiteral("import_page_running.png"));
    }
    ASSERT_EQ(prompts->find(QStringLiteral("open_files")).size(), 1u);
    EXPECT_EQ(prompts->find(QStringLiteral("open_files"))[0].title, QStringLiteral("Seleccionar archivos XML"));
    wait_for_run();

    // From "Procesando 25/60: name" the inner cut takes the second word, "25/60:", and the outer
    // one drops the colon and what follows.
    QStringList numbers;
    for (const QString& line : progress_lines())
        numbers << line.section(QLatin1Char(' '), 1, 1).section(QLatin1Char(':'), 0, 0);
    EXPECT_EQ(numbers, (QStringList{QStringLiteral("1/60"), QStringLiteral("25/60"), QStringLiteral("50/60"),
                                    QStringLiteral("60/60")}));
    EXPECT_EQ(cards().mid(0, 3), (QStringList{QStringLiteral("60"), QStringLiteral("0"), QStringLiteral("0")}));
    EXPECT_EQ(page->progress_bar->maximum(), 60);
    if (qEnvironmentVariableIsSet("QUILLAN_SCREENSHOTS")) window->grab().save(QStringLiteral("import_page_done.png"));

    // Nothing new the second time: an informative toast.
    prompts->file_lists.push_back(files);
    // Enters through the method this time, with the same list queued as the dialog's answer.
    page->import_xml_files();
    wait_for_run();
    EXPECT_EQ(window->toast_frame->message_label->text(),
              QStringLiteral("Importación terminada: 0 XML nuevos · 60 ya existían · 0 omitidos."));
    EXPECT_EQ(window->toast_frame->color(), Toast::color_of(QStringLiteral("info")));
    // The log was not cleared, but the first run had no duplicates, so all 60 lines come from the
    // second.
    EXPECT_EQ(log_lines().filter(QRegularExpression(QStringLiteral("^DUPLICADO "))).size(), 60);
}

// Hands the result to the page directly, without a run. Only the toast groups digits, as in
// 12,345, while log and cards keep 12345.
TEST_F(ImportPageTest, ToastNumbersHaveThousandsSeparators) {
    page->_import_done(12345, 1000, 7, {QStringLiteral("OK a.xml · X")});
    EXPECT_EQ(window->toast_frame->message_label->text(),
              QStringLiteral("Importación terminada: 12,345 XML nuevos · 1,000 ya existían · 7 omitidos."));
    EXPECT_EQ(log_lines().last(),
              QStringLiteral("Finalizado · Importados: 12345 | Duplicados: 1000 | Errores/omitidos: 7"));
    EXPECT_EQ(cards(),
              (QStringList{QStringLiteral("12345"), QStringLiteral("1000"), QStringLiteral("7"), QStringLiteral("0")}));
}

// The first run succeeds so that there is a count worth keeping. If the failing run reset the
// cards, the final check would find 0 instead of 1.
TEST_F(ImportPageTest, FatalErrorKeepsTheCounters) {
    write_cfdi(QStringLiteral("a.xml"));
    page->start_import_folder(folder());
    wait_for_run();
    ASSERT_EQ(cards()[0], QStringLiteral("1"));

    // The worker opens its own database; with the data folder gone from under it the run cannot start.
    const QByteArray saved = qgetenv("LOCALAPPDATA");
    qputenv("LOCALAPPDATA", env.path(QStringLiteral("desaparecida")).toUtf8());
    page->start_import_paths({folder() + QStringLiteral("/a.xml")});
    wait_for_run();
    // Put back only after the run has ended, or the worker might still find the proper folder. The
    // variable belongs to the whole process, so later tests depend on this step.
    qputenv("LOCALAPPDATA", saved);

    EXPECT_TRUE(log_lines().last().startsWith(QStringLiteral("ERROR GENERAL: DatabaseError: ")))
        << log_lines().last().toStdString();
    EXPECT_EQ(cards()[0], QStringLiteral("1"));
    EXPECT_FALSE(page->progress_bar->isVisible());
}

// Enough files are queued that the window can be destroyed long before the list is through.
TEST_F(ImportPageTest, ClosingTheWindowDuringARunStopsItWithoutHanging) {
    // The page waits for its thread when it goes away; the thread's end must not depend on the GUI loop
    // the page is blocking.
    test::CfdiGenerator gen(11, OWNER);
    std::vector<QString> written = gen.write_files(folder(), 300);
    page->start_import_paths(QStringList(written.begin(), written.end()));
    ASSERT_TRUE(page->import_running);
    window.reset();  // destroys the page mid-run; returns only if the worker stopped
    // The page died with the window, so the teardown must not wait on it.
    page = nullptr;
    // The window's own database access went with it, so the count uses a fresh unit of work. Fewer
    // than 300 rows means the worker stopped early instead of being waited for to the end of its
    // list.
    UnitOfWork uow;
    EXPECT_LT(*uow.scalar_int("SELECT count(*) FROM cfdi"), 300);
}

}  // namespace
}  // namespace quillan::test
