/*
 * Checks Decimal from text to text: parsing, exact addition and rounding to a scale. The tables
 * feed literals through parse or parse_or_zero and compare the printed result, so a row tests
 * parsing and printing together, and a failure names the input text.
 */
#include <gtest/gtest.h>

#include "core/decimal.h"

namespace quillan {
namespace {

TEST(DecimalTest, ParsesDecimalTextAndRejectsTheRest) {
    struct Case {
        const char* text;
        const char* expected;  // nullptr = not a number
    } cases[] = {{"12", "12"},     {" -0.50 ", "-0.5"}, {"1e3", "1000"},  {".25", "0.25"}, {"", nullptr},
                 {"abc", nullptr}, {"1,000", nullptr},  {"NaN", nullptr}, {"0.1", "0.1"},  {"+3.", "3"}};
    for (const Case& c : cases) {
        auto d = Decimal::parse(QString::fromLatin1(c.text));
        // Rejected text must give an empty optional, and zero through parse_or_zero. The comma in
        // 1,000 is refused rather than dropped, while outer blanks, a plus sign and a bare point
        // are accepted.
        if (c.expected == nullptr) {
            EXPECT_FALSE(d.has_value()) << c.text;
            EXPECT_TRUE(Decimal::parse_or_zero(QString::fromLatin1(c.text)).is_zero()) << c.text;
        } else {
            ASSERT_TRUE(d.has_value()) << c.text;
            EXPECT_EQ(d->to_text(), QString::fromLatin1(c.expected)) << c.text;
        }
    }
}

TEST(DecimalTest, SumsAreExact) {
    Decimal sum;
    // With binary doubles ten additions of 0.1 give 0.9999999999999999, so equality with 1 shows
    // that the sum is decimal.
    for (int i = 0; i < 10; ++i) sum += Decimal::parse_or_zero(QStringLiteral("0.1"));
    EXPECT_EQ(sum, Decimal(1));
    EXPECT_EQ(sum.to_double(), 1.0);
    EXPECT_EQ(Decimal::parse_or_zero(QStringLiteral("0.1")).to_double(), 0.1);
}

// HalfEven takes a tie to the even digit, 2.345 to 2.34 but 2.355 to 2.36; HalfUp takes it away
// from zero, so -2.345 gives -2.35.
TEST(DecimalTest, RoundsToScale) {
    struct Case {
        const char* value;
        int scale;
        Decimal::Rounding mode;
        const char* expected;
    } cases[] = {
        {"2.345", 2, Decimal::Rounding::HalfEven, "2.34"},
        {"2.355", 2, Decimal::Rounding::HalfEven, "2.36"},
        {"2.345", 2, Decimal::Rounding::HalfUp, "2.35"},
        {"-2.345", 2, Decimal::Rounding::HalfUp, "-2.35"},
        {"16", 2, Decimal::Rounding::HalfEven, "16.00"},
        {"1", 6, Decimal::Rounding::HalfEven, "1.000000"},
        {"-0.001", 2, Decimal::Rounding::HalfEven, "0.00"},
        {"2.5", 0, Decimal::Rounding::HalfEven, "2"},
        {"3.5", 0, Decimal::Rounding::HalfEven, "4"},
        {"-7.5", 0, Decimal::Rounding::HalfUp, "-8"},
        {"123456789012345.678", 2, Decimal::Rounding::HalfEven, "123456789012345.68"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decimal::parse_or_zero(QString::fromLatin1(c.value)).to_text(c.scale, c.mode),
                  QString::fromLatin1(c.expected))
            << c.value;
    }
}

}  // namespace
}  // namespace quillan
