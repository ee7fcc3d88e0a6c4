// The "Ayuda y soporte" page, the legal centre and the error report dialog in a real window, offscreen:
// the documents as shipped or missing, the diagnostic package and the report made by background tasks and
// read back from their ZIPs.
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QUrl>

#include "core/config.h"
#include "diagnostics/zip_entries.h"
#include "gui/diagnostics_actions.h"
#include "gui/dialogs/error_report_dialog.h"
#include "gui/dialogs/legal_center_dialog.h"
#include "gui/pages/help_page.h"
#include "support/legal.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

// The exact text the viewer shows when a document has no file in the legal folders.
const QString NOT_INCLUDED = QStringLiteral("Este documento no está incluido en la compilación.");

// Records the addresses the program asks the desktop to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this by the name "open" given to setUrlHandler, so it must stay a
    // slot with that name and a QUrl parameter.
    void open(const QUrl& url) { urls << url; }
};

// Opens a window whose one page is the help page, with the legal folder pointed at a place in the
// test environment that starts without documents. Tests that need documents write them there or
// set another folder.
class HelpPageTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        support::set_legal_folders(QStringList{env.path(QStringLiteral("legal"))});
        rfc_id = add_account(QStringLiteral("EKU9003173C9"), QStringLiteral("Escuela Kemper Urgate"));
        window = make_main(rfc_id, {PageEntry{PageId::Ayuda, build_help, {}}});
        page = qobject_cast<HelpPage*>(window->page(PageId::Ayuda));
        ASSERT_NE(page, nullptr);
        window->resize(1400, 900);
        window->show();
    }
    // The window goes first, while the environment it was built in still exists. The legal folder
    // setting is global, so it is cleared here to keep it from reaching later tests.
    void TearDown() override {
        window.reset();
        support::set_legal_folders(std::nullopt);
        ShellTest::TearDown();
    }
    QStringList label_texts() const {
        QStringList out;
        for (const QLabel* label : page->findChildren<QLabel*>()) out << label->text();
        return out;
    }
    // The background work counts as finished when the window has no running tasks; the tests wait
    // on this before they look at prompts or files.
    bool idle() const { return window->tasks_running() == 0; }

    std::int64_t rfc_id = 0;
    std::unique_ptr<Main> window;
    // Borrowed from the window and not deleted here; it must not be used after window.reset().
    HelpPage* page = nullptr;
};

TEST_F(HelpPageTest, ShowsTheBuildAndEachDocumentButtonOpensTheCentreOnItsDocument) {
    const QStringList texts = label_texts();
    for (const QString& expected :
         {QStringLiteral("2.9.0 · Versión comercial"), QStringLiteral("2026.11.04.1 · 04/11/2026"),
          QStringLiteral("Tovik"), config::DEFAULT_MAKER_RIGHTS, config::DEFAULT_MAKER_ADDRESS}) {
        EXPECT_TRUE(texts.contains(expected)) << expected.toStdString();
    }
    // The filter matches part of a text, so this asks for exactly one label that holds the mail
    // link, whatever text surrounds it.
    EXPECT_TRUE(texts.filter(QStringLiteral("mailto:") + config::support_email()).size() == 1);
    EXPECT_TRUE(page->note_label->text().startsWith(QStringLiteral("El diagnóstico no incluye archivos CER/KEY")));
    ASSERT_EQ(page->legal_buttons.size(), 6u);
    EXPECT_EQ(page->legal_buttons.at(QStringLiteral("licencia-de-uso"))->text(),
              QStringLiteral("Contrato de licencia (EULA)"));

    if (qEnvironmentVariableIsSet("QUILLAN_SHOTS")) {
        page->grab().save(qEnvironmentVariable("QUILLAN_SHOTS") + QStringLiteral("/help_page.png"));
    }

    // Without any document each one opens and says it is not included.
    for (const auto& [slug, button] : page->legal_buttons) {
        SCOPED_TRACE(slug.toStdString());
        QString shown_slug;
        QString shown_text;
        // The handler serves one modal, so it is set again on each pass, before the click that
        // opens the dialog. Slug and text are copied out because the dialog is closed inside the
        // handler. A failed ASSERT leaves just the lambda; the copies then stay empty and the
        // checks after the click fail too.
        on_next_modal([&](QWidget* modal) {
            auto* dialog = qobject_cast<LegalCenterDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            shown_slug = dialog->current_slug();
            shown_text = dialog->viewer->toPlainText();
            dialog->close_button->click();
        });
        button->click();
        EXPECT_EQ(shown_slug, slug);
        EXPECT_EQ(shown_text, NOT_INCLUDED);
    }
}

