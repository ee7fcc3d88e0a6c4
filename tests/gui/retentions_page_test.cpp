// The "Retenciones" page and its web-service dialog on the real window, against the loopback SAT.
#include <QCheckBox>
#include <QDate>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include "core/db.h"
#include "gui/dialogs/retention_ws_dialog.h"
#include "gui/pages/retentions_page.h"
#include "gui/toast.h"
#include "gui/worker_thread.h"
#include "support/retention_generator.h"
#include "support/sat_simulator.h"
#include "support/shell_fixture_gui.h"
#include "support/test_efirma.h"
#include "support/zip_builder.h"

namespace quillan::test {
namespace {

// Sets up in order of dependence: e.firma files, stored account, documents for the simulator,
// simulator, window. TearDown goes the other way, since an operation still running in the window
// talks to the simulator. The page pointer is borrowed from the window.
class RetentionsPageTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        const TestEfirma efirma = make_test_efirma(env.path(QStringLiteral("fiel")));
        {
            // The inner block closes this unit of work before the simulator and the window start
            // working.
            UnitOfWork uow;
            account =
                add_rfc(uow, efirma.rfc, QStringLiteral("JUANA PEREZ"), efirma.cer, efirma.key, efirma.passphrase);
        }
        // Two documents dated two days back, inside the range that the dialog test opens seven
        // days back. They are the "Nuevas 2" it counts after downloading.
        for (int i = 0; i < 2; ++i) {
            write_test_file(QStringLiteral("%1/r%2.xml").arg(sat_data).arg(i), doc(QDate::currentDate().addDays(-2)));
        }
        sim = std::make_unique<SatSimulator>(sat_data);
        std::vector<PageEntry> pages = stand_in_pages({QStringLiteral("Inicio")});
        for (const PageEntry& entry : registered_pages()) {
            if (entry.id == PageId::Retenciones) pages.push_back(entry);
        }
        window = make_main(account.id, std::move(pages));
        window->show();
        window->go_module(QStringLiteral("Retenciones"));
        page = qobject_cast<RetentionsPage*>(window->page(PageId::Retenciones));
        ASSERT_NE(page, nullptr);
    }
    void TearDown() override {
        // The window is null here after the quitting test, or when SetUp stopped early. Both
        // window tasks and worker threads must be over before it is destroyed; the result of the
        // wait is ignored, so running out of the 60 seconds doesn't itself fail the test.
        if (window) wait_until([&] { return window->tasks_running() == 0 && window->workers().running() == 0; }, 60000);
        window.reset();
        sim.reset();
        ShellTest::TearDown();
    }
    // Without a receptor the document belongs to the account; another RFC makes it foreign. Two
    // calls with equal arguments still count as different documents in these tests, so a duplicate
    // has to reuse the same bytes.
    QByteArray doc(const QDate& day, const QString& receptor = QString()) {
        RetentionDoc d;
        d.rfc_receptor = receptor.isEmpty() ? account.rfc : receptor;
        d.fecha_exp = day.toString(Qt::ISODate) + QStringLiteral("T10:00:00");
        return retention_xml(d);
    }
    QString toast_text() const { return window->toast_frame->message_label->text(); }
    // Returns whatever dialog the page tracks after the click. The pointer is raw and doesn't
    // notice the dialog being deleted, so tests that close it keep a QPointer as well.
    RetentionWsDialog* open_dialog() {
        page->download_button->click();
        return page->dialog.data();
    }
    // Call this after an operation has started: on an idle dialog it returns true at once and
    // proves nothing.
    bool wait_op(RetentionWsDialog* d) {
        return wait_until([d] { return !d->running(); }, 60000);
    }

    RfcAccount account;
    QString sat_data = env.path(QStringLiteral("sat-data"));
    // Declared before window, so that member destruction, which runs in reverse, also takes the
    // window down before the simulator.
    std::unique_ptr<SatSimulator> sim;
    std::unique_ptr<Main> window;
    RetentionsPage* page = nullptr;
};

