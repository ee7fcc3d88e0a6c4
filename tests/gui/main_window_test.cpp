/*
 * Checks the main window as a shell: opening on an account, sidebar and page stack, navigation by
 * name, lazy refreshing, changing the working RFC and the toast. Tests add accounts first and then
 * build the window, by default on a full set of pages whose refreshes are counted by title in a
 * shared map. Comparing those counts before and after a step shows which page really did work.
 * Handlers for modal dialogs are set before the click that opens the dialog.
 */
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>

#include "core/config.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "gui/dialogs/rfc_chooser.h"
#include "gui/toast.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

using MainWindow = ShellTest;

// An account does exist, so the refusal must come from the unknown id and not from an empty table.
TEST_F(MainWindow, RefusesAnRfcIdThatNamesNoAccount) {
    add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    try {
        make_main(999);
        FAIL() << "expected a validation error";
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Debe seleccionar un RFC válido antes de abrir la aplicación."));
    }
}

// Opening alone has lasting effects checked here: Inicio is selected in the sidebar and the
// account's id is stored as the last one used.
TEST_F(MainWindow, OpensOnInicioWithTheSidebarAndStatusBar) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Empresa de Prueba SA de CV"));
    auto w = make_main(id);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("CFDI Quillan PRO 2.9.0"));
    EXPECT_EQ(w->page_title(), QStringLiteral("Inicio"));
    EXPECT_EQ(w->tabs->count(), 14);
    EXPECT_EQ(w->rfc_code_label->text(), QStringLiteral("AAA010101AAA"));
    EXPECT_EQ(w->sat_label->text(), QStringLiteral("Revisión SAT: pendiente"));
    EXPECT_TRUE(w->nav_buttons.at(PageId::Inicio)->isChecked());
    EXPECT_EQ(w->nav_buttons.at(PageId::Nomina)->text(), QStringLiteral("☰   Nómina"));
    EXPECT_EQ(config::settings()->value(QStringLiteral("last_rfc_id")).toLongLong(), id);
    // Only the time of day is shown, padded to two digits: 9 hours and 5 minutes become 09:05.
    w->set_last_sat_cycle(QDateTime(QDate(2026, 3, 1), QTime(9, 5)));
    EXPECT_EQ(w->sat_label->text(), QStringLiteral("Última revisión SAT: 09:05"));
}

// Positions are compared after mapping them to a common ancestor, because each widget's own
// coordinates start at its parent.
TEST_F(MainWindow, SidebarOnTheLeftPagesBesideIt) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Empresa de Prueba SA de CV"));
    auto w = make_main(id);
    // The window is shown first so that the layout has given the widgets their real sizes.
    w->show();
    w->toast(QStringLiteral("Ahora trabaja con AAA010101AAA."), QStringLiteral("Ver"), {}, 6000, QStringLiteral("ok"));
    const QPixmap shot = w->grab();
    // QUILLAN_SCREENSHOT=path keeps a picture of the window to look at.
    if (qEnvironmentVariableIsSet("QUILLAN_SCREENSHOT")) shot.save(qEnvironmentVariable("QUILLAN_SCREENSHOT"));
    EXPECT_EQ(w->sidebar->width(), 238);
    EXPECT_EQ(w->sidebar->mapTo(w.get(), QPoint(0, 0)).x(), 0);
    // The sidebar covers x from 0 to 237, so pages starting at 238 touch it without gap or
    // overlap.
    EXPECT_EQ(w->tabs->mapTo(w.get(), QPoint(0, 0)).x(), 238);
    EXPECT_TRUE(w->tabs->tabBar()->isHidden());
    // y grows downwards, so the smaller value means the button sits above the first navigation
    // entry.
    EXPECT_LT(w->store_button->mapTo(w->sidebar, QPoint(0, 0)).y(),
              w->nav_buttons.at(PageId::Inicio)->mapTo(w->sidebar, QPoint(0, 0)).y());
}

