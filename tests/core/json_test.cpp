/*
 * Checks JSON output: object keys keep their insertion order, UTF-8 stays readable and control
 * characters are escaped.
 */
#include <gtest/gtest.h>

#include <QDate>

#include "core/json.h"

namespace quillan {
namespace {

TEST(JsonTest, CompactWithBlanksAndUnescapedUtf8) {
    ordered_json v = ordered_json::object();
    v["b"] = "Ñandú \"x\"\n";
    v["a"] = ordered_json::array({1, 2.5, 3.0, true, nullptr});
    v["e"] = ordered_json::object();
    v["c"] = "\x01";
    EXPECT_EQ(dumps(v),
              "{\"b\": \"Ñandú \\\"x\\\"\\n\", \"a\": [1, 2.5, 3.0, true, null], \"e\": {}, \"c\": \"\\u0001\"}");
}

TEST(JsonTest, ValuesWithoutJsonFormBecomeText) {
    // QDate has no JSON type, so it becomes ISO text, while a number stays a number and an invalid
    // QVariant becomes null.
    EXPECT_EQ(to_json(QVariant(QDate(2026, 1, 2))), "2026-01-02");
    EXPECT_EQ(to_json(QVariant(42)), 42);
    EXPECT_TRUE(to_json(QVariant()).is_null());
}

}  // namespace
}  // namespace quillan
