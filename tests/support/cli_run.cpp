/*
 * Runs the built program as a child process and gathers its exit code and both output streams for
 * the caller.
 */
#include "support/cli_run.h"

#include <gtest/gtest.h>

#include <QProcess>

#include "support/temp_env.h"

namespace quillan::test {

nlohmann::ordered_json CliRun::json() const {
    return nlohmann::ordered_json::parse(out.constData(), out.constData() + out.size(), nullptr, false);
}

CliRun run_quillan(const QStringList& args, const QByteArray& input) {
    QProcess p;
    p.start(built_program(QStringLiteral("quillan")), args);
    EXPECT_TRUE(p.waitForStarted(30000));
    if (!input.isEmpty()) p.write(input);
    // Signals end of input even when nothing was written; a child reading to the end would
    // otherwise keep waiting.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
}

}  // namespace quillan::test