TEST_F(RetentionsPageTest, FolderAndZipImportsShowTheirCountersAndFillTheTable) {
    const QDate day(2024, 5, 10);
    QByteArray repeated = doc(day);
    env.write(QStringLiteral("in/a.xml"), repeated);
    env.write(QStringLiteral("in/b.xml"), doc(day.addDays(1)));
    env.write(QStringLiteral("in/c/c.xml"), doc(day.addDays(2)));
    env.write(QStringLiteral("in/again.xml"), repeated);
    env.write(QStringLiteral("in/other.xml"), doc(day, QStringLiteral("XIA190128J61")));
    // Five files for one import: a, b and the nested c/c are new, again repeats the bytes of a,
    // and other belongs to another RFC. That gives 3 new, 1 duplicate and 1 foreign.
    prompts->files.push_back(env.path(QStringLiteral("in")));
    page->folder_button->click();
    // The button goes grey within the click itself, which is why the wait below can take its
    // return to enabled as a sign that the import ended.
    EXPECT_FALSE(page->folder_button->isEnabled());
    ASSERT_TRUE(wait_until([&] { return page->folder_button->isEnabled() && window->tasks_running() == 0; }));
    EXPECT_EQ(toast_text(),
              QStringLiteral("Retenciones importadas. Nuevas: 3 · Duplicadas: 1 · De otros RFC: 1 · Inválidas: 0"));
    EXPECT_EQ(page->table->rowCount(), 3);
    EXPECT_EQ(page->summary->text(), QStringLiteral("Retenciones almacenadas: 3"));
    // Newest first: the top row is the document dated two days after 10 May.
    EXPECT_EQ(page->table->item(0, 0)->text(), QStringLiteral("2024-05-12T10:00:00"));
    EXPECT_EQ(page->table->item(0, 8)->text(), QStringLiteral("$5,000.00"));

    // A 20 MiB member is skipped without being counted.
    QByteArray big = doc(day);
    // Trailing spaces keep the XML well formed, so size is the one reason to skip this member.
    // Read normally, it would have raised the count of new documents to 2.
    big.append(QByteArray(20 * 1024 * 1024, ' '));
    prompts->files.push_back(env.write(QStringLiteral("r.zip"), build_zip({{QStringLiteral("big.xml"), big},
                                                                           {QStringLiteral("x/ok.xml"), doc(day)}})));
    page->zip_button->click();
    ASSERT_TRUE(wait_until([&] { return page->zip_button->isEnabled() && window->tasks_running() == 0; }));
    EXPECT_EQ(toast_text(),
              QStringLiteral("ZIP procesado. Nuevas: 1 · Duplicadas: 0 · De otros RFC: 0 · Inválidas: 0"));
    EXPECT_EQ(page->table->rowCount(), 4);

    page->grab().save(env.path(QStringLiteral("retenciones.png")));
    // Setting QUILLAN_SHOTS to an existing folder keeps a copy of the picture there; the result of
    // save() is ignored, so a failed write doesn't fail the test.
    if (qEnvironmentVariableIsSet("QUILLAN_SHOTS"))
        page->grab().save(qEnvironmentVariable("QUILLAN_SHOTS") + QStringLiteral("/retenciones_page.png"));
}

