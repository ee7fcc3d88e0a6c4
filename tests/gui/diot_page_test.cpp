// The DIOT page and the reports page's DIOT card, driven as a user would on the real widgets.
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include "core/clock.h"
#include "core/config.h"
#include "diot/diot_config_store.h"
#include "diot/diot_fixtures.h"
#include "gui/pages/diot_page.h"
#include "gui/pages/reports_page.h"
#include "gui/widgets.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

// The owner is the receptor of each invoice that add_invoice stores and PROVIDER is the emisor, so
// PROVIDER is the RFC expected in the findings and at the start of the text rows.
const QString OWNER = QStringLiteral("EKU9003173C9");
const QString PROVIDER = QStringLiteral("AAA010101AAA");

// Builds a main window holding just the reports and DIOT pages over one account. Tests store
// invoices, queue the answers for the file prompts, press real buttons, then check the labels, the
// recorded prompts and the saved bytes.
class DiotPageTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // Set before the window is built, because the date fields take their starting values from
        // the clock: with 20 June 2025 the page opens on 1 to 20 June. The time is given as local
        // and converted to UTC, so the local day is the same in whatever time zone the test runs.
        Clock::set_fixed(QDateTime(QDate(2025, 6, 20), QTime(10, 15), Qt::LocalTime).toUTC());
        rfc_id = add_account(OWNER, QStringLiteral("ESCUELA KEMPER URGATE"));
        window = make_main(rfc_id,
                           {PageEntry{PageId::Reportes, build_reports, {}}, PageEntry{PageId::Diot, build_diot, {}}});
        page = qobject_cast<DiotPage*>(window->page(PageId::Diot));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use page
        // without checking it.
        ASSERT_NE(page, nullptr);
    }
    void TearDown() override {
        // The window goes first, while the clock and the base fixture it was built on are still in
        // place. From here on page dangles.
        window.reset();
        Clock::set_fixed(QDateTime());
        ShellTest::TearDown();
    }
    void add_invoice(const QString& base, const QString& fecha) {
        InvoiceXml doc;
        doc.concepts = {{base, {}, QStringLiteral("02"), {iva16(base)}}};
        add_cfdi({{QStringLiteral("rfc_owner"), OWNER},
                  {QStringLiteral("uuid"),
                   QStringLiteral("AAAAAAAA-0000-4000-8000-%1").arg(++files, 12, 10, QLatin1Char('0'))},
                  {QStringLiteral("tipo"), QStringLiteral("I")},
                  {QStringLiteral("fecha"), fecha},
                  {QStringLiteral("rfc_emisor"), PROVIDER},
                  {QStringLiteral("rfc_receptor"), OWNER},
                  {QStringLiteral("metodo_pago"), QStringLiteral("PUE")},
                  {QStringLiteral("estado"), QStringLiteral("VIGENTE")},
                  {QStringLiteral("xml_path"), env.write(QStringLiteral("xml/%1.xml").arg(files), invoice_xml(doc))}});
    }
    // Clicks and checks that the work runs in the background with the buttons disabled and the busy bar
    // shown, then waits for it.
    void press(QPushButton* button) {
        button->click();
        // The ! binds tighter than ==, so this branch is entered when at least one task is
        // running. Work that ended within click() skips the busy checks.
        if (!window->tasks_running() == 0) {
            EXPECT_FALSE(page->preview_button->isEnabled());
            EXPECT_FALSE(page->txt_button->isEnabled());
            EXPECT_FALSE(page->xlsx_button->isEnabled());
            // isVisibleTo asks whether the bar would show if the page did, so the check works
            // without the window being on screen.
            EXPECT_TRUE(page->progress->isVisibleTo(page));
            if (const char* shot = std::getenv("DIOT_SCREENSHOT_BUSY")) page->grab().save(QString::fromLocal8Bit(shot));
        }
        // The wait turns the event loop so the task can finish. A timeout leaves press at once,
        // but the calling test carries on, since a fatal assertion returns only from its own
        // function.
        ASSERT_TRUE(wait_until([&] { return window->tasks_running() == 0; }));
        EXPECT_TRUE(page->txt_button->isEnabled());
        EXPECT_FALSE(page->progress->isVisibleTo(page));
    }
    QByteArray read(const QString& path) {
        QFile f(path);
        // A file that cannot be opened reads as empty, so a missing output fails the prefix checks
        // of the tests.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    std::int64_t rfc_id = 0;
    int files = 0;
    std::unique_ptr<Main> window;
    // Owned by window; it is valid only while the window lives.
    DiotPage* page = nullptr;
};

