// The updater's boxes and progress dialog: the silent start-up check and the interactive one on the real
// window, against a loopback update service. A fake launcher takes the Windows path and records the
// installer's start.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include "core/config.h"
#include "core/crypto.h"
#include "gui/prompts.h"
#include "gui/update_check.h"
#include "platform/installer.h"
#include "support/shell_fixture_gui.h"
#include "support/update_server.h"

namespace quillan::test {
namespace {

// Gives each test a loopback update service, an installer served from it and a launcher that can
// be swapped. A test picks the platform with fake_windows() or fake_elsewhere(), fills the
// catalogue with publish() and runs a check; launched and updates() then show what was started and
// what remains on disk.
class UpdateCheck : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        server = std::make_unique<UpdateServer>();
        server->serve_file("/files/setup.exe", installer);
        // Keeps the launcher that was in place so that TearDown can put it back. A test that fakes
        // no platform runs with the system's own launcher.
        saved = platform::set_installer_launcher(platform::system_installer_launcher());
    }
    void TearDown() override {
        platform::set_installer_launcher(std::move(saved));
        ShellTest::TearDown();
    }
    // The Windows path: the installer "runs", and the call is recorded.
    void fake_windows() {
        platform::InstallerLauncher fake;
        fake.available = [] { return true; };
        fake.start = [this](const QString& program, const QStringList& args, const QString& dir) {
            // Program, arguments and directory go into one flat list, so a test can compare the
            // whole call at once; an empty list means nothing was started.
            launched = QStringList{program} + args + QStringList{dir};
            return true;
        };
        platform::set_installer_launcher(fake);
    }
    // A system that cannot run the Windows installer.
    static void fake_elsewhere() {
        platform::InstallerLauncher none;
        none.available = [] { return false; };
        // Fails as well, so a call made without asking available() first would still not count as
        // a launch.
        none.start = [](const QString&, const QStringList&, const QString&) { return false; };
        platform::set_installer_launcher(none);
    }
    // The catalogue gets the SHA-256 of hashed, while /files/setup.exe serves the installer bytes
    // whatever is passed. Passing installer makes the two match; passing other bytes makes the
    // download fail its check.
    void publish(const std::string& version, bool mandatory, const QByteArray& hashed) {
        server->publish({{"latest_version", version},
                         {"update_available", true},
                         {"mandatory", mandatory},
                         {"release_notes", "Corrige la <b>DIOT</b>."},
                         {"download_url", "/files/setup.exe"},
                         {"sha256", crypto::sha256(hashed).toHex().toStdString()},
                         {"filename", "Setup.exe"}});
    }
    [[nodiscard]] QStringList updates() const {
        // Hidden files are listed too, so a leftover partial download would show up even under a
        // hidden name.
        return QDir(config::updates_dir()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    std::unique_ptr<UpdateServer> server;
    // 2097157 bytes: the odd size means the file is not a whole number of blocks for any even
    // block size.
    QByteArray installer = UpdateServer::fake_installer(2 * 1048576 + 5);
    platform::InstallerLauncher saved;
    QStringList launched;
};

TEST_F(UpdateCheck, StartUpAsksNothingWithoutAnAddressOrAService) {
    auto settings = config::settings();
    settings->setValue(config::key_update_base_url(), QString());
    settings->sync();
    // A mandatory update is waiting, so the silence can only come from the address setting; the
    // request count shows the service was not even asked.
    publish("2.10.0", true, installer);
    EXPECT_FALSE(check_for_updates_at_startup());
    EXPECT_EQ(server->requests().size(), 0u);
    // An address where nothing answers: silent too.
    const QString base = server->base_url();
    // The address was copied first, so the setting now names a port where this server no longer
    // listens.
    server.reset();
    settings->setValue(config::key_update_base_url(), base);
    settings->sync();
    EXPECT_FALSE(check_for_updates_at_startup());
    EXPECT_TRUE(prompts->shown.empty());
}

TEST_F(UpdateCheck, OffWindowsAMandatoryUpdateIsAnnouncedAndTheStartUpGoesOn) {
    fake_elsewhere();
    publish("2.10.0", true, installer);
    // The result tells the caller whether to end the start-up, which happens only once an
    // installer has been started. Here the update can only be announced, so even a mandatory one
    // gives false.
    EXPECT_FALSE(check_for_updates_at_startup());
    ASSERT_EQ(prompts->shown.size(), 1u);
    EXPECT_EQ(prompts->shown[0].kind, QStringLiteral("information"));
    EXPECT_EQ(prompts->shown[0].title, QStringLiteral("Actualización obligatoria"));
    // Only the beginning is compared, since more text follows the notes. The tags in the notes
    // must arrive unchanged.
    EXPECT_TRUE(prompts->shown[0].text.startsWith(
        QStringLiteral("Existe una actualización obligatoria.\n\nInstalada: 2.9.0\nNueva: 2.10.0\n\n"
                       "Corrige la <b>DIOT</b>.\n\n")));
    EXPECT_EQ(server->hits("/files/setup.exe"), 0);
    EXPECT_TRUE(updates().isEmpty());
}

TEST_F(UpdateCheck, OnWindowsAnAcceptedUpdateStartsTheInstallerAndEndsTheStartUp) {
    fake_windows();
    publish("2.10.0", false, installer);
    // Each question takes one queued answer. With No, the check returns false before anything is
    // downloaded; the later Yes, on the same catalogue, goes through the download to the launcher.
    prompts->questions.push_back(QMessageBox::No);
    EXPECT_FALSE(check_for_updates_at_startup());
    EXPECT_EQ(server->hits("/files/setup.exe"), 0);

    prompts->questions.push_back(QMessageBox::Yes);
    EXPECT_TRUE(check_for_updates_at_startup());
    const auto asked = prompts->find(QStringLiteral("question"), QStringLiteral("Actualización disponible"));
    // Both checks asked, so the earlier No did not silence the second one; asked[1] is the
    // question that was accepted.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(asked[1].text.endsWith(QStringLiteral("\n\n¿Desea descargarla e instalarla ahora?")));
    const QString path = QDir(config::updates_dir()).filePath(QStringLiteral("Setup.exe"));
    EXPECT_EQ(launched, (QStringList{path, QStringLiteral("/NORESTART"), QStringLiteral("/CLOSEAPPLICATIONS"),
                                     config::updates_dir()}));
    // Comparing the whole listing also rules out a temporary file left beside the installer.
    EXPECT_EQ(updates(), QStringList{QStringLiteral("Setup.exe")});
}

TEST_F(UpdateCheck, OnWindowsAFailedMandatoryDownloadIsShownAndLeavesNothing) {
    fake_windows();
    // The catalogue carries the hash of this other text, so the served installer arrives but does
    // not match.
    publish("2.10.0", true, "otro instalador");
    EXPECT_FALSE(check_for_updates_at_startup());
    // A mandatory update is announced and not asked about, which is why no answer is queued.
    ASSERT_EQ(prompts->find(QStringLiteral("information"), QStringLiteral("Actualización obligatoria")).size(), 1u);
    const auto errors = prompts->find(QStringLiteral("critical"), QStringLiteral("Actualización"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        errors[0].text.startsWith(QStringLiteral("La actualización descargada no superó la validación SHA-256.")));
    EXPECT_TRUE(launched.isEmpty());
    EXPECT_TRUE(updates().isEmpty());
}

TEST_F(UpdateCheck, InteractiveCheckOnTheWindow) {
    auto window = make_main(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    int quits = 0;
    // The three rounds share one window and one prompt record. Each waits for something no earlier
    // round produced (an information box, a warning, then a quit), so an old box cannot end a
    // later wait.
    auto check = [&] { check_for_updates_interactive(*window, [&quits] { ++quits; }); };

    // publish() sets update_available to true, yet the version equals the installed 2.9.0, so the
    // user must still be told that nothing newer exists.
    publish("2.9.0", false, installer);
    QPushButton button;
    check_for_updates_interactive(
        *window, [&quits] { ++quits; }, &button);
    EXPECT_FALSE(button.isEnabled());  // while the service is asked
    ASSERT_TRUE(wait_until([&] { return !prompts->find(QStringLiteral("information")).empty(); }));
    // Waited for separately, because the box may be recorded before the button is enabled again.
    EXPECT_TRUE(wait_until([&] { return button.isEnabled(); }));
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Actualizaciones"));
    EXPECT_EQ(prompts->shown.back().text,
              QStringLiteral("Ya utiliza la versión más reciente disponible para el canal production.\n\n"
                             "Versión instalada: 2.9.0"));

    // A refusal from the service: its own message becomes the text of the box, with the tags kept
    // as plain characters.
    server->set_catalogue(R"({"ok": false, "message": "Canal <i>cerrado</i> por mantenimiento"})");
    check();
    ASSERT_TRUE(wait_until([&] { return !prompts->find(QStringLiteral("warning")).empty(); }));
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Actualizaciones"));
    EXPECT_EQ(prompts->shown.back().text, QStringLiteral("Canal <i>cerrado</i> por mantenimiento"));

    fake_windows();
    publish("2.10.0", false, installer);
    prompts->questions.push_back(QMessageBox::Yes);
    check();
    ASSERT_TRUE(wait_until([&] { return quits == 1; }));
    // value(0) gives an empty string for an empty list, so a missing launch fails the comparison
    // instead of reading out of range.
    EXPECT_EQ(launched.value(0), QDir(config::updates_dir()).filePath(QStringLiteral("Setup.exe")));
    EXPECT_TRUE(wait_until([&] { return window->tasks_running() == 0; }));
}

// The installer has started: the program ends even when closing the window would only hide it in the tray.
TEST_F(UpdateCheck, AfterTheInstallerStartsTheProgramQuitsCompletelyFromTheTray) {
    config::settings()->setValue(config::key_close_behavior(), QStringLiteral("tray"));
    auto window = make_main(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")), true);
    window->show();
    fake_windows();
    publish("2.10.0", true, installer);
    // No quit callback is passed, so the default one has to shut the window down.
    check_for_updates_interactive(*window);
    ASSERT_TRUE(wait_until([&] { return !launched.isEmpty(); }));
    ASSERT_TRUE(wait_until([&] { return window->is_shut_down(); }));
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(prompts->find(QStringLiteral("choose")).empty());  // no close question
    EXPECT_EQ(prompts->find(QStringLiteral("information"), QStringLiteral("Actualización obligatoria")).size(), 1u);
}

// "Cancelar" in the progress dialog stops the download on its thread and leaves nothing in the updates folder.
TEST_F(UpdateCheck, CancelInTheProgressDialogLeavesNothing) {
    auto window = make_main(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    fake_windows();
    server->serve_file("/files/slow.exe", installer, false, 50);  // 32 pieces, 50 ms apart
    // Written out because publish() points at /files/setup.exe. The hash is the right one, so a
    // failed check cannot be what stops this download. At 32 pieces of 50 ms it lasts about 1.6 s,
    // long enough to find the dialog and click.
    server->publish({{"latest_version", "2.10.0"},
                     {"update_available", true},
                     {"mandatory", false},
                     {"download_url", "/files/slow.exe"},
                     {"sha256", crypto::sha256(installer).toHex().toStdString()},
                     {"filename", "Setup.exe"}});
    prompts->questions.push_back(QMessageBox::Yes);
    int quits = 0;
    check_for_updates_interactive(*window, [&quits] { ++quits; });
    QProgressDialog* dialog = nullptr;
    ASSERT_TRUE(wait_until([&] {
        // Looked up on each pass, since the dialog appears only after the service has answered and
        // the question is accepted. A value above 0 means data has arrived, so the click
        // interrupts a running download.
        dialog = window->findChild<QProgressDialog*>();
        return dialog != nullptr && dialog->isVisible() && dialog->value() > 0;
    }));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Actualización"));
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Descargando actualización..."));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    auto* cancel = dialog->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancelar"));
    cancel->click();
    ASSERT_TRUE(wait_until([&] { return !prompts->find(QStringLiteral("critical")).empty(); }));
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Actualización"));
    EXPECT_EQ(prompts->shown.back().text, QStringLiteral("La descarga fue cancelada por el usuario."));
    // findChild would also return a hidden dialog, so this waits until it is really gone from the
    // window.
    EXPECT_TRUE(wait_until([&] { return window->findChild<QProgressDialog*>() == nullptr; }));
    EXPECT_TRUE(launched.isEmpty());
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(updates().isEmpty());
}

// The real boxes show what a server sends as plain text: markup in a refusal or in release notes is never
// rendered.
TEST(QtPromptsText, BoxesShowTheirTextAsPlainText) {
    const std::unique_ptr<Prompts> real = make_qt_prompts();
    QStringList shown;
    QTimer poll;
    // Each box call below blocks until its box is closed, so the timer has to inspect and answer
    // the box from inside that wait. It must be running before the first box opens.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Ticks that fall between two boxes find no message box and do nothing.
        if (!box) return;
        shown << (box->textFormat() == Qt::PlainText ? QStringLiteral("plain") : QStringLiteral("rich"));
        // Clicks the default button, or Ok when there is none. For the question the default is
        // Yes, which is the answer expected below.
        box->button(box->defaultButton() ? box->standardButton(box->defaultButton()) : QMessageBox::Ok)->click();
    });
    poll.start(10);
    const QString text = QStringLiteral("Canal <b>cerrado</b>");
    real->warning(nullptr, QStringLiteral("Actualizaciones"), text);
    real->information(nullptr, QStringLiteral("Actualizaciones"), text);
    real->critical(nullptr, QStringLiteral("Actualización"), text);
    EXPECT_EQ(real->question(nullptr, QStringLiteral("Actualización disponible"), text,
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes),
              QMessageBox::Yes);
    // One entry for each of the four boxes, so a box that was skipped or seen twice would also
    // fail here.
    EXPECT_EQ(shown, QStringList(4, QStringLiteral("plain")));
}

}  // namespace
}  // namespace quillan::test
