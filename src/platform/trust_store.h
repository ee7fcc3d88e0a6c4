#pragma once
// Which certificate authorities an HTTPS client trusts besides the bundle the program ships.
namespace quillan::platform {

// True where the operating system keeps its own store of trusted authorities that TLS clients must consult
// (Windows): its users' corporate proxies and the SAT's current chain are installed there, not in a file.
[[nodiscard]] bool has_system_trust_store();

}  // namespace quillan::platform