TEST_F(DiotPageTest, LayoutOfThePage) {
    QStringList labels;
    for (auto* label : page->findChildren<QLabel*>()) labels << label->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("DIOT 2025+")));
    EXPECT_TRUE(labels.contains(QStringLiteral("BETA")));
    EXPECT_TRUE(labels.contains(
        QString::fromUtf8("Módulo en etapa BETA: revise los resultados con su contador antes de presentar la DIOT.")));
    ASSERT_NE(page->findChild<QGroupBox*>(), nullptr);
    EXPECT_EQ(page->findChild<QGroupBox*>()->title(), QStringLiteral("Periodo DIOT"));
    EXPECT_EQ(page->date_from->date(), QDate(2025, 6, 1));
    EXPECT_EQ(page->date_to->date(), QDate(2025, 6, 20));
    EXPECT_TRUE(page->date_from->calendarPopup());
    EXPECT_EQ(page->preview_button->text(), QStringLiteral("Prevalidar"));
    EXPECT_TRUE(page->preview_button->property("primary").toBool());
    EXPECT_EQ(page->txt_button->text(), QStringLiteral("Generar TXT SAT"));
    EXPECT_EQ(page->xlsx_button->text(), QStringLiteral("Papel de trabajo Excel"));
    // The combo is hidden and disabled, yet its current data still carries the account id.
    // Emptying it is how a later test gets a page without an RFC.
    EXPECT_FALSE(page->rfc_combo->isVisibleTo(page));
    EXPECT_FALSE(page->rfc_combo->isEnabled());
    EXPECT_EQ(page->rfc_combo->currentData().toLongLong(), rfc_id);
    EXPECT_EQ(page->providers_card->title_label->text(), QStringLiteral("Proveedores"));
    EXPECT_EQ(page->errors_card->value_label->text(), QStringLiteral("0"));
    EXPECT_TRUE(page->output->isReadOnly());
}

TEST_F(DiotPageTest, PreviewCountsAndListsTheFindingsThenTheTextFileIsSaved) {
    add_invoice(QStringLiteral("1000"), QStringLiteral("2025-06-10T10:00:00"));
    add_invoice(QStringLiteral("50"), QStringLiteral("2025-05-10T10:00:00"));  // not of the period
    press(page->preview_button);
    EXPECT_EQ(page->providers_card->value_label->text(), QStringLiteral("1"));
    EXPECT_EQ(page->warnings_card->value_label->text(), QStringLiteral("2"));
    EXPECT_EQ(page->errors_card->value_label->text(), QStringLiteral("0"));
    const QString text = page->output->toPlainText();
    // The output opens with the three counts and a blank line, then gives one finding per line as
    // RFC, code and message.
    EXPECT_TRUE(
        text.startsWith(QStringLiteral("Proveedores: 1\nAdvertencias: 2\nErrores: 0\n\nAAA010101AAA | "
                                       "CONFIG_PROVEEDOR | ")))
        << text.toStdString();

    if (const char* shot = std::getenv("DIOT_SCREENSHOT")) {
        window->resize(1280, 800);
        window->go_module(QStringLiteral("diot"));
        window->show();
        // Lets pending layout and paint events run before the picture is taken.
        QCoreApplication::processEvents();
        window->grab().save(QString::fromLocal8Bit(shot));
    }

    // Warnings do not block the file.
    const QString path = env.path(QStringLiteral("salida/diot.txt"));
    // The path must be queued before the press, as the save prompt takes its answer from this
    // list.
    prompts->files.push_back(path);
    press(page->txt_button);
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());
    ASSERT_EQ(prompts->find(QStringLiteral("save_file"), QStringLiteral("Guardar archivo")).size(), 1u);
    const QByteArray bytes = read(path);
    // No provider configuration is stored in this test, so 04 and 85 are what the row gets without
    // one.
    EXPECT_TRUE(bytes.startsWith("04|85|AAA010101AAA|")) << bytes.toStdString();
    EXPECT_TRUE(bytes.endsWith("|01\r\n"));
}

