/*
 * Puts every question, notice and file choice of the program behind one replaceable object, so
 * that the same calling code can run with real dialogs or with none. One implementation opens Qt's
 * modal dialogs; the other writes each call to a log and answers at once without a window. Callers
 * reach the current one through Prompts::instance, which creates it on first use and picks the
 * logging kind when QUILLAN_PROMPTS_LOG holds a path. Prompts::install swaps in another and hands
 * back the one before it, so that it can be restored.
 */
#include "gui/prompts.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <mutex>

namespace quillan {

namespace {

// Every text of a box is plain text: boxes show error texts and answers of outside services, whose markup
// must never be rendered (Qt would take anything that looks like HTML as rich text).
QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // NoButton means the caller has no preference, and Qt then picks the default itself.
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    const int answer = box.exec();
    // The box can end without a clicked button, and then the result of exec is the only answer
    // there is.
    return box.clickedButton() ? box.standardButton(box.clickedButton())
                               : static_cast<QMessageBox::StandardButton>(answer);
}

// Does not override choose, so boxes with custom buttons are shown by the base class version
// further down.
class QtPrompts final : public Prompts {
public:
    void information(QWidget* p, const QString& t, const QString& x) override {
        show_box(p, QMessageBox::Information, t, x, QMessageBox::Ok, QMessageBox::NoButton);
    }
    void warning(QWidget* p, const QString& t, const QString& x) override {
        show_box(p, QMessageBox::Warning, t, x, QMessageBox::Ok, QMessageBox::NoButton);
    }
    void critical(QWidget* p, const QString& t, const QString& x) override {
        show_box(p, QMessageBox::Critical, t, x, QMessageBox::Ok, QMessageBox::NoButton);
    }
    QMessageBox::StandardButton question(QWidget* p, const QString& t, const QString& x, QMessageBox::StandardButtons b,
                                         QMessageBox::StandardButton d) override {
        return show_box(p, QMessageBox::Question, t, x, b, d);
    }
    std::optional<QString> get_text(QWidget* p, const QString& t, const QString& l, const QString& init,
                                    bool password) override {
        bool ok = false;
        QString v = QInputDialog::getText(p, t, l, password ? QLineEdit::Password : QLineEdit::Normal, init, &ok);
        // An absent value means the user cancelled, while an empty string means OK was pressed on
        // an empty field; callers can tell the two apart.
        return ok ? std::optional<QString>(v) : std::nullopt;
    }
    std::optional<QString> get_item(QWidget* p, const QString& t, const QString& l, const QStringList& items,
                                    int current) override {
        bool ok = false;
        // The false makes the list non-editable, so an accepted answer is one of the given items.
        QString v = QInputDialog::getItem(p, t, l, items, current, false, &ok);
        return ok ? std::optional<QString>(v) : std::nullopt;
    }
    QString open_file(QWidget* p, const QString& t, const QString& d, const QString& f) override {
        // The file dialogs return an empty string or list when cancelled, which is also what the
        // logging version returns.
        return QFileDialog::getOpenFileName(p, t, d, f);
    }
    QStringList open_files(QWidget* p, const QString& t, const QString& d, const QString& f) override {
        return QFileDialog::getOpenFileNames(p, t, d, f);
    }
    QString save_file(QWidget* p, const QString& t, const QString& path, const QString& f) override {
        return QFileDialog::getSaveFileName(p, t, path, f);
    }
    QString existing_directory(QWidget* p, const QString& t, const QString& d) override {
        return QFileDialog::getExistingDirectory(p, t, d);
    }
};

// Answers as a user who dismisses everything: no text, no item, no file. Only question differs,
// returning the caller's default button, so that default decides which way the code goes when no
// one is there to answer.
class LoggingPrompts final : public Prompts {
public:
    // Has to be overridden, since the inherited version would open a real box and wait for a
    // click.
    Choice choose(QWidget*, const ChoiceBox& box) override {
        record("choose", box.title, box.text);
        return {};
    }

public:
    explicit LoggingPrompts(QString path) : path_(std::move(path)) {}
    void information(QWidget*, const QString& t, const QString& x) override { record("information", t, x); }
    void warning(QWidget*, const QString& t, const QString& x) override { record("warning", t, x); }
    void critical(QWidget*, const QString& t, const QString& x) override { record("critical", t, x); }
    QMessageBox::StandardButton question(QWidget*, const QString& t, const QString& x, QMessageBox::StandardButtons,
                                         QMessageBox::StandardButton d) override {
        record("question", t, x);
        return d;
    }
    std::optional<QString> get_text(QWidget*, const QString& t, const QString& l, const QString&, bool) override {
        // Only the title and the label are logged; the initial text of the field is left out.
        record("get_text", t, l);
        return std::nullopt;
    }
    std::optional<QString> get_item(QWidget*, const QString& t, const QString& l, const QStringList&, int) override {
        record("get_item", t, l);
        return std::nullopt;
    }
    QString open_file(QWidget*, const QString& t, const QString&, const QString&) override {
        record("open_file", t, {});
        return {};
    }
    QStringList open_files(QWidget*, const QString& t, const QString&, const QString&) override {
        record("open_files", t, {});
        return {};
    }
    QString save_file(QWidget*, const QString& t, const QString&, const QString&) override {
        record("save_file", t, {});
        return {};
    }
    QString existing_directory(QWidget*, const QString& t, const QString&) override {
        record("existing_directory", t, {});
        return {};
    }

private:
    // Appends one line per call as kind, title and text split by bars; a line break in the text
    // becomes a backslash and an n, so "a" and "b" on two lines under the title SAT give
    // warning|SAT|a\nb. The file is opened and closed on each call, so earlier lines are already
    // written if the process ends abruptly. The lock keeps lines of different threads from mixing,
    // and a file that cannot be opened drops the line silently.
    void record(const char* kind, const QString& title, const QString& text) {
        std::lock_guard lock(mutex_);
        QFile f(path_);
        if (f.open(QIODevice::Append)) {
            QString line = QString::fromLatin1(kind) + QLatin1Char('|') + title + QLatin1Char('|') +
                           QString(text).replace(QLatin1Char('\n'), QStringLiteral("\\n")) + QLatin1Char('\n');
            f.write(line.toUtf8());
        }
    }
    QString path_;
    std::mutex mutex_;
};

}  // namespace

