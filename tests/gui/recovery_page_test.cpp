/*
 * Exercises recovery by SAT request id, by package id and from a ZIP file, through the page's real
 * widgets. A test fills a field or queues a file, clicks, lets background work end with
 * wait_idle() and then reads the toast, the recorded prompts and the stored request rows. Window,
 * simulated SAT and database come from the base fixture, and steps within a test build on what
 * earlier steps left there.
 */
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "core/config.h"
#include "gui/pages/recovery_page.h"
#include "gui/toast.h"
#include "sat/package_import.h"
#include "sat/verification.h"
#include "support/cfdi_generator.h"
#include "support/sat_window_fixture_gui.h"
#include "support/zip_builder.h"

namespace quillan::test {
namespace {

using namespace quillan::sat;

// The base fixture's page member is the SAT download page; recovery is the page under test, and
// two of the tests use both.
class RecoveryPageTest : public SatWindowTest {
protected:
    void SetUp() override {
        SatWindowTest::SetUp();
        (*sim)->set_life({{1}, 0, {}});
        open_window();
        window->go_module(QStringLiteral("herramientas"));
        recovery = qobject_cast<RecoveryPage*>(window->page(PageId::Recuperar));
        ASSERT_NE(recovery, nullptr);
    }
    QString toast_text() const { return window->toast_frame->message_label->text(); }
    // Counts from the start of the test, not from the last click, so expected values add up: 1
    // after the first recovery, 2 after the second.
    int verifications() const { return received_count(QStringLiteral("VerificaSolicitudDescarga")); }