// A symbol drawn with the widget's font (and the system's fallbacks), as pixels.
QImage drawn(const QFont& font, const QString& text) {
    // A new QImage has undefined pixels. Filling it, and keeping size and format fixed, makes two
    // results differ only by what was drawn, so they can be compared as a whole.
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(image.rect(), Qt::AlignCenter, text);
    return image;
}

// The symbols of the sidebar and the SAT page have a glyph in an installed font: each draws otherwise than a
// character no font has (the box Qt draws for a missing glyph).
TEST_F(MainWindow, SidebarSymbolsAreDrawnNotBoxes) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Empresa de Prueba SA de CV"));
    auto w = make_main(id);
    // Takes the font from a real sidebar button, so the check follows the style the window uses.
    const QFont font = w->store_button->font();
    const QImage unknown = drawn(font, QString::fromUcs4(U"\U0010FFFD"));  // private use: no glyph anywhere
    for (const char32_t symbol : {U'\U0001F4C2', U'\u24D8'}) {
        // The length is given because a single char32_t has no terminating zero.
        const QString text = QString::fromUcs4(&symbol, 1);
        // An image equal to the reference would mean that the symbol, too, was drawn as the
        // missing-glyph box.
        EXPECT_NE(drawn(font, text), unknown) << "U+" << std::hex << static_cast<unsigned>(symbol);
    }
    // Ties the first symbol tested above to the text the button really shows.
    EXPECT_TRUE(w->store_button->text().startsWith(QString::fromUcs4(U"\U0001F4C2")));
}

// With just Inicio and Reportes built, the headings of groups that have no page must be gone as
// well.
TEST_F(MainWindow, PagesNotInTheBuildAreAbsentFromStackAndSidebar) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    auto w = make_main(id, stand_in_pages({QStringLiteral("Inicio"), QStringLiteral("Reportes")}));
    EXPECT_EQ(w->tabs->count(), 2);
    EXPECT_EQ(w->nav_buttons.size(), 2u);
    // Needed before the loop, which would pass without checking anything if there were no heading
    // at all.
    EXPECT_FALSE(w->findChild<QLabel*>(QStringLiteral("SideGroup")) == nullptr);
    for (QLabel* group : w->sidebar->findChildren<QLabel*>(QStringLiteral("SideGroup"))) {
        EXPECT_EQ(group->text(), QStringLiteral("REPORTES"));
    }
}

// The cases share one window and run in order, each starting from the page the one before it left.
// "diot" matches regardless of case, "respaldos" is part of a title, and "Monitor" appears nowhere
// in the title it leads to.
TEST_F(MainWindow, GoModuleByTitleAliasOrSubstring) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    auto w = make_main(id);
    struct Case {
        const char* needle;
        const char* expected;
    };
    const Case cases[] = {
        {"diot", "DIOT (beta)"},
        {"Monitor", "Estado ante el SAT"},
        {"respaldos", "Configuración y respaldos"},
        {"Auditoría", "Alertas fiscales"},
        {"comprobantes", "Comprobantes"},
        {"ayuda", "Ayuda y soporte"},
        {"no existe tal página", "Ayuda y soporte"},  // nothing matches: stays where it was
    };
    for (const Case& c : cases) {
        // The literals are UTF-8 bytes with accents, hence the explicit conversion.
        w->go_module(QString::fromUtf8(c.needle));
        EXPECT_EQ(w->page_title(), QString::fromUtf8(c.expected)) << c.needle;
        // The result of the lookup is dereferenced unchecked, so each expected text must be an
        // exact page title.
        EXPECT_TRUE(w->nav_buttons.at(*page_id_of(QString::fromUtf8(c.expected)))->isChecked()) << c.needle;
    }
    // The loop above only sees the right button checked. Counting them all shows that the earlier
    // ones were released.
    int checked = 0;
    for (auto& [title, button] : w->nav_buttons) checked += button->isChecked() ? 1 : 0;
    EXPECT_EQ(checked, 1);
}