TEST_F(HelpPageTest, TheLegalCentreShowsShippedHtmlRefusesHugeFilesAndOpensTheWebVersion) {
    (void)env.write(QStringLiteral("legal/terceros.html"), "\xEF\xBB\xBF<h1>Componentes</h1><p>Qt · ñ</p>");
    (void)env.write(QStringLiteral("legal/aviso-de-privacidad.html"), QByteArray(3'000'000, 'x'));

    // A slug that is not in the list falls back to the first document instead of leaving the
    // selection empty.
    LegalCenterDialog unknown(window.get(), QStringLiteral("no-existe"));
    EXPECT_EQ(unknown.document_combo->currentIndex(), 0);
    EXPECT_EQ(unknown.current_slug(), QStringLiteral("licencia-de-uso"));
    EXPECT_EQ(unknown.viewer->toPlainText(), NOT_INCLUDED);
    EXPECT_EQ(unknown.windowTitle(), QStringLiteral("Tovik · Contratos, términos y privacidad"));
    EXPECT_EQ(unknown.minimumSize(), QSize(580, 410));

    LegalCenterDialog dialog(window.get(), QStringLiteral("terceros"));
    EXPECT_EQ(dialog.document_combo->currentText(), QStringLiteral("Componentes de terceros"));
    // The file starts with a UTF-8 byte order mark, which must not show up in the text, and the
    // "ñ" proves that the bytes are read as UTF-8.
    EXPECT_EQ(dialog.viewer->toPlainText(), QStringLiteral("Componentes\nQt · ñ"));
    // With openLinks off, QTextBrowser does not follow a clicked link by itself, so a link cannot
    // replace the document shown.
    EXPECT_FALSE(dialog.viewer->openLinks());
    EXPECT_TRUE(dialog.viewer->isReadOnly());

    // Choosing another document loads it: this one is too large to show.
    dialog.document_combo->setCurrentIndex(dialog.document_combo->findData(QStringLiteral("aviso-de-privacidad")));
    EXPECT_TRUE(dialog.viewer->toPlainText().startsWith(
        QStringLiteral("No se pudo abrir el documento: el archivo mide 3000000 bytes")))
        << dialog.viewer->toPlainText().toStdString();

    // The recorder stands in for the desktop's browser while the handler is set. The handler is
    // removed before the recorder goes out of scope, as QDesktopServices keeps a pointer to it.
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    // Moves back from the oversized document first: the web address follows the current choice in
    // the combo, here "terceros", not the slug of a fixed page.
    dialog.document_combo->setCurrentIndex(dialog.document_combo->findData(QStringLiteral("terceros")));
    dialog.web_button->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls.front(), QUrl(config::DEFAULT_MAKER_SITE + QStringLiteral("/legal/terceros/")));
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());
}

