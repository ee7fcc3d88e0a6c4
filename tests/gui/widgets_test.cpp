/*
 * Checks that numeric table cells sort by value and not by their displayed text, and that the
 * widget helpers produce the expected labels, size policy and style marks. The widgets are built
 * directly, without a main window or database.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include "core/decimal.h"
#include "gui/widgets.h"

namespace quillan {
namespace {

TEST(NumericItem, SortsByNumberAmongNumbersAndAsTextOtherwise) {
    QTableWidget table(4, 1);
    table.setItem(0, 0, new NumericItem(QVariant(QStringLiteral("10"))));
    table.setItem(1, 0, new NumericItem(9.0));
    table.setItem(2, 0, new NumericItem(Decimal::parse_or_zero(QStringLiteral("-1.5"))));
    table.setItem(3, 0, new NumericItem(QVariant(QStringLiteral("no es número")), QStringLiteral("—")));
    table.sortItems(0, Qt::AscendingOrder);
    QStringList order;
    for (int r = 0; r < 4; ++r) order << table.item(r, 0)->text();
    // By number the order is -1.5, 0, 9, 10, with the unreadable cell placed as 0. As text,
    // "$10.00" would come before "$9.00".
    EXPECT_EQ(order, (QStringList{QStringLiteral("$-1.50"), QStringLiteral("—"), QStringLiteral("$9.00"),
                                  QStringLiteral("$10.00")}));
    EXPECT_EQ(static_cast<NumericItem*>(table.item(1, 0))->number(), 0.0);  // unreadable counts as 0
    EXPECT_EQ(table.item(0, 0)->textAlignment(), static_cast<int>(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_TRUE(NumericItem(1.0) < QTableWidgetItem(QStringLiteral("z")));  // against plain text: as text
}

TEST(Widgets, CardSectionTitleAndButtonMarks) {
    // The helpers return widgets without a parent, so the test has to own and delete them.
    std::unique_ptr<Card> c(card(QStringLiteral("Emitidas")));
    EXPECT_EQ(c->value_label->text(), QStringLiteral("0"));
    EXPECT_TRUE(c->styleSheet().contains(QStringLiteral("#2563eb")));
    c->value_label->setText(QStringLiteral("12"));

    std::unique_ptr<QWidget> plain(section_title(QStringLiteral("Reportes")));
    std::unique_ptr<QWidget> with_sub(section_title(QStringLiteral("Reportes"), QStringLiteral("Genere archivos")));
    EXPECT_EQ(plain->findChildren<QLabel*>().size(), 1);
    EXPECT_EQ(with_sub->findChildren<QLabel*>().size(), 2);
    EXPECT_EQ(with_sub->sizePolicy().verticalPolicy(), QSizePolicy::Maximum);

    QPushButton save, remove;
    // The same pointer comes back, so a button can be marked inside a larger expression; the mark
    // itself is a dynamic property.
    EXPECT_EQ(primary(&save), &save);
    EXPECT_TRUE(save.property("primary").toBool());
    EXPECT_TRUE(danger(&remove)->property("danger").toBool());
}

}  // namespace
}  // namespace quillan