// A page is refreshed when it comes on show and is out of date. Leaving it and coming back without
// a change costs nothing.
TEST_F(MainWindow, OnlyTheVisiblePageRefreshes) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    auto w = make_main(id);
    EXPECT_EQ(refreshed[QStringLiteral("Inicio")], 1);
    EXPECT_EQ(refreshed[QStringLiteral("Comprobantes")], 0);

    w->go_module(QStringLiteral("Comprobantes"));
    EXPECT_EQ(refreshed[QStringLiteral("Comprobantes")], 1);
    w->go_module(QStringLiteral("Comprobantes"));  // current and fresh: nothing to do
    EXPECT_EQ(refreshed[QStringLiteral("Comprobantes")], 1);

    // Refreshes the current page at once and leaves the others out of date, so Inicio stays at 1
    // until it is next opened.
    w->refresh_all();
    EXPECT_EQ(refreshed[QStringLiteral("Comprobantes")], 2);
    EXPECT_EQ(refreshed[QStringLiteral("Inicio")], 1);
    EXPECT_EQ(refreshed[QStringLiteral("Nómina")], 0);

    // Inicio was out of date and goes from 1 to 2. Comprobantes is still fresh and stays at 2, and
    // the second visit to Inicio adds nothing.
    w->go_module(QStringLiteral("Inicio"));
    w->go_module(QStringLiteral("Comprobantes"));
    w->go_module(QStringLiteral("Inicio"));
    EXPECT_EQ(refreshed[QStringLiteral("Inicio")], 2);
    EXPECT_EQ(refreshed[QStringLiteral("Comprobantes")], 2);
}

// An exception from a page's refresher must not escape from navigation or open a prompt. It ends
// up as a stored event.
TEST_F(MainWindow, AFailingRefresherIsLoggedNotShown) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    auto pages = stand_in_pages({QStringLiteral("Inicio"), QStringLiteral("Comprobantes")});
    // Replaced before the list is moved into the window. The error appears only when the page is
    // first opened, not while the window is built.
    pages[1].refresh = [](QWidget&) { throw DatabaseError(QStringLiteral("tabla bloqueada")); };
    auto w = make_main(id, std::move(pages));
    w->go_module(QStringLiteral("Comprobantes"));
    EXPECT_TRUE(prompts->shown.empty());
    auto events = recent(5);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["kind"], "UI");
    EXPECT_EQ(events[0]["level"], "ERROR");
    // The message is made of the page title, the type name of the exception and its text.
    EXPECT_EQ(QString::fromStdString(events[0]["message"].get<std::string>()),
              QStringLiteral("Error refrescando Comprobantes: DatabaseError: tabla bloqueada"));
}

// The limits sit on both sides: 60 characters stay whole, 61 become 57 plus the ellipsis, so 58 in
// all, and an empty name stays empty. The tooltip keeps the full name each time.
TEST_F(MainWindow, LongNamesAreCutAfter57CharactersOnlyBeyond60) {
    struct Case {
        int length;
        bool cut;
    };
    int n = 0;
    for (const Case c : {Case{60, false}, Case{61, true}, Case{0, false}}) {
        const QString name = QString(c.length, QLatin1Char('n'));
        // The counter gives each account an RFC of its own: AAA010100AAA, then AAA010101AAA, then
        // AAA010102AAA.
        const auto id = add_account(QStringLiteral("AAA01010%1AAA").arg(n++), name);
        auto w = make_main(id);
        EXPECT_EQ(w->rfc_name_label->text(), c.cut ? name.left(57) + QStringLiteral("…") : name) << c.length;
        EXPECT_EQ(w->rfc_name_label->toolTip(), name);
    }
}

