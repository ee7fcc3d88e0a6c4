/*
 * Checks how the several forms of a SAT state reduce to one number, with -1 for what cannot be
 * read.
 */
#include <gtest/gtest.h>

#include "retentions/retention_ws.h"

namespace quillan::retentions {
namespace {

TEST(RetentionState, NamesNumbersAndEnumerationValues) {
    // Names match in either case and after a prefix, but "En proceso" without its underscore gives
    // -1. Objects are read through "value".
    const struct {
        ordered_json value;
        int state;
    } cases[] = {
        {"TERMINADA", 3},
        {"3", 3},
        {3, 3},
        {{{"value", 3}}, 3},
        {{{"value", "5"}}, 5},
        {"Solicitud ACEPTADA", 1},
        {"en_proceso", 2},
        {"En proceso", -1},
        {"RECHAZADA", 5},
        {"VENCIDA", 6},
        {"ERROR", 4},
        {nullptr, -1},
        {ordered_json::object(), -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(retention_state(c.value), c.state) << c.value.dump();
    EXPECT_EQ(retention_state_text(3), QStringLiteral("Solicitud TERMINADA. Puede descargar los paquetes."));
}

}  // namespace
}  // namespace quillan::retentions
