// A task's continuation that shows a box runs inside that box's event loop, which also delivers whatever
// was queued meanwhile, deferred deletes included. The prompt double here spins such a loop at every box,
// under Qt's own event dispatcher (the test processes start with QT_NO_GLIB=1); ASan catches any object the
// continuation still uses being freed under it.
#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include "core/clock.h"
#include "core/db.h"
#include "gui/pages/comprobantes_page.h"
#include "gui/pages/reports_page.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

class NestedLoop : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_EQ(qgetenv("QT_NO_GLIB"), QByteArray("1"));
        ASSERT_FALSE(QString::fromLatin1(QAbstractEventDispatcher::instance()->metaObject()->className())
                         .contains(QStringLiteral("Glib")));
        Clock::set_fixed(QDateTime(QDate(2025, 1, 31), QTime(10, 15), Qt::LocalTime).toUTC());
        rfc_id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Empresa Uno"));
        // Every box spins a modal-like loop long enough for the task's thread to end and its
        // notifications to arrive.
        prompts->on_show = [](const PromptRecord&) {
            QEventLoop loop;
            QTimer::singleShot(150, &loop, &QEventLoop::quit);
            loop.exec();
        };
    }
    void TearDown() override {
        window.reset();
        Clock::set_fixed(QDateTime());
        ShellTest::TearDown();
    }

    std::int64_t rfc_id = 0;
    std::unique_ptr<Main> window;
};

TEST_F(NestedLoop, TheReportsSaveDialogInsideTheContinuation) {
    window = make_main(rfc_id, {PageEntry{PageId::Reportes, build_reports, {}}});
    auto* page = qobject_cast<ReportsPage*>(window->page(PageId::Reportes));
    ASSERT_NE(page, nullptr);
    const QString path = env.path(QStringLiteral("salida/pagos.csv"));
    prompts->files.push_back(path);
    auto [xlsx_button, csv_button] = page->card_buttons.at(QStringLiteral("pagos"));
    csv_button->click();
    ASSERT_TRUE(wait_until([&] { return window->tasks_running() == 0; }));
    EXPECT_EQ(prompts->find(QStringLiteral("save_file")).size(), 1u);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(csv_button->isEnabled());  // the continuation's own state, read after the nested loop
}

TEST_F(NestedLoop, TheComprobantesExportErrorBoxInsideTheContinuation) {
    add_cfdi({{QStringLiteral("rfc_owner"), QStringLiteral("AAA010101AAA")},
              {QStringLiteral("uuid"), QStringLiteral("A1")},
              {QStringLiteral("fecha"), QStringLiteral("2025-01-10T10:00:00")}});
    window = make_main(rfc_id, {PageEntry{PageId::Comprobantes, build_cfdi, refresh_cfdi}});
    auto* page = qobject_cast<ComprobantesPage*>(window->page(PageId::Comprobantes));
    ASSERT_NE(page, nullptr);
    page->refresh_now();
    ASSERT_EQ(page->table->rowCount(), 1);
    {
        // The export's query now fails on the task's connection.
        UnitOfWork uow;
        uow.exec("ALTER TABLE cfdi RENAME TO cfdi_apartada");
        uow.commit();
    }
    page->export_button->click();
    ASSERT_TRUE(wait_until([&] { return window->tasks_running() == 0; }));
    const auto boxes = prompts->find(QStringLiteral("warning"), QStringLiteral("Exportar"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("cfdi"))) << boxes[0].text.toStdString();
    EXPECT_TRUE(page->export_button->isEnabled());
}

}  // namespace
}  // namespace quillan::test