// Reports the answer as the position of the button in box.buttons, not as its role, so callers
// must compare with the order in which they listed them.
Choice Prompts::choose(QWidget* parent, const ChoiceBox& box) {
    QMessageBox mb(box.icon, box.title, box.text, QMessageBox::NoButton, parent);
    mb.setTextFormat(Qt::PlainText);
    if (!box.informative_text.isEmpty()) mb.setInformativeText(box.informative_text);
    std::vector<QAbstractButton*> buttons;
    for (const auto& [text, role] : box.buttons) buttons.push_back(mb.addButton(text, role));
    // An index outside the list, such as -1, leaves the default button to Qt.
    if (box.default_button >= 0 && box.default_button < static_cast<int>(buttons.size())) {
        mb.setDefaultButton(qobject_cast<QPushButton*>(buttons[static_cast<size_t>(box.default_button)]));
    }
    QCheckBox* check = nullptr;
    if (!box.check_box.isEmpty()) {
        // The check box belongs to the message box and dies with it, so its state is read below
        // before the method returns.
        check = new QCheckBox(box.check_box, &mb);
        check->setChecked(box.checked);
        mb.setCheckBox(check);
    }
    mb.exec();
    Choice choice;
    for (size_t i = 0; i < buttons.size(); ++i) {
        // Escape counts as a click on the box's only RejectRole button, if it has exactly one.
        // When no button matches, the index keeps the initial value of Choice.
        if (mb.clickedButton() == buttons[i]) choice.button = static_cast<int>(i);
    }
    choice.checked = check != nullptr && check->isChecked();
    return choice;
}

namespace {

// A static inside a function is built on first use, so it is ready even for a call made while
// other globals are still being initialised. It stays empty until instance or install fills it.
std::unique_ptr<Prompts>& slot() {
    static std::unique_ptr<Prompts> current;
    return current;
}

}  // namespace

std::unique_ptr<Prompts> make_qt_prompts() { return std::make_unique<QtPrompts>(); }
std::unique_ptr<Prompts> make_logging_prompts(const QString& path) { return std::make_unique<LoggingPrompts>(path); }

Prompts& Prompts::instance() {
    auto& s = slot();
    // The variable is read only while the slot is empty, so changing it later has no effect on the
    // object in use. Installing a null pointer empties the slot, and the next call chooses again.
    if (!s) {
        QString log = qEnvironmentVariable("QUILLAN_PROMPTS_LOG");
        s = log.isEmpty() ? make_qt_prompts() : make_logging_prompts(log);
    }
    return *s;
}

// The result is null when nothing had been created yet. References obtained from instance before
// the swap stay valid only as long as the caller keeps the returned pointer.
std::unique_ptr<Prompts> Prompts::install(std::unique_ptr<Prompts> prompts) {
    auto previous = std::move(slot());
    slot() = std::move(prompts);
    return previous;
}

}  // namespace quillan
