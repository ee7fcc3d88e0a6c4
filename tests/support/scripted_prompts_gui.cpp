/*
 * Stands in for real dialogs: each override records what would be shown, runs the on_show hook,
 * and only then takes its answer from the front of a queue, falling back to the default or to a
 * cancel. Because of that order, a hook can still queue the answer to the very prompt it is
 * looking at. The two free functions drive the event loop for tests that wait for a condition or
 * have to act inside a modal dialog.
 */
#include "support/scripted_prompts_gui.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <memory>

namespace quillan::test {

ScriptedPrompts& ScriptedPrompts::install() {
    auto prompts = std::make_unique<ScriptedPrompts>();
    // Moving the pointer leaves the object where it is, so this reference stays good after
    // ownership passes to Prompts.
    ScriptedPrompts& ref = *prompts;
    Prompts::install(std::move(prompts));
    return ref;
}

std::vector<PromptRecord> ScriptedPrompts::find(const QString& kind, const QString& title) const {
    std::vector<PromptRecord> out;
    for (const PromptRecord& r : shown) {
        if ((kind.isEmpty() || r.kind == kind) && (title.isEmpty() || r.title == title)) out.push_back(r);
    }
    return out;
}

void ScriptedPrompts::record(const QString& kind, const QString& title, const QString& text) {
    shown.push_back({kind, title, text});
    if (on_show) on_show(shown.back());
}

// One queue feeds open_file, save_file and existing_directory, so paths must be queued in the
// order the dialogs will open. The empty result stands for a cancelled dialog.
QString ScriptedPrompts::next_file() {
    if (files.empty()) return {};
    QString f = files.front();
    files.pop_front();
    return f;
}

void ScriptedPrompts::information(QWidget*, const QString& t, const QString& x) {
    record(QStringLiteral("information"), t, x);
}
void ScriptedPrompts::warning(QWidget*, const QString& t, const QString& x) { record(QStringLiteral("warning"), t, x); }
void ScriptedPrompts::critical(QWidget*, const QString& t, const QString& x) {
    record(QStringLiteral("critical"), t, x);
}

QMessageBox::StandardButton ScriptedPrompts::question(QWidget*, const QString& t, const QString& x,
                                                      QMessageBox::StandardButtons,
                                                      QMessageBox::StandardButton default_button) {
    record(QStringLiteral("question"), t, x);
    if (questions.empty()) return default_button;
    auto b = questions.front();
    questions.pop_front();
    return b;
}

// The label is recorded as the prompt's text. A queued nullopt scripts a cancel with further
// answers still waiting behind it.
std::optional<QString> ScriptedPrompts::get_text(QWidget*, const QString& t, const QString& l, const QString&, bool) {
    record(QStringLiteral("get_text"), t, l);
    if (texts.empty()) return std::nullopt;
    auto v = texts.front();
    texts.pop_front();
    return v;
}

// Draws from the same queue as get_text, and the answer is not checked against the items offered.
std::optional<QString> ScriptedPrompts::get_item(QWidget*, const QString& t, const QString& l, const QStringList&,
                                                 int) {
    record(QStringLiteral("get_item"), t, l);
    if (texts.empty()) return std::nullopt;
    auto v = texts.front();
    texts.pop_front();
    return v;
}

QString ScriptedPrompts::open_file(QWidget*, const QString& t, const QString&, const QString&) {
    record(QStringLiteral("open_file"), t, {});
    return next_file();
}

QStringList ScriptedPrompts::open_files(QWidget*, const QString& t, const QString&, const QString&) {
    record(QStringLiteral("open_files"), t, {});
    if (file_lists.empty()) return {};
    auto v = file_lists.front();
    file_lists.pop_front();
    return v;
}

QString ScriptedPrompts::save_file(QWidget*, const QString& t, const QString&, const QString&) {
    record(QStringLiteral("save_file"), t, {});
    return next_file();
}

QString ScriptedPrompts::existing_directory(QWidget*, const QString& t, const QString&) {
    record(QStringLiteral("existing_directory"), t, {});
    return next_file();
}

Choice ScriptedPrompts::choose(QWidget*, const ChoiceBox& box) {
    // Kept before record() runs, so on_show can already find the whole box at the back of boxes.
    boxes.push_back(box);
    record(QStringLiteral("choose"), box.title, box.text);
    if (choices.empty()) return {};
    Choice c = choices.front();
    choices.pop_front();
    return c;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        // Asks once more at the deadline, since the last round of events may have made the
        // condition true.
        if (timer.elapsed() > timeout_ms) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents may leave deleteLater() objects pending, so they are delivered explicitly;
        // otherwise a condition that waits for an object to disappear might not come true.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return true;
}

void on_next_modal(std::function<void(QWidget*)> fn) {
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, fn = std::move(fn)] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stopped before fn runs, because fn may spin the event loop or open another dialog,
            // and a further tick would call it a second time. Until a modal appears the timer
            // keeps polling every 10 ms, with no time limit.
            poll->stop();
            poll->deleteLater();
            fn(modal);
        }
    });
    poll->start();
}

}  // namespace quillan::test
