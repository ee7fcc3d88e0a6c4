#pragma once
// Version strings of the update service: "major.minor.patch", optionally followed by a pre-release tag
// alpha, beta or rc (any case), with an optional "-" or "." before the tag and an optional "." or "-"
// between the tag and its number ("2.9.0-rc.1", "2.9.0beta2", "2.9.0.alpha").
#include <QString>
#include <compare>

namespace quillan::support {

// Compared field by field: a pre-release sorts before its release (alpha -3, beta -2, rc -1, none 0), and a
// string that does not parse sorts before every real version, as (0, 0, 0, -99, 0).
struct VersionKey {
    long long major = 0;
    long long minor = 0;
    long long patch = 0;
    int tag_rank = 0;
    long long tag_number = 0;
    auto operator<=>(const VersionKey&) const = default;
};

inline constexpr VersionKey UNPARSABLE_VERSION{0, 0, 0, -99, 0};

[[nodiscard]] VersionKey version_key(const QString& version);

}  // namespace quillan::support
