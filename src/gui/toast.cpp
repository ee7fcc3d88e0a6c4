/*
 * Shows one notice at a time in the bottom right corner of its window. The same frame is reused:
 * show_message replaces text, colour and callback and restarts the timer, so a new notice
 * overrides the one on display. The timeout and both buttons hide it, but only the action button
 * runs the callback.
 */
#include "gui/toast.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

namespace quillan {

Toast::Toast(QWidget* window) : QFrame(window) {
    setObjectName(QStringLiteral("Toast"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 12, 12, 12);
    layout->setSpacing(12);
    message_label = new QLabel(this);
    message_label->setWordWrap(true);
    message_label->setMaximumWidth(420);
    action_button = new QPushButton(this);
    action_button->hide();
    close_button = new QPushButton(QStringLiteral("✕"), this);
    close_button->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: #94a3b8; padding: 2px 6px; border: none; }"));
    close_button->setCursor(Qt::PointingHandCursor);
    layout->addWidget(message_label, 1);
    layout->addWidget(action_button);
    layout->addWidget(close_button);
    hide_timer.setSingleShot(true);
    connect(&hide_timer, &QTimer::timeout, this, &QWidget::hide);
    connect(close_button, &QPushButton::clicked, this, [this] {
        hide_timer.stop();
        hide();
    });
    connect(action_button, &QPushButton::clicked, this, [this] {
        hide_timer.stop();
        // Hidden before the callback runs; hiding afterwards would also remove a toast the
        // callback had just shown.
        hide();
        // A copy: the callback may show the next toast, which replaces callback_.
        auto callback = callback_;
        if (callback) callback();
    });
    hide();
}

QString Toast::color_of(const QString& kind) {
    if (kind == QLatin1String("ok")) return QStringLiteral("#14532d");
    if (kind == QLatin1String("warn")) return QStringLiteral("#7c2d12");
    if (kind == QLatin1String("error")) return QStringLiteral("#7f1d1d");
    // "info" and any unknown kind share this colour.
    return QStringLiteral("#0f172a");
}

void Toast::show_message(const QString& message, const QString& action_text, std::function<void()> callback, int ms,
                         const QString& kind) {
    color_ = color_of(kind);
    setStyleSheet(QStringLiteral("QFrame#Toast { background: %1; border-radius: 10px; }").arg(color_));
    message_label->setText(message);
    callback_ = std::move(callback);
    action_button->setText(action_text);
    action_button->setVisible(!action_text.isEmpty());
    adjustSize();
    // The text wraps, so the height depends on the width and the width is settled first: a hint of
    // 700 becomes 560, one of 200 becomes 320.
    const int w = std::clamp(sizeHint().width(), 320, 560);
    const int h = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(w) : sizeHint().height();
    resize(w, std::max(h, minimumSizeHint().height()));
    place();
    show();
    raise();
    // Restarts a timer that is still running, so the previous notice's remaining time can't cut
    // this one short.
    hide_timer.start(ms);
}

void Toast::place() {
    if (QWidget* w = parentWidget()) {
        // Uses the final size, hence the call after resize. In a 1000 by 700 window a 400 by 60
        // toast lands at (576, 592).
        move(w->width() - width() - 24, w->height() - height() - 48);
    }
}

}  // namespace quillan
