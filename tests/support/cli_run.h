#pragma once
// Running the built `quillan` program as a user would, for the command-line tests.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

namespace quillan::test {

struct CliRun {
    int code = -1;
    QByteArray out, err;

    // Standard output read as JSON (a discarded value when it is not JSON).
    [[nodiscard]] nlohmann::ordered_json json() const;
    [[nodiscard]] QString err_text() const { return QString::fromUtf8(err); }
};

// Runs `quillan args…` with `input` on its standard input (then closed) and waits for it to end.
CliRun run_quillan(const QStringList& args, const QByteArray& input = QByteArray());

}  // namespace quillan::test