// Pages hand their selector to the shell, which fills it with the working RFC and locks it, so the
// account can only be changed for the whole window.
TEST_F(MainWindow, RfcCombosHoldOnlyTheWorkingRfcDisabled) {
    const auto one = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    const auto two = add_account(QStringLiteral("BBB010101BBB"), QStringLiteral("Dos"));
    QComboBox* combo = nullptr;
    auto pages = stand_in_pages({QStringLiteral("Inicio"), QStringLiteral("Comprobantes")});
    // The builder runs while the window is made and stores the selector in the local variable,
    // which is why the pointer is checked only after that.
    pages[1].build = [&combo](Shell& shell) -> QWidget* {
        auto* page = new QWidget;
        combo = new QComboBox(page);
        shell.register_rfc_combo(combo);
        return page;
    };
    auto w = make_main(one, std::move(pages));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->count(), 1);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("AAA010101AAA · Uno"));
    EXPECT_FALSE(combo->isEnabled());
    // The registered selector is kept up to date: its one entry is exchanged, not added to. The
    // stored last id and the permission check follow the same change.
    w->set_working_rfc(two);
    EXPECT_EQ(combo->count(), 1);
    EXPECT_EQ(combo->itemData(0).toLongLong(), two);
    EXPECT_EQ(w->rfc_code_label->text(), QStringLiteral("BBB010101BBB"));
    EXPECT_EQ(config::settings()->value(QStringLiteral("last_rfc_id")).toLongLong(), two);
    EXPECT_TRUE(w->_rfc_allowed(two));
    EXPECT_FALSE(w->_rfc_allowed(one));
}

TEST_F(MainWindow, CambiarRfcWithTheSameRfcChangesNothing) {
    const auto one = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    add_account(QStringLiteral("BBB010101BBB"), QStringLiteral("Dos"));
    auto w = make_main(one);
    w->show();
    const int before = refreshed[QStringLiteral("Inicio")];
    QString preselected;
    // Must be set before the click, because the click does not return until the modal dialog is
    // closed.
    on_next_modal([&preselected](QWidget* modal) {
        auto* chooser = qobject_cast<RfcChooser*>(modal);
        ASSERT_NE(chooser, nullptr);
        // Read before the dialog is confirmed. It shows that the chooser opens on the current
        // account, so confirming at once picks the same one.
        preselected = chooser->list->currentItem()->text();
        chooser->work_button->click();
    });
    w->change_rfc_button->click();
    EXPECT_EQ(preselected, QStringLiteral("AAA010101AAA  ·  Uno"));
    EXPECT_EQ(w->working_rfc_id(), one);
    // Choosing the same account must cause neither a refresh nor a toast.
    EXPECT_EQ(refreshed[QStringLiteral("Inicio")], before);
    EXPECT_FALSE(w->toast_frame->isVisible());
}

TEST_F(MainWindow, CambiarRfcToAnotherRfcRefreshesAndSaysSo) {
    const auto one = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    const auto two = add_account(QStringLiteral("BBB010101BBB"), QStringLiteral("Dos"));
    auto w = make_main(one);
    w->show();
    const int before = refreshed[QStringLiteral("Inicio")];
    // An ASSERT inside the handler leaves only the handler, so the checks after the click still
    // run.
    on_next_modal([](QWidget* modal) {
        auto* chooser = qobject_cast<RfcChooser*>(modal);
        ASSERT_NE(chooser, nullptr);
        // Row 1 is the second entry, the account added as BBB010101BBB. The checks on the id below
        // depend on that order.
        chooser->list->setCurrentRow(1);
        chooser->work_button->click();
    });
    w->change_rfc_button->click();
    EXPECT_EQ(w->working_rfc_id(), two);
    EXPECT_TRUE(w->rfc_allowed(two));
    EXPECT_FALSE(w->rfc_allowed(one));
    EXPECT_EQ(w->rfc_code_label->text(), QStringLiteral("BBB010101BBB"));
    // Exactly one refresh: the change must not refresh the visible page twice.
    EXPECT_EQ(refreshed[QStringLiteral("Inicio")], before + 1);
    EXPECT_TRUE(w->toast_frame->isVisible());
    EXPECT_EQ(w->toast_frame->message_label->text(), QStringLiteral("Ahora trabaja con BBB010101BBB."));
    EXPECT_EQ(w->toast_frame->color(), QStringLiteral("#14532d"));
}

// Adds nothing to the shell fixture. It gives the toast tests a suite name of their own.
class ToastTest : public ShellTest {};

