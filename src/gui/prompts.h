#pragma once
// Every message box, input dialog and file dialog of the program goes through Prompts, so tests can
// answer them. QUILLAN_PROMPTS_LOG=path makes the program non-interactive: each prompt is appended to
// that file as "{kind}|{title}|{text}" and answered with its default.
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QWidget;

namespace quillan {

// A message box with buttons of its own, an optional informative text and an optional check box.
struct ChoiceBox {
    QString title;
    QString text;
    QString informative_text;
    QMessageBox::Icon icon = QMessageBox::Question;
    std::vector<std::pair<QString, QMessageBox::ButtonRole>> buttons;
    int default_button = -1;  // index into buttons, or none
    QString check_box;        // empty: no check box
    bool checked = false;
};
struct Choice {
    int button = -1;  // index of the pressed button; -1 when the box was left another way
    bool checked = false;
};

class Prompts {
public:
    virtual ~Prompts() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                                 QMessageBox::StandardButtons buttons = QMessageBox::Yes |
                                                                                        QMessageBox::No,
                                                 QMessageBox::StandardButton default_button = QMessageBox::No) = 0;
    virtual std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                            const QString& initial = QString(), bool password = false) = 0;
    virtual std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                            const QStringList& items, int current = 0) = 0;
    virtual QString open_file(QWidget* parent, const QString& title, const QString& dir, const QString& filter) = 0;
    virtual QStringList open_files(QWidget* parent, const QString& title, const QString& dir,
                                   const QString& filter) = 0;
    virtual QString save_file(QWidget* parent, const QString& title, const QString& path, const QString& filter) = 0;
    virtual QString existing_directory(QWidget* parent, const QString& title, const QString& dir) = 0;
    // A box with custom buttons; the default shows a real QMessageBox.
    virtual Choice choose(QWidget* parent, const ChoiceBox& box);

    // The installed service (Qt dialogs unless a test or QUILLAN_PROMPTS_LOG installed another).
    static Prompts& instance();
    // Installs a service and returns the previous one.
    static std::unique_ptr<Prompts> install(std::unique_ptr<Prompts> prompts);
};

// The real dialogs.
std::unique_ptr<Prompts> make_qt_prompts();
// Non-interactive: records each prompt in a file and answers with defaults (cancel for dialogs).
std::unique_ptr<Prompts> make_logging_prompts(const QString& path);

}  // namespace quillan
