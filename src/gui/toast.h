#pragma once
// The transient notice floating over the bottom-right corner of the main window.
#include <QFrame>
#include <QString>
#include <QTimer>
#include <functional>

class QLabel;
class QPushButton;

namespace quillan {

class Toast : public QFrame {
    Q_OBJECT
public:
    explicit Toast(QWidget* window);

    // Shows (or replaces) the notice; an action button appears only with an action text.
    void show_message(const QString& message, const QString& action_text, std::function<void()> callback, int ms,
                      const QString& kind);
    // Keeps the distances to the window's right and bottom edges.
    void place();
    // The background colour of a kind; unknown kinds look like "info".
    [[nodiscard]] static QString color_of(const QString& kind);

    QLabel* message_label = nullptr;
    QPushButton* action_button = nullptr;
    QPushButton* close_button = nullptr;
    QTimer hide_timer;
    [[nodiscard]] const QString& color() const { return color_; }

private:
    std::function<void()> callback_;
    QString color_;
};

}  // namespace quillan