TEST_F(HelpPageTest, TheDiagnosticButtonMakesAPackageOffTheGuiThreadAndSaysWhereItIs) {
    page->diagnostic_button->click();
    // The click returns with the button disabled and the work still to finish, which is what shows
    // that the package is made by a background task. The button also stays closed to a second
    // click until that task ends.
    EXPECT_FALSE(page->diagnostic_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_TRUE(page->diagnostic_button->isEnabled());
    ASSERT_EQ(prompts->boxes.size(), 1u);
    const ChoiceBox& box = prompts->boxes.front();
    EXPECT_EQ(box.title, QStringLiteral("Diagnóstico generado"));
    EXPECT_EQ(box.text, QStringLiteral("El paquete de diagnóstico fue generado correctamente."));
    // The folder is listed because the test does not know the package's file name. Finding exactly
    // one file also shows that one click made one package.
    const QStringList made = QDir(config::diagnostics_dir()).entryList({QStringLiteral("*.zip")}, QDir::Files);
    ASSERT_EQ(made.size(), 1);
    const QString path = QDir(config::diagnostics_dir()).filePath(made.front());
    EXPECT_EQ(box.informative_text,
              QStringLiteral("Archivo:\n%1\n\nPuede enviarlo a %2.").arg(path, config::support_email()));
    EXPECT_EQ(box.buttons.front().first, QStringLiteral("Abrir carpeta"));
    EXPECT_EQ(box.buttons.back().first, QStringLiteral("Cerrar"));
    EXPECT_TRUE(zip_names(path).contains(QStringLiteral("diagnostico.json")));

    // A diagnostics folder that cannot be made is told in its own box.
    QDir(config::diagnostics_dir()).removeRecursively();
    (void)env.write(QDir(env.root()).relativeFilePath(config::diagnostics_dir()), "no es carpeta");
    // A plain file now stands where the folder should be, so the folder cannot be created and the
    // task fails. The path was made relative to the environment's root because env.write is given
    // relative paths in these tests.
    page->diagnostic_button->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    const auto critical = prompts->find(QStringLiteral("critical"), QStringLiteral("Diagnóstico"));
    ASSERT_EQ(critical.size(), 1u);
    // Only the start is compared, since the rest of the error text depends on the path and the
    // system.
    EXPECT_TRUE(critical.front().text.startsWith(QStringLiteral("No se pudo generar el diagnóstico.\n\nFileError: ")))
        << critical.front().text.toStdString();
}

// Takes one dialog through its whole life: refused for a missing title, failed on disk, then
// accepted. The input typed before the failure is used again for the report that succeeds.
TEST_F(HelpPageTest, TheReportDialogAsksForTitleAndDescriptionThenMakesTheZip) {
    // The page's button opens it modally; Cancelar closes it.
    bool opened = false;
    on_next_modal([&](QWidget* modal) {
        auto* d = qobject_cast<ErrorReportDialog*>(modal);
        ASSERT_NE(d, nullptr);
        opened = true;
        EXPECT_EQ(d->windowTitle(), QStringLiteral("Reporte de errores · CFDI Quillan PRO"));
        EXPECT_EQ(d->category_combo->count(), 12);
        EXPECT_EQ(d->category_combo->itemText(7), QStringLiteral("DIOT BETA"));
        EXPECT_TRUE(d->diagnostics_check->isChecked());
        EXPECT_EQ(d->description_edit->maximumHeight(), 130);
        d->cancel_button->click();
    });
    // The click comes back once the handler has cancelled the dialog, so "opened" can be checked
    // at once.
    page->report_button->click();
    EXPECT_TRUE(opened);

    // This dialog is shown with show() rather than run modally, so the test keeps control and can
    // click, wait and read the fields step by step.
    ErrorReportDialog dialog(*window, window.get());
    dialog.show();
    if (qEnvironmentVariableIsSet("QUILLAN_SHOTS")) {
        dialog.grab().save(qEnvironmentVariable("QUILLAN_SHOTS") + QStringLiteral("/error_report.png"));
    }
    // A title of spaces counts as empty, even though the description is filled in.
    dialog.title_edit->setText(QStringLiteral("   "));
    dialog.description_edit->setPlainText(QStringLiteral("algo"));
    dialog.generate_button->click();
    ASSERT_EQ(prompts->find(QStringLiteral("warning"), QStringLiteral("Reporte")).size(), 1u);
    EXPECT_EQ(prompts->shown.back().text, QStringLiteral("Capture por lo menos el título y la descripción."));
    EXPECT_TRUE(dialog.isVisible());

    // A failure leaves the dialog open with what was typed.
    (void)env.write(QDir(env.root()).relativeFilePath(config::diagnostics_dir()), "no es carpeta");
    dialog.title_edit->setText(QStringLiteral("  No abre  "));
    dialog.category_combo->setCurrentText(QStringLiteral("Respaldo"));
    dialog.generate_button->click();
    // The dialog is busy as soon as the click returns, before the task has ended. In that state
    // reject() must leave it open, or the result would arrive with no dialog to show it.
    EXPECT_TRUE(dialog.busy());
    dialog.reject();  // ignored while the report is made
    EXPECT_TRUE(dialog.isVisible());
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    const auto critical = prompts->find(QStringLiteral("critical"), QStringLiteral("Reporte"));
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_TRUE(critical.front().text.startsWith(QStringLiteral("No fue posible crear el reporte.\n\n")));
    EXPECT_TRUE(dialog.isVisible());
    // The field keeps its spaces as typed; trimming happens just in the report, where the title
    // becomes "No abre".
    EXPECT_EQ(dialog.title_edit->text(), QStringLiteral("  No abre  "));

    // Removing the blocking file lets the folder be created, so the same click now succeeds
    // without typing anything again.
    QFile::remove(config::diagnostics_dir());
    dialog.generate_button->click();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(prompts->boxes.size(), 1u);
    EXPECT_EQ(prompts->boxes.front().title, QStringLiteral("Reporte generado"));
    const QStringList reports =
        QDir(config::diagnostics_dir()).entryList({QStringLiteral("CFDI_PRO_REPORTE_ERROR_*.zip")}, QDir::Files);
    ASSERT_EQ(reports.size(), 1);
    const QString path = QDir(config::diagnostics_dir()).filePath(reports.front());
    EXPECT_EQ(prompts->boxes.front().informative_text,
              QStringLiteral("Archivo:\n%1\n\nEnvíe este archivo a %2.").arg(path, config::support_email()));
    // The checks go by position: entry 0 is the report, entry 1 the diagnostic package nested as a
    // file of its own. A change in the order of writing breaks them.
    const auto entries = zip_entries(path);
    ASSERT_EQ(entries.size(), 3u);  // the report, the diagnostic package, the instructions
    EXPECT_TRUE(entries[1].first.startsWith(QStringLiteral("CFDI_PRO_DIAGNOSTICO_")));
    EXPECT_TRUE(entries[0].second.contains("\"title\": \"No abre\""));
    EXPECT_TRUE(entries[0].second.contains("\"category\": \"Respaldo\""));
}

TEST_F(HelpPageTest, TheWindowActionsOpenTheShippedDocumentsAndMakeAPackage) {
    // Replaces the empty test folder with the legal folder of the source tree, so this test reads
    // the real documents and depends on their wording. TearDown clears the setting again.
    support::set_legal_folders(QStringList{QStringLiteral(QUILLAN_SOURCE_DIR "/legal")});
    QString shown;
    on_next_modal([&](QWidget* modal) {
        auto* dialog = qobject_cast<LegalCenterDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->current_slug(), QStringLiteral("aviso-de-privacidad"));
        shown = dialog->viewer->toPlainText();
        // A long document must open at its beginning, not scrolled to where loading left the
        // cursor.
        EXPECT_EQ(dialog->viewer->verticalScrollBar()->value(), 0);
        if (qEnvironmentVariableIsSet("QUILLAN_SHOTS")) {
            dialog->grab().save(qEnvironmentVariable("QUILLAN_SHOTS") + QStringLiteral("/legal_center.png"));
        }
        dialog->close_button->click();
    });
    // Blocks until the handler closes the dialog, so "shown" is filled by the next line.
    window->open_legal_center(QStringLiteral("aviso-de-privacidad"));
    EXPECT_TRUE(shown.contains(QStringLiteral("Aviso de privacidad"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Texto provisional.")));

    // The window's own action leads to the same result box as the help page's button.
    window->export_tester_diagnostics();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    ASSERT_EQ(prompts->boxes.size(), 1u);
    EXPECT_EQ(prompts->boxes.front().title, QStringLiteral("Diagnóstico generado"));
}

}  // namespace
}  // namespace quillan::test

#include "help_page_test.moc"