// The second message takes over text, colour and timer, so the interval is 9000 and the 4000 of
// the first no longer counts.
TEST_F(ToastTest, ANewerToastReplacesTheVisibleOne) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    auto w = make_main(id);
    w->show();
    w->toast(QStringLiteral("Primero"), QString(), {}, 4000);
    w->toast(QStringLiteral("Segundo"), QString(), {}, 9000, QStringLiteral("ok"));
    Toast* t = w->toast_frame;
    EXPECT_TRUE(t->isVisible());
    EXPECT_EQ(t->message_label->text(), QStringLiteral("Segundo"));
    EXPECT_TRUE(t->hide_timer.isActive());
    EXPECT_EQ(t->hide_timer.interval(), 9000);
    EXPECT_EQ(t->color(), QStringLiteral("#14532d"));
    // Both calls pass an empty action text, which keeps the action button hidden.
    EXPECT_FALSE(t->action_button->isVisible());
    EXPECT_EQ(t->findChildren<Toast*>().size(), 0u);
    // The window holds a single toast object that is reused. Messages neither queue nor stack.
    EXPECT_EQ(w->findChildren<Toast*>().size(), 1u);
}

// "warning" is not one of the known kinds, the known one being "warn", so it falls back to the
// colour of "info".
TEST_F(ToastTest, KindsColoursAndFallback) {
    const std::pair<const char*, const char*> cases[] = {
        {"info", "#0f172a"}, {"ok", "#14532d"}, {"warn", "#7c2d12"}, {"error", "#7f1d1d"}, {"warning", "#0f172a"}};
    for (const auto& [kind, color] : cases) {
        EXPECT_EQ(Toast::color_of(QString::fromUtf8(kind)), QString::fromUtf8(color)) << kind;
    }
}

// The width stays between 320 and 560, and the toast keeps its distance from the lower right
// corner.
TEST_F(ToastTest, WidthIsClampedAndPlacementFollowsTheWindow) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    auto w = make_main(id);
    w->show();
    Toast* t = w->toast_frame;
    w->toast(QStringLiteral("Hola"));
    EXPECT_EQ(t->width(), 320);
    // Each run of nine x becomes a nine-character word with its space: 66 words and six x left
    // over, still 600 characters. The spaces give the text places to wrap.
    w->toast(QString(600, QLatin1Char('x')).replace(QStringLiteral("xxxxxxxxx"), QStringLiteral("palabras ")));
    EXPECT_LE(t->width(), 560);
    EXPECT_GE(t->width(), 320);
    // QRect's right() and bottom() name the last pixel inside, hence the extra 1. In a window 1200
    // wide, a toast 320 wide at x 856 has right() 1175, and 1200 - 1175 - 1 gives 24.
    auto distances = [&] {
        return std::pair{w->width() - t->geometry().right() - 1, w->height() - t->geometry().bottom() - 1};
    };
    EXPECT_EQ(distances(), std::pair(24, 48));
    // No new toast is requested: resizing the window alone has to move the visible one.
    w->resize(1200, 700);
    EXPECT_EQ(distances(), std::pair(24, 48));
}

TEST_F(ToastTest, TheActionHidesTheToastThenCallsBack) {
    const auto id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    auto w = make_main(id);
    w->show();
    bool called_while_hidden = false;
    Toast* t = w->toast_frame;
    // Starts as false and becomes true only if the toast is already hidden when the callback runs,
    // so a missing call and a wrong order both fail.
    w->toast(QStringLiteral("Listo"), QStringLiteral("Ver"), [&] { called_while_hidden = !t->isVisible(); });
    ASSERT_TRUE(t->action_button->isVisible());
    EXPECT_EQ(t->action_button->text(), QStringLiteral("Ver"));
    t->action_button->click();
    EXPECT_TRUE(called_while_hidden);

    bool called = false;
    // Closing by the other button hides the toast but must not run the action.
    w->toast(QStringLiteral("Otra"), QStringLiteral("Ver"), [&] { called = true; });
    t->close_button->click();
    EXPECT_FALSE(t->isVisible());
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quillan::test
