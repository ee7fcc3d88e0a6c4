/*
 * Drives the reports page inside a real main window with scripted prompts, and judges each run by
 * the prompts recorded, the lines in the page's log and the files left on disk. The fixture
 * freezes the clock, stores one account and opens a window holding just this page. A test that
 * wants a file saved queues its path before pressing a card button, because the click starts the
 * work that takes the path from the queue. Pressing waits until the window has no task left, so
 * the checks that follow see the final state. The frozen time is what makes the default dates and
 * the log stamps exact.
 */
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>

#include "core/clock.h"
#include "core/config.h"
#include "gui/pages/reports_page.h"
#include "gui/toast.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

// Decodes each literal as UTF-8 and keeps order and repeats, so comparing against the result
// checks the order of the items too.
QStringList strings_of(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* s : items) out << QString::fromUtf8(s);
    return out;
}

// Owns the window and only borrows the page: page points into the window and must not be used once
// window has been reset.
class ReportsPageTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // 31 Jan 2025, 10:15:00 local time.
        Clock::set_fixed(QDateTime(QDate(2025, 1, 31), QTime(10, 15), Qt::LocalTime).toUTC());
        // The account must be stored before the window is built, because make_main takes its id.
        // The clock is already frozen here too, which the default date filters depend on.
        rfc_id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Empresa Uno"));
        PageEntry page_entry{PageId::Reportes, build_reports, {}};
        window = make_main(rfc_id, {page_entry});
        page = qobject_cast<ReportsPage*>(window->page(PageId::Reportes));
        // A fatal failure in SetUp skips the test body, so no test runs with a null page; TearDown
        // still runs.
        ASSERT_NE(page, nullptr);
    }
    void TearDown() override {
        // The window goes first, while the fixed clock and the base fixture it was built on are
        // still in place.
        window.reset();
        // The clock setting is static and outlives the fixture, so it is replaced here to keep 31
        // January from leaking into later tests of the same process.
        Clock::set_fixed(QDateTime());
        ShellTest::TearDown();
    }

    // Presses a card button and waits until the report task and its save step are over.
    void press(const QString& key, bool excel) {
        // The binding copies a pair of pointers, so both names still refer to the page's own
        // buttons. The first is the Excel one, the second the CSV one.
        auto [xlsx_button, second] = page->card_buttons.at(key);
        (excel ? xlsx_button : second)->click();
        // A timeout here ends only press(), not the test that called it: the failure is recorded
        // and the caller's next checks still run.
        ASSERT_TRUE(wait_until([&] { return window->tasks_running() == 0; }));
    }
    // Skipping empty parts makes an untouched log an empty list; a plain split would give one
    // empty string and isEmpty() would be false.
    QStringList log_lines() const { return page->output->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    QString out_path(const QString& name) const { return env.path(QStringLiteral("salida/") + name); }

    std::int64_t rfc_id = 0;
    std::unique_ptr<Main> window;
    ReportsPage* page = nullptr;
};

