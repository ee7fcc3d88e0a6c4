#pragma once
// The working RFC at start-up: the first registration when there is no active account, the only account,
// the last one used, or the user's choice.
#include <cstdint>
#include <optional>

namespace quillan {

class UnitOfWork;
struct User;

struct StartRfc {
    std::int64_t rfc_id = 0;
    bool first_run = false;  // the account was registered just now
};

// Nothing when the user leaves the first-RFC dialog or the chooser. Reads last_rfc_id from the settings.
[[nodiscard]] std::optional<StartRfc> choose_start_rfc(UnitOfWork& uow, const User& admin);

}  // namespace quillan
