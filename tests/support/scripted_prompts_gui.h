#pragma once
// Prompts for GUI tests: records every box and dialog shown and answers from queues the test fills. With
// nothing queued a question gets its default button, a custom box is left (cancel), and inputs and file
// dialogs are cancelled.
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "gui/prompts.h"

namespace quillan::test {

struct PromptRecord {
    QString kind;  // information, warning, critical, question, choose, get_text, get_item, open_file, ...
    QString title;
    QString text;
};

class ScriptedPrompts final : public Prompts {
public:
    // Installs a fresh instance as the program's Prompts and returns it (it lives until the next install).
    static ScriptedPrompts& install();

    std::vector<PromptRecord> shown;
    std::deque<QMessageBox::StandardButton> questions;
    std::deque<Choice> choices;
    std::deque<std::optional<QString>> texts;  // get_text and get_item
    std::deque<QString> files;                 // open_file, save_file, existing_directory
    std::deque<QStringList> file_lists;        // open_files
    // Runs when a prompt is shown, before it is answered (e.g. to look at the window meanwhile).
    std::function<void(const PromptRecord&)> on_show;
    // Every custom box shown by choose(), whole (its informative text and buttons included).
    std::vector<ChoiceBox> boxes;

    // Records whose kind and title match (either may be empty to match any).
    [[nodiscard]] std::vector<PromptRecord> find(const QString& kind, const QString& title = QString()) const;

    void information(QWidget*, const QString& title, const QString& text) override;
    void warning(QWidget*, const QString& title, const QString& text) override;
    void critical(QWidget*, const QString& title, const QString& text) override;
    QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) override;
    std::optional<QString> get_text(QWidget*, const QString& title, const QString& label, const QString& initial,
                                    bool password) override;
    std::optional<QString> get_item(QWidget*, const QString& title, const QString& label, const QStringList& items,
                                    int current) override;
    QString open_file(QWidget*, const QString& title, const QString& dir, const QString& filter) override;
    QStringList open_files(QWidget*, const QString& title, const QString& dir, const QString& filter) override;
    QString save_file(QWidget*, const QString& title, const QString& path, const QString& filter) override;
    QString existing_directory(QWidget*, const QString& title, const QString& dir) override;
    Choice choose(QWidget*, const ChoiceBox& box) override;

private:
    void record(const QString& kind, const QString& title, const QString& text);
    QString next_file();
};

// Runs the event loop until pred holds or timeout_ms passes; returns pred's last value. The timeout only
// keeps a broken test from hanging.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 20000);

// Runs fn on the next modal dialog that opens (within the event loop of its exec()).
void on_next_modal(std::function<void(QWidget*)> fn);

}  // namespace quillan::test