TEST_F(ReportsPageTest, LayoutFiltersCardsAndLog) {
    // Asks whether the combo would show whenever the page does, so the answer doesn't depend on
    // the window being on screen.
    EXPECT_FALSE(page->rfc_combo->isVisibleTo(page));
    EXPECT_EQ(page->rfc_combo->currentData().toLongLong(), rfc_id);
    // The default range starts 31 days before the frozen 31 January 2025 and ends on that day.
    EXPECT_EQ(page->date_from->date(), QDate(2024, 12, 31));
    EXPECT_EQ(page->date_to->date(), QDate(2025, 1, 31));
    EXPECT_TRUE(page->date_from->calendarPopup());
    QStringList include;
    for (int i = 0; i < page->include_combo->count(); ++i) include << page->include_combo->itemText(i);
    EXPECT_EQ(include, strings_of({"Emitidos y recibidos", "RECIBIDOS", "EMITIDOS"}));
    ASSERT_NE(page->findChild<QGroupBox*>(), nullptr);
    EXPECT_EQ(page->findChild<QGroupBox*>()->title(), QStringLiteral("Filtros generales"));
    EXPECT_EQ(page->tabs->tabText(0), QStringLiteral("Reportes listos"));
    EXPECT_EQ(page->tabs->tabText(1), QStringLiteral("Reporte personalizado"));
    EXPECT_EQ(page->output->maximumHeight(), 100);
    EXPECT_TRUE(page->output->isReadOnly());

    auto* grid = qobject_cast<QGridLayout*>(page->ready_tab->layout());
    ASSERT_NE(grid, nullptr);
    const auto& cards = reports::REPORT_CARDS();
    ASSERT_EQ(cards.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        // Cards fill the grid row by row, three to a row, in catalogue order: card 7 sits at row 7
        // / 3 = 2, column 7 % 3 = 1.
        QWidget* card = grid->itemAtPosition(i / 3, i % 3)->widget();
        QStringList labels;
        for (auto* label : card->findChildren<QLabel*>()) labels << label->text();
        EXPECT_TRUE(labels.contains(cards[static_cast<size_t>(i)].title)) << i;
        auto [excel, second] = page->card_buttons.at(cards[static_cast<size_t>(i)].key);
        EXPECT_EQ(excel->text(), QStringLiteral("Excel"));
        EXPECT_TRUE(excel->property("primary").toBool());
        EXPECT_EQ(second->text(), QStringLiteral("CSV"));
    }
    EXPECT_EQ(cards.front().key, QStringLiteral("xmlsat_general"));
    EXPECT_EQ(cards.back().key, QStringLiteral("diot"));
}

TEST_F(ReportsPageTest, RefusedFiltersShowTheReportesBoxAndGenerateNothing) {
    // This account is really stored, so the second case is refused although its id exists.
    const auto other = add_account(QStringLiteral("BBB010101BBB"), QStringLiteral("Otra"));
    struct Case {
        std::function<void()> arrange;
        QString text;
    };
    // The cases share one page and nothing is undone between them. The inverted dates of the first
    // case are still set in the other two, so their RFC messages also show that the account is
    // checked before the dates.
    const Case cases[] = {
        {[&] { page->date_to->setDate(page->date_from->date().addDays(-1)); },
         QStringLiteral("La fecha final no puede ser anterior a la inicial.")},
        {[&] { page->rfc_combo->setItemData(0, QVariant::fromValue(other)); },
         QStringLiteral("No tiene permiso para este RFC.")},
        {[&] { page->rfc_combo->clear(); }, QStringLiteral("Seleccione un RFC.")},
    };
    for (const Case& c : cases) {
        prompts->shown.clear();
        c.arrange();
        // With a path queued, a save dialog opened by mistake would be answered and would leave
        // no.csv behind, which gives the file check at the end its meaning.
        prompts->files.push_back(out_path(QStringLiteral("no.csv")));
        press(QStringLiteral("pagos"), false);
        auto warnings = prompts->find(QStringLiteral("warning"), QStringLiteral("Reportes"));
        ASSERT_EQ(warnings.size(), 1u) << c.text.toStdString();
        EXPECT_EQ(warnings[0].text, c.text);
        EXPECT_TRUE(prompts->find(QStringLiteral("save_file")).empty());
        // The refused run never took the queued path, so it is dropped before the next case queues
        // its own.
        prompts->files.clear();
    }
    EXPECT_TRUE(log_lines().isEmpty());
    EXPECT_FALSE(QFile::exists(out_path(QStringLiteral("no.csv"))));
}

