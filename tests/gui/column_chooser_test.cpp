/*
 * Checks how a table's columns are hidden by default, toggled from the header menu and remembered
 * in the settings. One test opens the real main window, where tables get their defaults by key;
 * the others call install_column_chooser on a bare table and then build_column_menu, in that
 * order, because the menu's check marks show the state that the first call has set. Helpers read
 * the hidden columns back as indices and find menu entries by their visible text.
 */
#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QTableWidget>

#include "core/config.h"
#include "gui/column_chooser.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

class ColumnChooser : public ShellTest {
protected:
    static std::vector<int> hidden(const QTableView& t) {
        std::vector<int> out;
        for (int c = 0; c < t.model()->columnCount(); ++c) {
            if (t.isColumnHidden(c)) out.push_back(c);
        }
        return out;
    }
    static QAction* action(QMenu* menu, const QString& text) {
        for (QAction* a : menu->actions()) {
            if (a->text() == text) return a;
        }
        return nullptr;
    }
    static std::unique_ptr<QTableWidget> table(int columns) {
        auto t = std::make_unique<QTableWidget>(1, columns);
        QStringList headers;
        for (int c = 0; c < columns; ++c) headers << QStringLiteral("H%1").arg(c);
        t->setHorizontalHeaderLabels(headers);
        return t;
    }
};

TEST_F(ColumnChooser, TheWindowAppliesDefaultsToItsTablesByKey) {
    // Each value holds the table's key and its column count: 11 columns end at index 10, which the
    // expected hidden list for sat_table includes.
    page_tables[QStringLiteral("Descargar del SAT")] = {QStringLiteral("sat_table"), 11};
    page_tables[QStringLiteral("Comprobantes")] = {QStringLiteral("cfdi_table"), 12};
    page_tables[QStringLiteral("Nómina")] = {QStringLiteral("nom_table"), 8};
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    auto w = make_main(id);
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"sat_table", {0, 1, 5, 7, 10}}, {"cfdi_table", {8, 10}}, {"nom_table", {}}};
    for (const auto& [key, expected] : cases) {
        auto* t = w->findChild<QTableWidget*>(QString::fromUtf8(key));
        ASSERT_NE(t, nullptr) << key;
        EXPECT_EQ(hidden(*t), expected) << key;
        EXPECT_EQ(t->property("columnChooserKey").toString(), QString::fromUtf8(key));
        EXPECT_EQ(t->horizontalHeader()->contextMenuPolicy(), Qt::CustomContextMenu);
        EXPECT_FALSE(t->verticalHeader()->isVisible());
        EXPECT_EQ(t->toolTip(), QStringLiteral("Clic derecho en los encabezados para elegir columnas visibles"));
    }
}

TEST_F(ColumnChooser, ShowAllIsRememberedAcrossARestart) {
    auto first = table(11);
    install_column_chooser(first.get(), QStringLiteral("sat_table"));
    EXPECT_EQ(hidden(*first), (std::vector<int>{0, 1, 5, 7, 10}));
    std::unique_ptr<QMenu> menu(build_column_menu(first.get(), nullptr));
    ASSERT_EQ(menu->actions().front()->text(), QStringLiteral("Columnas visibles"));
    EXPECT_FALSE(menu->actions().front()->isEnabled());
    EXPECT_FALSE(action(menu.get(), QStringLiteral("H0"))->isChecked());
    EXPECT_TRUE(action(menu.get(), QStringLiteral("H2"))->isChecked());
    action(menu.get(), QStringLiteral("Mostrar todas"))->trigger();
    EXPECT_TRUE(hidden(*first).empty());

    // A second table with the same key plays the restarted program. It shares only the stored
    // settings with the first, so its empty hidden list must come from there and not from the
    // defaults.
    auto after_restart = table(11);
    install_column_chooser(after_restart.get(), QStringLiteral("sat_table"));
    EXPECT_TRUE(hidden(*after_restart).empty());
    EXPECT_FALSE(config::settings()->value(QStringLiteral("columns/sat_table/0")).toBool());
}

TEST_F(ColumnChooser, TheLastVisibleColumnCannotBeHidden) {
    auto t = table(3);
    install_column_chooser(t.get(), QStringLiteral("audit_table"));
    std::unique_ptr<QMenu> menu(build_column_menu(t.get(), nullptr));
    // setChecked emits toggled but not triggered, so the entries have to act on toggled. H0 and H1
    // go, which leaves H2 as the last visible column, and its change is refused.
    action(menu.get(), QStringLiteral("H0"))->setChecked(false);
    action(menu.get(), QStringLiteral("H1"))->setChecked(false);
    action(menu.get(), QStringLiteral("H2"))->setChecked(false);
    EXPECT_EQ(hidden(*t), (std::vector<int>{0, 1}));
    EXPECT_TRUE(action(menu.get(), QStringLiteral("H2"))->isChecked());
    auto settings = config::settings();
    EXPECT_TRUE(settings->value(QStringLiteral("columns/audit_table/1")).toBool());
    // The stored value means hidden, as the true for column 1 shows. The refused change leaves no
    // entry at all for column 2.
    EXPECT_FALSE(settings->contains(QStringLiteral("columns/audit_table/2")));
}

TEST_F(ColumnChooser, ColumnsWithoutHeaderItemsAreNumberedFromOne) {
    QTableWidget t(0, 2);
    // The table takes ownership of the item. Column 1 gets none, so its menu entry is built from
    // index + 1, giving "Columna 2".
    t.setHorizontalHeaderItem(0, new QTableWidgetItem(QStringLiteral("Fecha")));
    install_column_chooser(&t, QStringLiteral("custom_preview"));
    std::unique_ptr<QMenu> menu(build_column_menu(&t, nullptr));
    EXPECT_NE(action(menu.get(), QStringLiteral("Fecha")), nullptr);
    EXPECT_NE(action(menu.get(), QStringLiteral("Columna 2")), nullptr);
}

}  // namespace
}  // namespace quillan::test