    RecoveryPage* recovery = nullptr;
};

TEST_F(RecoveryPageTest, AdoptingARequestIdFollowsItAndAKnownIdIsNotAddedTwice) {
    // A request asked for elsewhere: the SAT knows it, this database does not.
    const DownloadRequest elsewhere = submitted(DIRECTION_EMITIDOS, QDate(2024, 5, 1), QDate(2024, 5, 31));
    {
        // The simulator keeps the request while the local table is emptied. The block closes this
        // unit of work before the page starts its task.
        UnitOfWork uow;
        uow.exec("DELETE FROM download_requests");
        uow.commit();
    }
    // The order matters: the second case needs the row the first one left. Its row count stays at
    // 1 while the verifications go from 1 to 2, so a known id is asked about again but not
    // inserted again.
    const struct {
        const char* name;
        QString outcome;
        std::size_t rows;
        int verifications;
    } cases[] = {
        {"new here", QStringLiteral("recuperada"), 1, 1},
        {"already here", QStringLiteral("ya registrada"), 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recovery->type_combo->setCurrentText(DIRECTION_EMITIDOS);
        // Blanks around the id must be dropped before it is checked, whereas a blank inside it is
        // refused, as the next test shows with ABC DEF.
        recovery->request_edit->setText(QStringLiteral("  ") + elsewhere.sat_request_id + QStringLiteral(" "));
        recovery->recover_button->click();
        // Checked before wait_idle(), while the recovery is still under way: the disabled button
        // blocks a second click on the same id.
        EXPECT_FALSE(recovery->recover_button->isEnabled());
        wait_idle();
        EXPECT_TRUE(recovery->request_edit->text().isEmpty());
        EXPECT_EQ(toast_text(),
                  QStringLiteral("Solicitud %1: ● El SAT la aceptó. Puede seguir su avance en Descargar del "
                                 "SAT.")
                      .arg(c.outcome));
        const std::vector<DownloadRequest> rows = requests();
        ASSERT_EQ(rows.size(), c.rows);
        EXPECT_EQ(rows[0].direction, DIRECTION_EMITIDOS);
        EXPECT_EQ(rows[0].status, STATUS_ACEPTADA);
        EXPECT_EQ(verifications(), c.verifications);
    }
    // It is followed like any request: the cycle keeps verifying it.
    UnitOfWork uow;
    EXPECT_EQ(pending(uow).size(), 1u);

    ASSERT_EQ(window->toast_frame->action_button->text(), QStringLiteral("Ver"));
    window->toast_frame->action_button->click();
    EXPECT_EQ(window->page_title(), SAT_PAGE_TITLE);
    EXPECT_EQ(page->table->rowCount(), 1);
}

TEST_F(RecoveryPageTest, EmptyFieldsAndInvalidIdsAreRefusedBeforeAnythingIsWritten) {
    recovery->recover_button->click();
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Recuperar SAT"));
    EXPECT_EQ(prompts->shown.back().text,
              QStringLiteral("Capture el ID de solicitud SAT mostrado por el otro programa o equipo."));
    recovery->package_button->click();
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Recuperar paquete"));
    EXPECT_EQ(prompts->shown.back().text, QStringLiteral("Capture el ID de paquete SAT."));
    EXPECT_TRUE(window->tasks_running() == 0);

    recovery->request_edit->setText(QStringLiteral("ABC DEF"));
    recovery->recover_button->click();
    wait_idle();
    EXPECT_EQ(prompts->shown.back().kind, QStringLiteral("warning"));
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Recuperando solicitud SAT"));
    EXPECT_TRUE(
        prompts->shown.back().text.contains(QStringLiteral("ID de solicitud SAT contiene caracteres no válidos.")))
        << prompts->shown.back().text.toStdString();
    // A refusal keeps the text so it can be corrected; a successful recovery clears it.
    EXPECT_EQ(recovery->request_edit->text(), QStringLiteral("ABC DEF"));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(received_count(QString()), 0);
}

TEST_F(RecoveryPageTest, PackageFetchedByItsIdIsListedAsRecoveredAndNotVerifiedAgain) {
    add_documents(2, 0, QDate(2024, 5, 10));
    (*sim)->set_life({{3}, 1, {}});
    DownloadRequest request = submitted(DIRECTION_EMITIDOS, QDate(2024, 5, 1), QDate(2024, 5, 31));
    {
        // Verifying here already brings in the package and its two documents, which is why the
        // fetch further down reports 0 new and 2 duplicates.
        UnitOfWork uow;
        (void)verify_request(uow, request);
    }
    const QStringList kept =
        QDir(QDir(config::packages_dir()).filePath(account.rfc)).entryList({QStringLiteral("*.zip")});
    ASSERT_EQ(kept.size(), 1);
    // Package files are named after their id: dropping the 4 characters of .zip leaves the id.
    const QString package_id = kept.front().chopped(4);

    recovery->package_edit->setText(package_id);
    recovery->package_button->click();
    EXPECT_FALSE(recovery->package_button->isEnabled());
    wait_idle();
    EXPECT_EQ(toast_text(), QStringLiteral("Paquete descargado. XML nuevos: 0 · Duplicados: 2 · No procesados: 0"));
    EXPECT_EQ(recovery->package_edit->text(), package_id);

    // The newest row comes first, so front() is the recovered package and not the request
    // submitted above.
    const DownloadRequest fetched = requests().front();
    EXPECT_EQ(fetched.direction, DIRECTION_PAQUETE_RECUPERADO);
    EXPECT_EQ(fetched.status, STATUS_DESCARGADA);
    UnitOfWork uow;
    EXPECT_TRUE(pending(uow).empty());
    window->go_module(SAT_PAGE_TITLE);
    ASSERT_EQ(page->table->rowCount(), 2);
    EXPECT_EQ(page->table->item(0, 0)->text(), QString::number(fetched.id));
    EXPECT_EQ(page->table->item(0, 2)->text(), QStringLiteral("Paquete Recuperado"));
}

TEST_F(RecoveryPageTest, SameZipTwiceGivesTwoRowsAndTheSecondFindsOnlyDuplicates) {
    CfdiGenerator generator(5, account.rfc);
    std::vector<ZipItem> items;
    for (int i = 0; i < 3; ++i) {
        const GeneratedCfdi doc = generator.make('I');
        items.emplace_back(doc.uuid + QStringLiteral(".xml"), doc.xml);
    }
    const QString zip = env.write(QStringLiteral("otro-equipo/paquete.zip"), build_zip(items));
    const QString expected[] = {QStringLiteral("ZIP importado. XML nuevos: 3 · Duplicados: 0 · No procesados: 0"),
                                QStringLiteral("ZIP importado. XML nuevos: 0 · Duplicados: 3 · No procesados: 0")};
    for (const QString& text : expected) {
        // One answer per file dialog: each pass queues the same path again for its own click.
        prompts->files.push_back(zip);
        recovery->zip_button->click();
        EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Seleccionar ZIP descargado en otro equipo"));
        wait_idle();
        EXPECT_EQ(toast_text(), text);
    }
    const std::vector<DownloadRequest> rows = requests();
    ASSERT_EQ(rows.size(), 2u);
    for (const DownloadRequest& row : rows) {
        EXPECT_EQ(row.direction, DIRECTION_ZIP_OTRO_EQUIPO);
        EXPECT_EQ(row.status, STATUS_DESCARGADA);
    }

    // Cancelling the file dialog does nothing.
    recovery->zip_button->click();
    // No path is queued for this click, so the dialog comes back without a file.
    EXPECT_TRUE(window->tasks_running() == 0);
}

TEST_F(RecoveryPageTest, FileThatIsNotAZipLeavesAnErrorRow) {
    prompts->files.push_back(env.write(QStringLiteral("otro-equipo/no-es.zip"), QByteArray("esto no es un zip")));
    recovery->zip_button->click();
    wait_idle();
    const auto warnings = prompts->find(QStringLiteral("warning"), QStringLiteral("Importando ZIP"));
    ASSERT_EQ(warnings.size(), 1u);
    const std::vector<DownloadRequest> rows = requests();
    ASSERT_EQ(rows.size(), 1u);
    // A failed import still leaves its row, with the reason in sat_message, so the failure is not
    // lost once the box is closed.
    EXPECT_EQ(rows[0].status, STATUS_ERROR_LOCAL);
    EXPECT_TRUE(rows[0].sat_message.startsWith(QStringLiteral("No fue posible importar ZIP externo: ")))
        << rows[0].sat_message.toStdString();
    // Shown as the import raised it, not as a SAT failure.
    EXPECT_FALSE(warnings[0].text.contains(QStringLiteral("No se completó la operación local")));
}

}  // namespace
}  // namespace quillan::test
