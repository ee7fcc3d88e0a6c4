/*
 * Builds the shared widgets and gives them their look through dynamic properties, object names and
 * style sheets. Numeric cells keep a plain number beside the displayed text, so that sorting
 * follows the value and not its formatting.
 */
#include "gui/widgets.h"

#include <QAbstractButton>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>
#include <cmath>

#include "core/decimal.h"
#include "core/display.h"

namespace quillan {

namespace {
// The button must not be null. It is returned unchanged, so a call can wrap its creation.
QAbstractButton* mark(QAbstractButton* button, const char* property) {
    button->setProperty(property, true);
    // A property set after the style sheet was applied needs a re-polish to show.
    button->style()->unpolish(button);
    button->style()->polish(button);
    return button;
}

// Gives the sort key of a cell; a missing value counts as 0. Strings go through Decimal, other
// types through Qt's own conversion.
double number_of(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return 0;
    if (value.typeId() == QMetaType::QString) return Decimal::parse_or_zero(value.toString()).to_double();
    bool ok = false;
    double d = value.toDouble(&ok);
    // A NaN compares false with every number and would upset the sort order, so it becomes 0, as
    // do infinities and failed conversions.
    return ok && std::isfinite(d) ? d : 0;
}
}  // namespace

QAbstractButton* primary(QAbstractButton* button) { return mark(button, "primary"); }
QAbstractButton* danger(QAbstractButton* button) { return mark(button, "danger"); }

// The test is for null, not empty: an empty but non-null text leaves the cell blank, while the
// default null one shows money(value).
NumericItem::NumericItem(const QVariant& value, const QString& text)
    : QTableWidgetItem(text.isNull() ? money(value) : text), number_(number_of(value)) {
    setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

NumericItem::NumericItem(const Decimal& value, const QString& text)
    : QTableWidgetItem(text.isNull() ? money(value) : text), number_(value.to_double()) {
    setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

// Only the sort key is cleaned of non-finite values; money() still receives the value as given.
NumericItem::NumericItem(double value, const QString& text)
    : QTableWidgetItem(text.isNull() ? money(value) : text), number_(std::isfinite(value) ? value : 0) {
    setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

// Between two numeric cells 9 comes before 10, where text order would put "10" first. Against
// another kind of item Qt's own comparison applies.
bool NumericItem::operator<(const QTableWidgetItem& other) const {
    if (const auto* n = dynamic_cast<const NumericItem*>(&other)) return number_ < n->number_;
    return QTableWidgetItem::operator<(other);
}

Card::Card(const QString& title, const QString& value, const QString& accent, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("Card"));
    // The id in the selector matters: QLabel is itself a QFrame, so a bare QFrame rule would also
    // frame both labels.
    setStyleSheet(QStringLiteral("QFrame#Card { background: white; border: 1px solid #d9dee7; border-left: 4px solid "
                                 "%1; border-radius: 8px; } QFrame#Card QLabel { border: none; }")
                      .arg(accent));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    title_label = new QLabel(title, this);
    title_label->setStyleSheet(QStringLiteral("font-size: 10pt; color: #475569;"));
    value_label = new QLabel(value, this);
    value_label->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: bold; color: #0f172a;"));
    layout->addWidget(title_label);
    layout->addWidget(value_label);
}

// Created without a parent; the caller has to place it in a layout or otherwise own it.
Card* card(const QString& title, const QString& value, const QString& accent) { return new Card(title, value, accent); }

QWidget* section_title(const QString& title, const QString& subtitle) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("SectionTitle"));
    box->setStyleSheet(QStringLiteral("QWidget#SectionTitle { background: transparent; }"));
    // The size hint is the height limit, so spare space on a page goes to its other widgets.
    box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* t = new QLabel(title, box);
    t->setObjectName(QStringLiteral("SectionTitleText"));
    t->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    layout->addWidget(t);
    // An empty subtitle adds no label, so it leaves no blank line under the title.
    if (!subtitle.isEmpty()) {
        auto* s = new QLabel(subtitle, box);
        s->setObjectName(QStringLiteral("SectionSubtitle"));
        s->setStyleSheet(QStringLiteral("color: #64748b;"));
        s->setWordWrap(true);
        layout->addWidget(s);
    }
    return box;
}

}  // namespace quillan
