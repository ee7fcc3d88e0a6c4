/*
 * Closes real main windows and checks whether each one stays visible, hides or shuts down. The
 * outcome depends on three things: whether there is a tray, the "close/behavior" setting, and the
 * answer that the scripted prompts give when the window asks. Answers and settings must therefore
 * be in place before close() is called. One test also quits with a worker still running, to check
 * that its thread is asked to stop and ends.
 */
#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <atomic>

#include "core/config.h"
#include "gui/worker_thread.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

// A dedicated worker that works until its thread is asked to stop.
class StopWatcher : public QObject {
public:
    // Keeps a reference, so the flag must outlive the thread. It is atomic because the worker
    // writes it while the test's thread reads it.
    explicit StopWatcher(std::atomic<bool>& asked) : asked_(asked) {}
    // Blocks its thread and ends only on an interruption request, checked about every millisecond.
    // The flag is thus set only if the shutdown really asked the thread to stop.
    void run() {
        while (!QThread::currentThread()->isInterruptionRequested()) QThread::msleep(1);
        asked_ = true;
    }

private:
    std::atomic<bool>& asked_;
};

class Closing : public ShellTest {
protected:
    // Adds the account on the first call only, 0 meaning none yet, so tests that open several
    // windows in a loop reuse it.
    std::unique_ptr<Main> open(bool tray) {
        if (id_ == 0) id_ = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
        auto w = make_main(id_, tray);
        w->show();
        return w;
    }
    static QString stored_behavior() { return config::settings()->value(QStringLiteral("close/behavior")).toString(); }
    bool shut_down(const Main& w) const { return w.is_shut_down(); }
    std::int64_t id_ = 0;
};

TEST_F(Closing, TheQuestionAndWhatEachAnswerDoes) {
    struct Case {
        Choice answer;
        bool visible_after;
        bool shut_down;
        const char* stored;
    };
    // Each answer is a button and whether to remember it. Button 0 hides, 1 quits, and 2 or -1
    // leaves the window open. Only a remembered 0 or 1 is stored: {2, true} keeps the setting
    // empty, so cancelling is never remembered.
    const Case cases[] = {
        {{0, false}, false, false, ""},   {{0, true}, false, false, "tray"}, {{1, false}, false, true, ""},
        {{1, true}, false, true, "quit"}, {{2, true}, true, false, ""},      {{-1, true}, true, false, ""},
    };
    for (const Case& c : cases) {
        // Without this, the "tray" stored by the second case would keep the third from asking.
        config::settings()->remove(QStringLiteral("close/behavior"));
        auto w = open(true);
        prompts->shown.clear();
        prompts->choices = {c.answer};
        w->close();
        // An ASSERT, because the lines below index the first prompt.
        ASSERT_EQ(prompts->shown.size(), 1u) << c.answer.button;
        EXPECT_EQ(prompts->shown[0].kind, QStringLiteral("choose"));
        EXPECT_EQ(prompts->shown[0].title, QStringLiteral("Cerrar CFDI Quillan PRO"));
        EXPECT_EQ(prompts->shown[0].text,
                  QStringLiteral("¿Desea que el programa siga descargando del SAT en segundo plano?"));
        EXPECT_EQ(w->isVisible(), c.visible_after) << c.answer.button;
        EXPECT_EQ(shut_down(*w), c.shut_down) << c.answer.button;
        EXPECT_EQ(stored_behavior(), QString::fromUtf8(c.stored)) << c.answer.button;
    }
}

TEST_F(Closing, RememberedMinimiseNeverAsksAgainAndTheBalloonComesOnce) {
    auto w = open(true);
    QSignalSpy balloons(w.get(), &Main::tray_message_shown);
    // Only one answer is scripted, for the first close; the second must rely on the stored choice.
    prompts->choices = {{0, true}};
    w->close();
    EXPECT_FALSE(w->isVisible());
    // The window has to be visible again for the second close to show that it hides without a
    // question.
    w->restore_from_tray();
    EXPECT_TRUE(w->isVisible());
    w->close();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(prompts->find(QStringLiteral("choose")).size(), 1u);
    // Two hides, one balloon: the notice is not repeated.
    ASSERT_EQ(balloons.count(), 1);
    EXPECT_EQ(balloons[0][0].toString(), QStringLiteral("CFDI Quillan PRO"));
    EXPECT_EQ(balloons[0][1].toString(),
              QStringLiteral("La aplicación sigue ejecutándose en segundo plano. El monitor SAT y los procesos "
                             "automáticos permanecen activos."));
    EXPECT_FALSE(shut_down(*w));
}

TEST_F(Closing, QuitFromTheTrayEndsEvenWhenTheChoiceIsTray) {
    config::settings()->setValue(QStringLiteral("close/behavior"), QStringLiteral("tray"));
    auto w = open(true);
    // A dedicated worker that runs until it is asked to stop.
    std::atomic<bool> asked{false};
    auto* worker = new StopWatcher(asked);
    QPointer<QThread> thread = w->workers().start(worker, &StopWatcher::run, QStringLiteral("prueba"));
    // Goes past the stored "tray" choice and asks nothing, where close() would only hide the
    // window.
    w->quit_completely();
    EXPECT_TRUE(prompts->shown.empty());
    EXPECT_TRUE(shut_down(*w));
    // The worker notices the request on its own thread, possibly after quit_completely has
    // returned, so the flag is waited for.
    ASSERT_TRUE(wait_until([&] { return asked.load(); }));
    // Destroys the window while the flag still exists, then counts the threads left over.
    w.reset();
    EXPECT_EQ(unfinished_worker_threads(), 0);
}

TEST_F(Closing, RememberedQuitAndNoTrayEndWithoutAsking) {
    for (bool tray : {true, false}) {
        // The two rounds end for different reasons: with a tray the remembered "quit" decides;
        // without one, closing shuts the window down and there is no question to ask.
        config::settings()->setValue(QStringLiteral("close/behavior"), tray ? QStringLiteral("quit") : QString());
        auto w = open(tray);
        w->close();
        EXPECT_TRUE(prompts->shown.empty()) << tray;
        EXPECT_TRUE(shut_down(*w)) << tray;
    }
}

}  // namespace
}  // namespace quillan::test
