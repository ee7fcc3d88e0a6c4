/*
 * Checks how run_task carries a background job through to its end: the buttons and status bar
 * while it runs, then the value or error text passed to the callbacks, or a prompt when no
 * on_error is given. A job works on its own thread with its own UnitOfWork, so each test starts it
 * and then lets wait_until bring in the completion. A zero tasks_running() is the shared signal
 * that a job and its callback are over, and results are checked only after it.
 */
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <atomic>

#include "core/errors.h"
#include "gui/task_runner.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

class RunTask : public ShellTest {
protected:
    std::unique_ptr<Main> open() {
        const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
        return make_main(id);
    }
    static bool idle(Main& w) { return w.tasks_running() == 0; }
};

TEST_F(RunTask, ButtonsAreDisabledWhileRunningAndEnabledAfterSuccessAndFailure) {
    auto w = open();
    QPushButton button(QStringLiteral("Importar"));
    for (bool fail : {false, true}) {
        // Keeps the job running until the checks on the disabled button and the status text are
        // done. It is atomic because the job's thread reads it while this one writes it.
        std::atomic<bool> release{false};
        // Empty optionals tell a callback that never ran from one that ran with an empty value, so
        // the checks can show that just one of the two was called.
        std::optional<QVariant> done;
        std::optional<QString> error;
        TaskOptions options;
        options.buttons = {&button};
        options.on_done = [&](const QVariant& r) { done = r; };
        options.on_error = [&](const QString& m) { error = m; };
        w->run_task(
            QStringLiteral("Importando ZIP"),
            [&release, fail](UnitOfWork&) -> QVariant {
                while (!release) QThread::msleep(1);
                if (fail) throw ZipError(QStringLiteral("ZIP dañado"));
                return 42;
            },
            options);
        EXPECT_FALSE(button.isEnabled());
        EXPECT_EQ(w->statusBar()->currentMessage(), QStringLiteral("Importando ZIP…"));
        release = true;
        ASSERT_TRUE(wait_until([&] { return idle(*w); }));
        EXPECT_TRUE(button.isEnabled()) << fail;
        EXPECT_TRUE(w->statusBar()->currentMessage().isEmpty());
        if (fail) {
            EXPECT_EQ(error, QStringLiteral("ZipError: ZIP dañado"));
            EXPECT_FALSE(done);
        } else {
            EXPECT_EQ(done->toInt(), 42);
            EXPECT_FALSE(error);
        }
    }
}

TEST_F(RunTask, ErrorTextsArePlainForUserErrorsAndTypedOtherwise) {
    auto w = open();
    struct Case {
        std::function<void()> raise;
        QString expected;
    };
    // Each case pairs an exception with the exact text on_error must receive. ValidationError and
    // RequestBusy pass their message alone, while the others get a type name in front;
    // std::runtime_error is reported as RuntimeError.
    const Case cases[] = {
        {[] { throw ValidationError(QStringLiteral("La fecha final no puede ser anterior a la inicial.")); },
         QStringLiteral("La fecha final no puede ser anterior a la inicial.")},
        {[] { throw RequestBusy(QStringLiteral("La solicitud ya se está verificando.")); },
         QStringLiteral("La solicitud ya se está verificando.")},
        {[] { throw ConnectTimeout(QStringLiteral("sin respuesta")); },
         QStringLiteral("ConnectTimeout: sin respuesta")},
        {[] { throw std::runtime_error("falla"); }, QStringLiteral("RuntimeError: falla")},
    };
    for (const Case& c : cases) {
        std::optional<QString> error;
        TaskOptions options;
        options.on_error = [&](const QString& m) { error = m; };
        w->run_task(
            QStringLiteral("Tarea"),
            [raise = c.raise](UnitOfWork&) -> QVariant {
                raise();
                // Not reached, since each case throws; it only satisfies the QVariant return type.
                return {};
            },
            options);
        ASSERT_TRUE(wait_until([&] { return idle(*w); }));
        EXPECT_EQ(error, c.expected);
    }
    // An on_error handler takes the place of the prompt, so none of the four failures may open
    // one.
    EXPECT_TRUE(prompts->shown.empty());
}