TEST_F(DiotPageTest, AnErrorRefusesTheTextFileButTheWorkingPaperIsSaved) {
    add_invoice(QStringLiteral("1000"), QStringLiteral("2025-06-10T10:00:00"));
    // Keyed by owner, then by provider. Type 15 is accepted only with the RFC XAXX010101000, so
    // pairing it with PROVIDER gives one error. The page already exists, so the configuration has
    // to be read when the button is pressed.
    diot::save_all({{OWNER.toStdString(),
                     {{PROVIDER.toStdString(),
                       {{"rfc", PROVIDER.toStdString()}, {"tipo_tercero", "15"}, {"tipo_operacion", "87"}}}}}});
    prompts->files.push_back(env.path(QStringLiteral("salida/no.txt")));
    press(page->txt_button);
    auto boxes = prompts->find(QStringLiteral("warning"), QStringLiteral("DIOT"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("AAA010101AAA | CONFIG_INVALIDA | Proveedor global debe usar XAXX010101000"));
    EXPECT_TRUE(prompts->find(QStringLiteral("save_file")).empty());
    EXPECT_EQ(page->errors_card->value_label->text(), QStringLiteral("1"));

    // The refused run never asked for a file, so its path is still queued and has to go before the
    // Excel path is added.
    prompts->files.clear();
    const QString xlsx = env.path(QStringLiteral("salida/papel.xlsx"));
    prompts->files.push_back(xlsx);
    press(page->xlsx_button);
    // An xlsx file is a ZIP archive, which starts with the letters PK.
    EXPECT_TRUE(read(xlsx).startsWith("PK"));
    EXPECT_EQ(prompts->find(QStringLiteral("warning")).size(), 1u);  // still only the first box
}

TEST_F(DiotPageTest, WithoutAWorkingRfcEveryButtonSaysSo) {
    page->rfc_combo->clear();
    // Prevalidar writes its message into the output, while the other two buttons open a box, hence
    // two boxes for three clicks.
    page->preview_button->click();
    EXPECT_EQ(page->output->toPlainText(), QStringLiteral("Seleccione un RFC."));
    page->txt_button->click();
    page->xlsx_button->click();
    auto boxes = prompts->find(QStringLiteral("warning"), QStringLiteral("DIOT"));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Seleccione un RFC."));
    EXPECT_EQ(boxes[1].text, QStringLiteral("Seleccione un RFC."));
    EXPECT_TRUE(window->tasks_running() == 0);
}

TEST_F(DiotPageTest, TheReportsCardGathersTheSameWayAndItsSecondButtonSavesTheSatTextFile) {
    add_invoice(QStringLiteral("1000"), QStringLiteral("2025-06-10T10:00:00"));
    auto* reports = qobject_cast<ReportsPage*>(window->page(PageId::Reportes));
    ASSERT_NE(reports, nullptr);
    // The period is set by hand here, so the result does not depend on the dates the reports page
    // opens with.
    reports->date_from->setDate(QDate(2025, 6, 1));
    reports->date_to->setDate(QDate(2025, 6, 30));
    const QString path = env.path(QStringLiteral("salida/card.txt"));
    prompts->files.push_back(path);
    reports->card_buttons.at(QStringLiteral("diot")).second->click();
    ASSERT_TRUE(wait_until([&] { return window->tasks_running() == 0; }));
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());
    // The empty fields keep their separators, which fixes the column where the base of 1000 lands.
    EXPECT_TRUE(read(path).startsWith("04|85|AAA010101AAA|||||||||1000|"));
    const QStringList log = reports->output->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Empty parts are skipped so that a trailing newline does not count as a line. The text before
    // the message is left unchecked.
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].endsWith(QStringLiteral("DIOT generado: ") + path));
}

}  // namespace
}  // namespace quillan::test
