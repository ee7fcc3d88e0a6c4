// Slots of the window (timers, actions) that meet an error or run again while their own box is open.
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

#include "core/clock.h"
#include "core/config.h"
#include "core/process_log.h"
#include "gui/toast.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

class SlotFaults : public ShellTest {
protected:
    std::unique_ptr<Main> open() {
        id_ = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
        auto w = make_main(id_);
        w->show();
        return w;
    }
    static void break_table(const char* table) {
        UnitOfWork uow;
        uow.exec(std::string("ALTER TABLE ") + table + " RENAME TO " + table + "_apartada");
        uow.commit();
    }
    static std::optional<ordered_json> last_error() {
        for (const ordered_json& event : recent(20)) {
            if (event["level"] == "ERROR") return event;
        }
        return std::nullopt;
    }
    std::int64_t id_ = 0;
};

TEST_F(SlotFaults, ADatabaseErrorInTheCycleTimerIsLoggedAndTheWindowGoesOn) {
    auto w = open();
    break_table("download_requests");
    QTimer::singleShot(0, &w->sat_cycle(), &SatCycle::auto_cycle);  // as the 180 s timer calls it
    ASSERT_TRUE(wait_until([] { return last_error().has_value(); }));
    const ordered_json event = *last_error();
    EXPECT_EQ(event["kind"], "UI");
    EXPECT_TRUE(json_qstring(event["message"]).startsWith(QStringLiteral("Revisión automática del SAT: ")))
        << event.dump();
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->sat_cycle().running());
    EXPECT_TRUE(w->toast_frame->isVisible());
    EXPECT_TRUE(w->toast_frame->message_label->text().startsWith(QStringLiteral("Revisión automática del SAT: ")));
    EXPECT_TRUE(prompts->shown.empty());  // automatic work: a notice, not a box every three minutes
}

TEST_F(SlotFaults, AFailingActionIsToldInABoxAndLogged) {
    auto w = open();
    break_table("cfdi");
    w->search_edit->setText(QStringLiteral("abc"));
    QTimer::singleShot(0, w.get(), &Main::global_search);
    ASSERT_TRUE(wait_until([&] { return !prompts->shown.empty() && w->tasks_running() == 0; }));
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(prompts->shown[0].title, QStringLiteral("Buscando"));
    EXPECT_TRUE(w->isVisible());

    // An action whose own work (not a task) fails.
    break_table("rfc_accounts");
    QTimer::singleShot(0, w.get(), &Main::edit_efirma_config);
    ASSERT_TRUE(wait_until([&] { return prompts->shown.size() == 2; }));
    EXPECT_EQ(prompts->shown[1].title, QStringLiteral("e.firma"));
    EXPECT_TRUE(prompts->shown[1].text.startsWith(QStringLiteral("No se pudo completar la operación.")));
    ASSERT_TRUE(last_error().has_value());
    EXPECT_TRUE(json_qstring((*last_error())["message"]).startsWith(QStringLiteral("e.firma: ")));
}

TEST_F(SlotFaults, TheDailyEfirmaWarningIsShownOnceEvenWhenTheHourlyCheckFiresInsideIt) {
    auto w = open();  // its certificate cannot be read: a warning is due today
    const QString today = Clock::today().toString(Qt::ISODate);
    int nested_checks = 0;
    QString stored_while_open;
    prompts->on_show = [&](const PromptRecord& record) {
        if (record.title != QStringLiteral("Aviso diario de e.firma")) return;
        stored_while_open =
            config::settings()->value(config::key_efirma_alert(QStringLiteral("AAA010101AAA"))).toString();
        if (nested_checks++ == 0) w->check_efirma_expiry();  // the hourly timer, inside the open box
    };
    w->check_efirma_expiry();
    EXPECT_EQ(prompts->find(QStringLiteral("choose"), QStringLiteral("Aviso diario de e.firma")).size(), 1u);
    EXPECT_EQ(stored_while_open, today);  // a crash with the box open does not warn again today
    w->check_efirma_expiry();
    EXPECT_EQ(prompts->find(QStringLiteral("choose"), QStringLiteral("Aviso diario de e.firma")).size(), 1u);
}

}  // namespace
}  // namespace quillan::test
