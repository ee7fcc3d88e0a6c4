// A start reduced to its restore step, for the tests that kill a restore half-way: `restore_fault_child N`
// applies the pending restore and ends the process on the spot (as a crash or a power cut would) at its
// N-th step; with N = 0 it runs to the end. It prints the outcome and how many steps it went through as
// JSON. The folders come from the environment (LOCALAPPDATA, HOME) like the program's.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "backup/restore_apply.h"

int main(int argc, char** argv) {
    const int kill_at = argc > 1 ? std::atoi(argv[1]) : 0;
    int steps = 0;
    quillan::backup::restore_testing::set_step_hook([&](const QString&, int number) {
        steps = number;
        if (number == kill_at) std::_Exit(77);
    });
    nlohmann::json out;
    try {
        const auto outcome = quillan::backup::apply_pending();
        out["result"] = outcome ? nlohmann::json{{"ok", outcome->ok}, {"message", outcome->message.toStdString()}}
                                : nlohmann::json();
    } catch (const std::exception& e) {
        out["error"] = e.what();
    }
    out["steps"] = steps;
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
