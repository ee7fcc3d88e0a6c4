#pragma once
// Exact decimal numbers for every amount: no binary floating point in any sum.
#include <QString>
#include <boost/multiprecision/cpp_dec_float.hpp>
#include <optional>

namespace quillan {

class Decimal {
public:
    using Backend = boost::multiprecision::number<boost::multiprecision::cpp_dec_float<40>>;
    enum class Rounding { HalfEven, HalfUp };

    Decimal() = default;
    Decimal(int v) : value_(v) {}  // NOLINT: small integers read naturally in sums
    Decimal(long long v) : value_(v) {}

    // Reads decimal text ("12", "-0.50", "1e3", surrounding blanks allowed); nullopt when it is not a number.
    [[nodiscard]] static std::optional<Decimal> parse(const QString& text);
    // Like parse, but anything unreadable (empty, absent, garbage) counts as 0.
    [[nodiscard]] static Decimal parse_or_zero(const QString& text);
    [[nodiscard]] static Decimal from_double(double v);

    [[nodiscard]] Decimal rounded(int scale, Rounding mode = Rounding::HalfEven) const;
    // Fixed text with exactly `scale` decimals ("16.00"), rounded first.
    [[nodiscard]] QString to_text(int scale, Rounding mode = Rounding::HalfEven) const;
    // Shortest exact text ("16", "0.1", "-3.25").
    [[nodiscard]] QString to_text() const;
    [[nodiscard]] double to_double() const;

    [[nodiscard]] bool is_zero() const { return value_.is_zero(); }
    [[nodiscard]] bool is_negative() const { return value_ < 0; }
    [[nodiscard]] Decimal abs() const;

    Decimal& operator+=(const Decimal& o) {
        value_ += o.value_;
        return *this;
    }
    Decimal& operator-=(const Decimal& o) {
        value_ -= o.value_;
        return *this;
    }
    Decimal& operator*=(const Decimal& o) {
        value_ *= o.value_;
        return *this;
    }
    Decimal& operator/=(const Decimal& o) {
        value_ /= o.value_;
        return *this;
    }
    friend Decimal operator+(Decimal a, const Decimal& b) { return a += b; }
    friend Decimal operator-(Decimal a, const Decimal& b) { return a -= b; }
    friend Decimal operator*(Decimal a, const Decimal& b) { return a *= b; }
    friend Decimal operator/(Decimal a, const Decimal& b) { return a /= b; }
    friend Decimal operator-(const Decimal& a) {
        Decimal r;
        r.value_ = -a.value_;
        return r;
    }
    friend bool operator==(const Decimal& a, const Decimal& b) { return a.value_ == b.value_; }
    friend auto operator<=>(const Decimal& a, const Decimal& b) {
        return a.value_ < b.value_   ? std::strong_ordering::less
               : a.value_ > b.value_ ? std::strong_ordering::greater
                                     : std::strong_ordering::equal;
    }

private:
    explicit Decimal(Backend v) : value_(std::move(v)) {}
    Backend value_{0};
};

}  // namespace quillan