TEST_F(RunTask, WithoutOnErrorOnlyTasksMarkedAsSatWorkShowTheExplainedMessage) {
    auto w = open();
    // The stub puts both arguments in fixed places, so the final text shows what was passed:
    // status ERROR_LOCAL and message "ReadTimeout: 90 s" become "[ERROR_LOCAL] Sin conexión con el
    // SAT (ReadTimeout: 90 s)".
    set_sat_error_explainer([](const QString& message, const QString& status) {
        return QStringLiteral("[%1] Sin conexión con el SAT (%2)").arg(status, message);
    });
    // The title decides nothing: a SAT-looking title without the option gets the raw text.
    const std::pair<QString, bool> cases[] = {{QStringLiteral("Verificando solicitud"), true},
                                              {QStringLiteral("Importando ZIP del SAT"), false}};
    for (const auto& [title, sat] : cases) {
        TaskOptions options;
        options.sat_errors = sat;
        w->run_task(
            title, [](UnitOfWork&) -> QVariant { throw ReadTimeout(QStringLiteral("90 s")); }, options);
        ASSERT_TRUE(wait_until([&] { return idle(*w); }));
    }
    // The explainer is not tied to this window. It is cleared ahead of the next ASSERT, which
    // returns early on failure and would leave it set for later tests.
    set_sat_error_explainer({});
    ASSERT_EQ(prompts->shown.size(), 2u);
    EXPECT_EQ(prompts->shown[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(prompts->shown[0].title, QStringLiteral("Verificando solicitud"));
    EXPECT_EQ(prompts->shown[0].text, QStringLiteral("[ERROR_LOCAL] Sin conexión con el SAT (ReadTimeout: 90 s)"));
    EXPECT_EQ(prompts->shown[1].title, QStringLiteral("Importando ZIP del SAT"));
    EXPECT_EQ(prompts->shown[1].text, QStringLiteral("ReadTimeout: 90 s"));
}

TEST_F(RunTask, TwoTasksBothCompleteAndLeaveTheList) {
    auto w = open();
    int done = 0;
    TaskOptions options;
    options.on_done = [&](const QVariant&) { ++done; };
    w->run_task(
        QStringLiteral("Uno"), [](UnitOfWork&) -> QVariant { return 1; }, options);
    w->run_task(
        QStringLiteral("Dos"), [](UnitOfWork&) -> QVariant { return 2; }, options);
    // Read before events are processed again, so both tasks still count even if their jobs have
    // already returned.
    EXPECT_EQ(static_cast<std::size_t>(w->tasks_running()), 2u);
    ASSERT_TRUE(wait_until([&] { return idle(*w); }));
    EXPECT_EQ(done, 2);
}

TEST_F(RunTask, TheVisiblePageShowsWhatTheTaskWroteEvenIfTheContinuationFails) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    // Starts at -1 so that a refresh that never ran cannot pass for a count of 0.
    std::int64_t seen = -1;
    auto pages = stand_in_pages({QStringLiteral("Inicio")});
    Shell* shell = nullptr;
    pages[0].build = [&shell](Shell& s) -> QWidget* {
        shell = &s;
        return new QWidget;
    };
    pages[0].refresh = [&](QWidget&) {
        seen = shell->window_db().scalar_int("SELECT COUNT(*) FROM audit_log").value_or(-1);
    };
    auto w = make_main(id, std::move(pages));
    // Opening the window has already refreshed the visible page once, with the table still empty.
    EXPECT_EQ(seen, 0);
    QPushButton button;
    TaskOptions options;
    options.buttons = {&button};
    // Throws after the job has committed. The page refresh, the button and the status bar must not
    // depend on the continuation succeeding.
    options.on_done = [](const QVariant&) { throw FileError(QStringLiteral("la continuación falló")); };
    w->run_task(
        QStringLiteral("Escribiendo"),
        [](UnitOfWork& uow) -> QVariant {
            uow.exec("INSERT INTO audit_log (user_id, action, detail, created_at) VALUES (NULL, 'prueba', '', '')");
            uow.commit();
            return {};
        },
        options);
    ASSERT_TRUE(wait_until([&] { return idle(*w); }));
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(button.isEnabled());
    EXPECT_TRUE(w->statusBar()->currentMessage().isEmpty());
}

TEST_F(RunTask, UncommittedWorkIsRolledBackAfterAFailure) {
    auto w = open();
    w->run_task(QStringLiteral("Tarea"), [](UnitOfWork& uow) -> QVariant {
        uow.exec("INSERT INTO audit_log (user_id, action, detail, created_at) VALUES (NULL, 'a', '', '')");
        // Leaves the job before any commit, so the row inserted just above must not be visible
        // through the window's connection afterwards.
        throw IntegrityError(QStringLiteral("duplicado"));
    });
    ASSERT_TRUE(wait_until([&] { return idle(*w); }));
    EXPECT_EQ(w->window_db().scalar_int("SELECT COUNT(*) FROM audit_log"), 0);
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].text, QStringLiteral("IntegrityError: duplicado"));
}

}  // namespace
}  // namespace quillan::test
