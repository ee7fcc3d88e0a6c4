// `quillan rfc add|list`, run as a user would: the real program, the passphrase on standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <QProcess>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "support/cli_run.h"
#include "support/temp_env.h"
#include "support/test_efirma.h"

namespace quillan {
namespace {

// Registers an account through the real program and checks that the passphrase is taken from
// standard input, either piped or typed at a terminal, and is never shown. The fixture makes a
// test e.firma in a temporary environment, and add_args builds the command line around its files.
// Each test then supplies the passphrase in its own way. Where a test goes on to run the list
// command, that is a separate process, so it shows what was really stored.
class RfcCommandsTest : public ::testing::Test {
protected:
    // The RFC is given in lower case with a leading space, while the tests expect "PELJ800101AB1"
    // back, so trimming and upper-casing are covered too. The passphrase is left out on purpose.
    QStringList add_args(const QString& cer, const QString& key) const {
        return {QStringLiteral("rfc"),    QStringLiteral("add"),
                QStringLiteral("--rfc"),  QStringLiteral(" pelj800101ab1"),
                QStringLiteral("--name"), QStringLiteral("Juana Pérez"),
                QStringLiteral("--cer"),  cer,
                QStringLiteral("--key"),  key};
    }
    // Must stay declared before e_: members are initialised in declaration order, and e_ creates
    // its files under a path taken from env_.
    test::TempEnv env_;
    test::TestEfirma e_ = test::make_test_efirma(env_.path(QStringLiteral("fiel")));
};

TEST_F(RfcCommandsTest, AddReadsThePassphraseFromStandardInput) {
    // The failed attempt comes first, so the single row listed at the end also shows that a wrong
    // passphrase stores no account.
    test::CliRun wrong = test::run_quillan(add_args(e_.cer, e_.key), "equivocada\n");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_TRUE(wrong.out.isEmpty());
    EXPECT_EQ(
        QString::fromUtf8(wrong.err),
        QStringLiteral("No fue posible abrir la llave .key. Verifique el archivo y la contraseña de la e.firma.\n"));

    // This run uses the PEM copies and ends the line with "\r\n". Both characters have to be
    // dropped, since a carriage return left on the passphrase would make it a different one.
    test::CliRun ok = test::run_quillan(add_args(e_.cer_pem, e_.key_pem), e_.passphrase.toUtf8() + "\r\n");
    ASSERT_EQ(ok.code, 0) << ok.err.toStdString();
    auto account = nlohmann::ordered_json::parse(ok.out.toStdString());
    EXPECT_EQ(account["id"], 1);
    EXPECT_EQ(account["rfc"], "PELJ800101AB1");
    EXPECT_EQ(account["name"], "Juana Pérez");
    EXPECT_EQ(account["status"], "VIGENTE");
    EXPECT_EQ(account["valid_from"], e_.valid_from.toString(Qt::ISODate).toStdString());
    EXPECT_EQ(account["valid_to"], e_.valid_to.toString(Qt::ISODate).toStdString());
    // ordered_json keeps the printed order, so comparing the key list fixes both the order of the
    // fields and the fact that there are no others.
    std::vector<std::string> keys;
    for (const auto& item : account.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "rfc", "name", "status", "valid_from", "valid_to"}));

    test::CliRun list = test::run_quillan({QStringLiteral("rfc"), QStringLiteral("list")});
    ASSERT_EQ(list.code, 0) << list.err.toStdString();
    auto rows = nlohmann::ordered_json::parse(list.out.toStdString());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["rfc"], "PELJ800101AB1");
    EXPECT_EQ(rows[0]["status"], "VIGENTE");
}

TEST_F(RfcCommandsTest, PassphraseIsNeverAnArgument) {
    QStringList args = add_args(e_.cer, e_.key);
    // The passphrase on standard input is correct, so exit 2 can only come from the extra option.
    // The usage error must not repeat the value that followed it.
    args << QStringLiteral("--password") << e_.passphrase;
    test::CliRun r = test::run_quillan(args, e_.passphrase.toUtf8() + "\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_FALSE(r.err.contains(e_.passphrase.toUtf8()));
    test::CliRun empty = test::run_quillan(add_args(e_.cer, e_.key));  // nothing on standard input
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(QString::fromUtf8(empty.err), QStringLiteral("Capture la contraseña de la llave privada .key.\n"));
    // An empty list shows that neither of the two refused attempts left an account behind.
    test::CliRun list = test::run_quillan({QStringLiteral("rfc"), QStringLiteral("list")});
    EXPECT_EQ(list.out.trimmed(), QByteArray("[]"));
}

// At a terminal the passphrase is asked for and what is typed is not shown: the terminal's echo is off
// while the prompt waits, and nothing of the passphrase comes back on the terminal's output.
TEST_F(RfcCommandsTest, AtATerminalThePassphraseIsAskedForWithoutEcho) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // grantpt and unlockpt have to succeed before the slave side can be opened.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const QString slave_name = QString::fromLocal8Bit(::ptsname(master));
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);  // kept open: the terminal outlives the child
    ASSERT_GE(slave, 0);

    QProcess p;
    // Only standard input is the terminal. Standard error stays a pipe, which is where the prompt
    // is read below.
    p.setStandardInputFile(slave_name);
    p.start(test::built_program(QStringLiteral("quillan")), add_args(e_.cer, e_.key));
    ASSERT_TRUE(p.waitForStarted(30000));
    QByteArray err;
    // Waits at most 300 times 100 ms, about 30 seconds, and stops early once the ": " that ends
    // the prompt arrives or the child exits.
    for (int tries = 0; tries < 300 && !err.contains(": ") && p.state() == QProcess::Running; ++tries) {
        p.waitForReadyRead(100);
        err += p.readAllStandardError();
    }
    EXPECT_EQ(QString::fromUtf8(err), QStringLiteral("Contraseña de la llave privada (.key) de la e.firma: "));
    // The mode belongs to the terminal and not to a descriptor, so the test's own slave descriptor
    // sees what the child set. It has to be read before typing, while the prompt is still waiting.
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    EXPECT_EQ(mode.c_lflag & ECHO, 0u);

    const QByteArray typed = e_.passphrase.toUtf8() + "\n";
    // Bytes written to the master reach the child as if typed; the newline completes the line it
    // is waiting for.
    ASSERT_EQ(::write(master, typed.constData(), static_cast<size_t>(typed.size())), typed.size());
    ASSERT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // Read again after the child has gone: a program that exited with echo off would leave the
    // user typing blind in their shell.
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    EXPECT_NE(mode.c_lflag & ECHO, 0u) << "echo restored";

    ::fcntl(master, F_SETFL, O_NONBLOCK);
    QByteArray shown;
    char buffer[512];
    // Collects what the terminal would have displayed. The master was made non-blocking just above
    // because the slave is still open: once drained, read returns -1 and ends the loop instead of
    // waiting for more.
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
    EXPECT_FALSE(shown.contains(e_.passphrase.toUtf8())) << shown.toStdString();
    ::close(slave);
    ::close(master);
}

}  // namespace
}  // namespace quillan
