#pragma once
// The provider settings file (data/diot_provider_config.json): per owner RFC, each provider's DIOT
// classification. Written whole and atomically; never replaced when it could not be read.
#include <QString>
#include <map>

#include "core/json.h"
#include "diot/diot_aggregate.h"

namespace quillan::diot {

enum class StoreState { Missing, Ok, Unreadable };

struct StoreLoad {
    ordered_json data = ordered_json::object();  // owner -> provider -> fields
    StoreState state = StoreState::Missing;
};

// The file and whether it could be read (Unreadable: not readable, not JSON or not an object of objects).
[[nodiscard]] StoreLoad load_checked();
// The whole file; an empty map when it is missing or unreadable.
[[nodiscard]] ordered_json load_all();
// Writes the whole map (data folder created if needed) through the atomic secret-file writer.
void save_all(const ordered_json& data);

// The configurations stored under exactly this owner key, by provider RFC. ValidationError when a stored
// provider has a member that is not a configuration field, a value that is not text, or no `rfc`.
[[nodiscard]] std::map<QString, ProviderConfig> configs_for_owner(const QString& owner_rfc);
[[nodiscard]] std::map<QString, ProviderConfig> configs_in(const ordered_json& data, const QString& owner_rfc);

// Sets one provider's configuration (missing fields take their defaults) and saves the file; returns the
// stored fields. ValidationError with the validation messages joined by "; ", changing nothing. When the
// existing file cannot be read it is renamed aside with a time stamp, byte for byte, and nothing is saved.
ordered_json upsert(const QString& owner_rfc, const QString& rfc, const std::map<QString, QString>& data);

}  // namespace quillan::diot
