/*
 * Checks the search over stored CFDI, first as a direct query on a unit of work and then through
 * the window, where Enter in the search box starts a background task whose results open a modal
 * dialog. Rows go straight into the archive through the fixture and are committed before the
 * search runs. The modal handler has to be set before the key press, since the dialog opens while
 * the test is waiting.
 */
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>

#include "gui/global_search.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

class GlobalSearch : public ShellTest {
protected:
    void add(const QString& owner, const QString& uuid, const QString& fecha, const QString& nombre_emisor,
             const QString& total = QStringLiteral("10.00")) {
        UnitOfWork uow;
        add(uow, owner, uuid, fecha, nombre_emisor, total);
        uow.commit();
    }
    // Leaves the commit to the caller, so many rows can share one unit of work. The owner is also
    // stored as the issuer's RFC, while the issuer's name is free: the searches here match on that
    // name.
    static void add(UnitOfWork& uow, const QString& owner, const QString& uuid, const QString& fecha,
                    const QString& nombre_emisor, const QString& total = QStringLiteral("10.00")) {
        add_cfdi(uow, {{QStringLiteral("rfc_owner"), owner},
                       {QStringLiteral("uuid"), uuid},
                       {QStringLiteral("fecha"), fecha},
                       {QStringLiteral("tipo"), QStringLiteral("I")},
                       {QStringLiteral("serie"), QStringLiteral("A")},
                       {QStringLiteral("folio"), QStringLiteral("7")},
                       {QStringLiteral("rfc_emisor"), owner},
                       {QStringLiteral("nombre_emisor"), nombre_emisor},
                       {QStringLiteral("rfc_receptor"), QStringLiteral("XAXX010101000")},
                       {QStringLiteral("total"), total},
                       {QStringLiteral("moneda"), QStringLiteral("USD")}});
    }
};

TEST_F(GlobalSearch, OnlyTheWorkingRfcNewestFirstAtMost500) {
    const QString mine = QStringLiteral("AAA010101AAA");
    UnitOfWork writer;
    for (int i = 0; i < 501; ++i) {
        // The year cycles through 2000 to 2024, so insertion order is not date order: i = 30 gives
        // uuid-0030 dated 2005.
        add(writer, mine, QStringLiteral("uuid-%1").arg(i, 4, 10, QLatin1Char('0')),
            QStringLiteral("2025-01-01T00:00:00").replace(0, 4, QString::number(2000 + i % 25)),
            QStringLiteral("Proveedor Abarrotes"));
    }
    writer.commit();
    // This row also matches "ab" and is newer than the rest, so without the owner filter it would
    // come first.
    add(QStringLiteral("BBB010101BBB"), QStringLiteral("ajeno"), QStringLiteral("2030-01-01T00:00:00"),
        QStringLiteral("Otro ABC"));
    UnitOfWork uow;
    const auto rows = pages::search_cfdi(uow, mine, QStringLiteral("ab"));
    ASSERT_EQ(rows.size(), 500u);
    // Equal dates are allowed, because the 500 rows share 25 dates.
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i - 1].fecha, rows[i].fecha);
    for (const auto& r : rows) EXPECT_NE(r.uuid, QStringLiteral("ajeno"));
    EXPECT_TRUE(pages::search_cfdi(uow, mine, QStringLiteral("zz")).empty());
}

TEST_F(GlobalSearch, EnterInTheSidebarOpensTheResultsDialog) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    add_account(QStringLiteral("BBB010101BBB"), QStringLiteral("Dos"));
    add(QStringLiteral("AAA010101AAA"), QStringLiteral("UUID-MIO"), QStringLiteral("2026-02-03T10:11:12.5"),
        QStringLiteral("Papelería Abc"), QStringLiteral("1234.5"));
    add(QStringLiteral("BBB010101BBB"), QStringLiteral("UUID-AJENO"), QStringLiteral("2026-02-04T10:11:12"),
        QStringLiteral("Papelería Abc"));
    auto w = make_main(id);
    w->show();

    QStringList seen;
    // The texts are copied out while the dialog is open. The close stands outside the check so
    // that an unexpected modal cannot hold up the test.
    on_next_modal([&seen](QWidget* modal) {
        auto* dialog = qobject_cast<GlobalSearchDialog*>(modal);
        if (dialog) {
            seen << dialog->windowTitle() << QString::number(dialog->table->rowCount());
            for (int c = 0; c < dialog->table->columnCount(); ++c) seen << dialog->table->item(0, c)->text();
        }
        modal->close();
    });
    w->search_edit->setText(QStringLiteral("  abc "));
    QTest::keyClick(w->search_edit, Qt::Key_Return);
    // The query runs as a background task; its results open the dialog.
    ASSERT_TRUE(wait_until([&] { return !seen.isEmpty() && w->tasks_running() == 0; }));
    // The title shows the trimmed search, then come the row count and the eight cells of the one
    // row. The stored date loses its ".5" and 1234.5 is shown as $1,234.50.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Búsqueda global · abc"), QStringLiteral("1"),
                                 QStringLiteral("2026-02-03T10:11:12"), QStringLiteral("I"), QStringLiteral("UUID-MIO"),
                                 QStringLiteral("A 7"), QStringLiteral("AAA010101AAA"), QStringLiteral("Papelería Abc"),
                                 QStringLiteral("XAXX010101000"), QStringLiteral("$1,234.50")}));
}

TEST_F(GlobalSearch, ABlankSearchDoesNothing) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    auto w = make_main(id);
    w->show();
    w->search_edit->setText(QStringLiteral("   "));
    QTest::keyClick(w->search_edit, Qt::Key_Return);  // a dialog here would block the test
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

}  // namespace
}  // namespace quillan::test
