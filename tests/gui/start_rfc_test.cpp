/*
 * Checks how choose_start_rfc settles which account a session opens on, given the active accounts
 * and the stored last_rfc_id. Each test prepares those two inputs and then calls choose(). Where a
 * dialog is expected, the on_next_modal handler must be registered first, because choose() does
 * not return until that dialog has been closed.
 */
#include <QListWidget>
#include <QPushButton>

#include "core/config.h"
#include "gui/dialogs/first_rfc_dialog.h"
#include "gui/dialogs/rfc_chooser.h"
#include "gui/start_rfc.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

class StartRfcChoice : public ShellTest {
protected:
    void set_last(std::int64_t id) {
        config::settings()->setValue(QStringLiteral("last_rfc_id"), QVariant::fromValue(id));
    }
    void deactivate(std::int64_t id) {
        // Committed in a unit of work of its own, so that the separate one opened by choose()
        // reads the account as inactive.
        UnitOfWork uow;
        uow.exec("UPDATE rfc_accounts SET active = 0 WHERE id = ?", {id});
        uow.commit();
    }
    std::optional<StartRfc> choose() {
        UnitOfWork uow;
        return choose_start_rfc(uow, admin);
    }
};

TEST_F(StartRfcChoice, OneActiveAccountIsTakenWhateverLastRfcIdSays) {
    const auto one = add_account(QStringLiteral("BBB010101BBB"), QStringLiteral("Uno"));
    const auto inactive = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Inactiva"));
    deactivate(inactive);
    // The stored id names the inactive account, whose RFC also sorts before the active one, so
    // neither the setting nor RFC order could give the expected result by accident.
    set_last(inactive);
    const auto start = choose();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->rfc_id, one);
    EXPECT_FALSE(start->first_run);
}

TEST_F(StartRfcChoice, SeveralAccountsOpenOnTheLastOneWithoutAsking) {
    add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    const auto two = add_account(QStringLiteral("BBB010101BBB"), QStringLiteral("Dos"));
    set_last(two);
    EXPECT_EQ(choose()->rfc_id, two);
}

TEST_F(StartRfcChoice, AnUnknownLastRfcIdOpensTheChooserOnTheFirstRow) {
    const auto first = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    add_account(QStringLiteral("BBB010101BBB"), QStringLiteral("Dos"));
    const auto gone = add_account(QStringLiteral("CCC010101CCC"), QStringLiteral("Tres"));
    deactivate(gone);
    // One id belongs to a deactivated account and the other to no account added here; both must
    // lead to the same chooser.
    for (const std::int64_t last : {gone, std::int64_t{9999}}) {
        set_last(last);
        QString preselected;
        on_next_modal([&preselected](QWidget* modal) {
            auto* chooser = qobject_cast<RfcChooser*>(modal);
            ASSERT_NE(chooser, nullptr);
            // Read before the click, which closes the chooser; the text is compared once choose()
            // has returned.
            preselected = chooser->list->currentItem()->text();
            EXPECT_EQ(chooser->list->count(), 2);
            chooser->work_button->click();
        });
        const auto start = choose();
        ASSERT_TRUE(start) << last;
        EXPECT_EQ(start->rfc_id, first);
        EXPECT_EQ(preselected, QStringLiteral("AAA010101AAA  ·  Uno"));
    }
}

TEST_F(StartRfcChoice, LeavingTheChooserOrTheFirstRegistrationEndsTheStart) {
    // With no account registered, the dialog that opens is the registration one, and rejecting it
    // gives an empty result.
    on_next_modal([](QWidget* modal) {
        EXPECT_NE(qobject_cast<FirstRfcDialog*>(modal), nullptr);
        qobject_cast<QDialog*>(modal)->reject();
    });
    EXPECT_FALSE(choose());

    add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno"));
    add_account(QStringLiteral("BBB010101BBB"), QStringLiteral("Dos"));
    on_next_modal([](QWidget* modal) {
        auto* chooser = qobject_cast<RfcChooser*>(modal);
        ASSERT_NE(chooser, nullptr);
        chooser->cancel_button->click();
    });
    EXPECT_FALSE(choose());
}

}  // namespace
}  // namespace quillan::test
