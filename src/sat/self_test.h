#pragma once
// The start-up self-test's checks of the two SAT clients: each loads what its client needs (endpoints,
// HTTP client, answer reader, canonical signing pieces) without talking to the SAT.
#include <QString>
#include <functional>
#include <utility>
#include <vector>

namespace quillan::sat {

// In order: the CFDI mass-download client, then the retention client.
[[nodiscard]] std::vector<std::pair<QString, std::function<void()>>> sat_self_test_checks();

}  // namespace quillan::sat
