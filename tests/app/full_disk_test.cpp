// A full disk under the data folder: the programs name it as the cause. The data folder is a small tmpfs
// mounted in a private mount namespace (unshare), filled before the program runs.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include "core/config.h"
#include "support/temp_env.h"
#include "support/test_efirma.h"

namespace quillan {
namespace {

struct ShellRun {
    int code = -1;
    QString out, err;
};

// `-r` maps the current user to root inside a new user namespace and `-m` adds a mount namespace.
// The script can therefore mount a tmpfs without real privileges, and the mount disappears with
// the shell.
ShellRun shell_in_namespace(const QString& script) {
    QProcess p;
    p.start(QStringLiteral("unshare"), {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"), script});
    p.closeWriteChannel();
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// Tries a real mount, since `unshare` may be installed and still be refused by the system. The
// `&&` lets "ok" through just when the mount worked; a missing `unshare` gives empty output and so
// false. The static keeps the answer for the later tests of this process.
bool private_mounts_work() {
    static const bool works =
        shell_in_namespace(QStringLiteral("mount -t tmpfs -o size=1m tmpfs /tmp && echo ok")).out.trimmed() ==
        QStringLiteral("ok");
    return works;
}

// Runs `command` after `quillan init` in a data folder on a 2 MiB tmpfs that is then filled up.
ShellRun on_full_disk(const QString& command) {
    const QString quillan = test::built_program(QStringLiteral("quillan"));
    // Under `set -e` a failed mount or `init` ends the script before the command. Writing 8 MiB
    // into 2 MiB has to fail, so `|| true` lets the script go on. The command comes last, after
    // `set +e`, which makes its exit code the one returned.
    return shell_in_namespace(
        QStringLiteral("set -e\n"
                       "mkdir -p \"$LOCALAPPDATA\"\nmount -t tmpfs -o size=2m tmpfs \"$LOCALAPPDATA\"\n"
                       "'%1' init >/dev/null\n"
                       "head -c 8388608 /dev/zero > \"$LOCALAPPDATA/relleno\" 2>/dev/null || true\n"
                       "set +e\n%2\n")
            .arg(quillan, command));
}

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running.
        if (!private_mounts_work()) GTEST_SKIP() << "no private mount namespace here (unshare -rm)";
    }
    test::TempEnv env;
};

TEST_F(FullDiskTest, RfcAddSaysTheDiskIsFull) {
    // The certificate and key are made before the disk is filled, so the failure comes from what
    // `rfc add` writes.
    const test::TestEfirma e = test::make_test_efirma(env.path(QStringLiteral("fiel")));
    // The passphrase goes in through the pipe, whose exit code is that of its last program, `rfc
    // add`.
    const ShellRun r =
        on_full_disk(QStringLiteral("printf '%1\\n' | '%2' rfc add --rfc %3 --name Prueba --cer '%4' --key '%5'")
                         .arg(e.passphrase, test::built_program(QStringLiteral("quillan")), e.rfc, e.cer, e.key));
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("No hay espacio en disco")) ||
                r.err.contains(QStringLiteral("no hay espacio en disco")))
        << r.err.toStdString();
    // SQLite's raw text would mean that the cause was not translated.
    EXPECT_FALSE(r.err.contains(QStringLiteral("disk I/O error"))) << r.err.toStdString();
}

TEST_F(FullDiskTest, TheWindowSaysTheDiskIsFullNotThatItIsAlreadyOpen) {
    // This log must lie outside the small disk: that one is full, and its mount cannot be seen
    // from the test process.
    const QString prompts = env.path(QStringLiteral("prompts.log"));
    qputenv("QUILLAN_PROMPTS_LOG", prompts.toUtf8());
    const ShellRun r =
        on_full_disk(QStringLiteral("'%1'").arg(test::built_program(QStringLiteral("cfdi-quillan-pro"))));
    qunsetenv("QUILLAN_PROMPTS_LOG");
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    QFile f(prompts);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString shown = QString::fromUtf8(f.readAll());
    // The lock file is what fails to be written here, so the message must name it and come before
    // any other prompt.
    EXPECT_TRUE(shown.startsWith(QStringLiteral("critical|Error de inicio|No hay espacio en disco: no se pudo crear el "
                                                "archivo de bloqueo ") +
                                 config::lock_file()))
        << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("ya está abierto")));
}

}  // namespace
}  // namespace quillan
