#pragma once
// The small widgets every page shares: the number card, the section title, the numeric table cell and the
// two button marks of the style sheet.
#include <QFrame>
#include <QString>
#include <QTableWidgetItem>
#include <QVariant>

class QAbstractButton;
class QLabel;

namespace quillan {

class Decimal;

// Sets the dynamic property the style sheet reads and returns the same button.
QAbstractButton* primary(QAbstractButton* button);
QAbstractButton* danger(QAbstractButton* button);
template <class B>
B* primary(B* button) {
    primary(static_cast<QAbstractButton*>(button));
    return button;
}
template <class B>
B* danger(B* button) {
    danger(static_cast<QAbstractButton*>(button));
    return button;
}

// A table cell that shows text (money(value) by default), aligned right, and sorts by its number when
// compared with another NumericItem.
class NumericItem : public QTableWidgetItem {
public:
    explicit NumericItem(const QVariant& value, const QString& text = QString());
    NumericItem(const Decimal& value, const QString& text = QString());
    explicit NumericItem(double value, const QString& text = QString());
    [[nodiscard]] double number() const { return number_; }
    bool operator<(const QTableWidgetItem& other) const override;

private:
    double number_ = 0;
};

// A number card: title above a large value; pages update value_label later.
class Card : public QFrame {
public:
    Card(const QString& title, const QString& value, const QString& accent, QWidget* parent = nullptr);
    QLabel* title_label = nullptr;
    QLabel* value_label = nullptr;
};
Card* card(const QString& title, const QString& value = QStringLiteral("0"),
           const QString& accent = QStringLiteral("#2563eb"));

// The heading block of a page or dialog.
QWidget* section_title(const QString& title, const QString& subtitle = QString());

}  // namespace quillan