TEST_F(RetentionsPageTest, TableShowsTheNewestTwoThousand) {
    {
        UnitOfWork uow;
        // One row more than the table shows. The index is padded to five digits so that text order
        // equals number order: T00009 sorts before T00010, whereas T9 would sort after T10.
        for (int i = 0; i < 2001; ++i) {
            uow.exec(
                "INSERT INTO retention_documents (rfc_owner, uuid, version, fecha_exp, cve_retenc, "
                "desc_retenc, "
                "rfc_emisor, nombre_emisor, rfc_receptor, nombre_receptor, monto_tot_operacion, "
                "monto_tot_grav, "
                "monto_tot_exent, monto_tot_ret, xml_path, sha256, imported_at) VALUES (?, ?, '2.0', ?, "
                "'16', '', "
                "'EKU9003173C9', 'E', ?, 'R', '1.00', '1.00', '0', '0.10', '', '', '2026-01-01 "
                "00:00:00.000000')",
                {account.rfc, QStringLiteral("U%1").arg(i),
                 QStringLiteral("2024-01-01T%1").arg(i, 5, 10, QLatin1Char('0')), account.rfc});
        }
        // Makes U7 the oldest by date though it was neither the first nor the last inserted, so it
        // drops out only if the cut follows the date.
        uow.exec("UPDATE retention_documents SET fecha_exp = '2020-01-01T00:00:00' WHERE uuid = 'U7'");
        uow.commit();
    }
    // The rows were written straight to the database, so the page has to be told to read them.
    page->refresh_retentions();
    EXPECT_EQ(page->table->rowCount(), 2000);
    // The summary gives the 2,000 rows listed, although 2,001 are stored.
    EXPECT_EQ(page->summary->text(), QStringLiteral("Retenciones almacenadas: 2,000"));
    for (int r = 0; r < page->table->rowCount(); ++r) ASSERT_NE(page->table->item(r, 1)->text(), QStringLiteral("U7"));
}

TEST_F(RetentionsPageTest, DialogSubmitsVerifiesAutomaticallyAndDownloads) {
    RetentionWsDialog* d = open_dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->use_stored->isChecked());
    EXPECT_FALSE(d->isModal());
    d->date_from->setDate(QDate::currentDate().addDays(-7));
    d->submit_button->click();
    // Checked before any event is processed: the click only starts the operation, and the button
    // stays grey until it ends.
    EXPECT_FALSE(d->submit_button->isEnabled());
    EXPECT_EQ(d->status->text(), QStringLiteral("Comunicando con SAT..."));
    ASSERT_TRUE(wait_op(d));
    EXPECT_TRUE(d->submit_button->isEnabled());
    const QString id = d->request_id->text();
    EXPECT_FALSE(id.isEmpty());
    EXPECT_TRUE(d->log->toPlainText().contains(QStringLiteral("\"IdSolicitud\": \"%1\"").arg(id)));
    EXPECT_EQ(d->status->text(), QStringLiteral("Respuesta SAT recibida."));
    // Asking again with the same criteria reuses the kept request.
    d->request_id->clear();
    // The id field was emptied first, so the id found afterwards must have been filled in again by
    // this second submission.
    d->submit_button->click();
    ASSERT_TRUE(wait_op(d));
    EXPECT_EQ(d->request_id->text(), id);
    EXPECT_EQ(d->status->text(), QStringLiteral("Ya existe una solicitud con estos criterios; se usa su ID."));

    // Without the check box, or without an id, the timer does nothing.
    d->auto_check->setChecked(false);
    // The timer's slot is called directly, so the test needn't wait for an interval. It starts an
    // operation only with the box checked and an id present, and each condition is removed in
    // turn.
    d->auto_verify();
    EXPECT_FALSE(d->running());
    d->auto_check->setChecked(true);
    d->request_id->clear();
    d->auto_verify();
    EXPECT_FALSE(d->running());
    d->request_id->setText(id);
    d->auto_verify();
    EXPECT_TRUE(d->running());
    ASSERT_TRUE(wait_op(d));
    EXPECT_EQ(d->status->text(), QStringLiteral("Solicitud TERMINADA. Puede descargar los paquetes."));

    d->download_button->click();
    ASSERT_TRUE(wait_op(d));
    EXPECT_EQ(d->status->text(), QStringLiteral("Descarga procesada · Nuevas 2 · Duplicadas 0 · Inválidas 0"));
    // The page behind the dialog has reloaded its table by itself.
    EXPECT_EQ(page->table->rowCount(), 2);
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());

    d->grab().save(env.path(QStringLiteral("dialog.png")));
    if (qEnvironmentVariableIsSet("QUILLAN_SHOTS"))
        d->grab().save(qEnvironmentVariable("QUILLAN_SHOTS") + QStringLiteral("/retenciones_dialog.png"));
}