TEST_F(ReportsPageTest, EmptyPaymentsCsvIsSavedAndLogged) {
    const QString path = out_path(QStringLiteral("pagos.csv"));
    prompts->files.push_back(path);
    press(QStringLiteral("pagos"), false);
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());
    ASSERT_EQ(prompts->find(QStringLiteral("save_file"), QStringLiteral("Guardar archivo")).size(), 1u);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // With no payments stored the file still holds the UTF-8 byte order mark, the header and one
    // CRLF. The U of UUID also ends the \xBF escape; a hexadecimal digit in that place would be
    // read as part of it.
    EXPECT_EQ(file.readAll(), QByteArray("\xEF\xBB\xBFUUID Pago,Fecha CFDI,Fecha Pago,RFC Emisor,RFC Receptor,"
                                         "Forma Pago,Moneda,Monto,UUID Relacionado,Parcialidad,Saldo Anterior,"
                                         "Pagado,Saldo Insoluto\r\n"));
    EXPECT_EQ(log_lines(), QStringList{QStringLiteral("[10:15:00] PAGOS generado: ") + path});
    EXPECT_TRUE(QDir(config::export_dir()).exists());
    // The toast gives just the file name, while the log line above carries the full path.
    EXPECT_EQ(window->toast_frame->message_label->text(), QStringLiteral("Reporte pagos: pagos.csv guardado."));
    EXPECT_EQ(window->toast_frame->action_button->text(), QStringLiteral("Abrir"));
}

TEST_F(ReportsPageTest, CancellingTheSaveDialogLogsNothing) {
    press(QStringLiteral("conceptos"), true);  // no file queued: the dialog is cancelled
    EXPECT_EQ(prompts->find(QStringLiteral("save_file")).size(), 1u);
    // Cancelling counts as a choice and not as an error, so neither a box nor a log line follows.
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());
    EXPECT_TRUE(log_lines().isEmpty());
}

TEST_F(ReportsPageTest, EmittedFilterComparesTheRfcIgnoringCase) {
    add_cfdi({{QStringLiteral("rfc_owner"), QStringLiteral("AAA010101AAA")},
              {QStringLiteral("uuid"), QStringLiteral("EMI-LOWER")},
              {QStringLiteral("fecha"), QStringLiteral("2025-01-10T10:00:00")},
              {QStringLiteral("rfc_emisor"), QStringLiteral("aaa010101aaa")},
              {QStringLiteral("rfc_receptor"), QStringLiteral("XAXX010101000")}});
    add_cfdi({{QStringLiteral("rfc_owner"), QStringLiteral("AAA010101AAA")},
              {QStringLiteral("uuid"), QStringLiteral("RECIBIDO")},
              {QStringLiteral("fecha"), QStringLiteral("2025-01-11T10:00:00")},
              {QStringLiteral("rfc_emisor"), QStringLiteral("PRO010101AAA")},
              {QStringLiteral("rfc_receptor"), QStringLiteral("AAA010101AAA")}});
    // Both documents belong to the account and fall inside the default dates, so the direction
    // filter alone decides which one stays.
    page->include_combo->setCurrentText(QStringLiteral("EMITIDOS"));
    const QString path = out_path(QStringLiteral("emitidos.xlsx"));
    prompts->files.push_back(path);
    press(QStringLiteral("xmlsat_general"), true);
    ASSERT_TRUE(QFile::exists(path));
    // The workbook is only checked for existence; its content is judged by asking the page for its
    // rows again under the same filters.
    auto [account, rows] = page->_report_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].uuid, QStringLiteral("EMI-LOWER"));
    EXPECT_EQ(log_lines().size(), 1);
    EXPECT_TRUE(log_lines()[0].startsWith(QStringLiteral("[10:15:00] XMLSAT_GENERAL generado: ")));
}

TEST_F(ReportsPageTest, WriteErrorEndsInTheReportesBox) {
    // The chosen folder is a file: nothing can be written below it.
    env.write(QStringLiteral("ocupado"), "x");
    prompts->files.push_back(env.path(QStringLiteral("ocupado/notas.xlsx")));
    press(QStringLiteral("notas"), true);
    auto warnings = prompts->find(QStringLiteral("warning"), QStringLiteral("Reportes"));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].text.startsWith(QStringLiteral("FileError: "))) << warnings[0].text.toStdString();
    // A report is logged once its file is saved, so a failed write leaves the log empty.
    EXPECT_TRUE(log_lines().isEmpty());
}

}  // namespace
}  // namespace quillan::test