TEST_F(RetentionsPageTest, RefusalsAndBadCredentialsAreToldNotAcknowledged) {
    RetentionWsDialog* d = open_dialog();
    // Makes the simulator answer the download request with code 5005.
    sim->sim().add_fault({QStringLiteral("solicitud"), QStringLiteral("code"), 0, QStringLiteral("5005"), 1, {}});
    d->submit_button->click();
    ASSERT_TRUE(wait_op(d));
    EXPECT_EQ(d->status->text(), QStringLiteral("Error en WebService SAT"));
    const auto boxes = prompts->find(QStringLiteral("warning"), QStringLiteral("Retenciones SAT"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("El SAT no aceptó la solicitud de retenciones (código 5005)")))
        << boxes[0].text.toStdString();
    // A refused request leaves no id behind, so there is nothing to verify later.
    EXPECT_TRUE(d->request_id->text().isEmpty());

    // Typed credentials that fail: a box for "Verificar ahora", silence for the automatic check.
    d->use_stored->setChecked(false);
    d->cer_field->setText(env.path(QStringLiteral("fiel/none.cer")));
    d->key_field->setText(env.path(QStringLiteral("fiel/none.key")));
    d->password_field->setText(QStringLiteral("x"));
    // An id is needed here: without one auto_verify() returns early, and its silence would say
    // nothing about the credentials.
    d->request_id->setText(QStringLiteral("ABC"));
    const std::size_t before = prompts->shown.size();
    d->auto_verify();
    EXPECT_FALSE(d->running());
    EXPECT_EQ(prompts->shown.size(), before);
    d->verify_button->click();
    // Bad credentials are found before a thread starts, so the dialog is idle right after the
    // click.
    EXPECT_FALSE(d->running());
    ASSERT_EQ(prompts->find(QStringLiteral("warning"), QStringLiteral("e.firma de Retenciones")).size(), 1u);
}

TEST_F(RetentionsPageTest, ClosingDuringAnOperationHidesAndClosesWhenItEnds) {
    RetentionWsDialog* first = open_dialog();
    // Becomes null when the dialog is deleted, which is how the test sees the delayed closing.
    QPointer<RetentionWsDialog> d(first);
    d->request_id->setText(QStringLiteral("NO-EXISTE"));
    // The answer is held back for 1500 ms, so the operation is still running during the steps
    // below.
    sim->sim().add_fault({QStringLiteral("verificacion"), QStringLiteral("delay"), 1500, {}, 1, {}});
    d->verify_button->click();
    ASSERT_TRUE(d->running());
    // A second dialog while the first one's thread runs.
    RetentionWsDialog* second = open_dialog();
    // The page tracks the second dialog from here on; the first lives on under its own pointer.
    EXPECT_NE(second, first);
    second->close();
    // With a thread still running this only hides the dialog and changes its status; the object is
    // deleted after the operation ends, so the thread never loses it midway.
    d->request_close();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->status->text(), QStringLiteral("Cerrando cuando termine la operación SAT en curso..."));
    ASSERT_FALSE(d.isNull());
    ASSERT_TRUE(wait_until([&] { return d.isNull(); }, 60000));
    // The operation failed (unknown request) while closing: no box.
    EXPECT_TRUE(prompts->find(QStringLiteral("warning"), QStringLiteral("Retenciones SAT")).empty());
}

TEST_F(RetentionsPageTest, QuittingWhileTheWorkerRunsEndsCleanly) {
    QPointer<RetentionWsDialog> d(open_dialog());
    d->request_id->setText(QStringLiteral("NO-EXISTE"));
    sim->sim().add_fault({QStringLiteral("verificacion"), QStringLiteral("delay"), 1000, {}, 1, {}});
    d->verify_button->click();
    ASSERT_TRUE(d->running());
    // The delayed verification is still under way here. After this the dialog is gone along with
    // the window, and TearDown finds no window to wait for.
    window.reset();  // the window's shutdown waits for the thread within its bound
    EXPECT_TRUE(d.isNull());
    EXPECT_EQ(unfinished_worker_threads(), 0);
}

}  // namespace
}  // namespace quillan::test
