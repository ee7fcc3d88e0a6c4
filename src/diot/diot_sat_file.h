#pragma once
// The SAT's DIOT text file: each record checked against the 2025 layout rules, then written as one
// pipe-separated line of 54 fields ending in CR LF, UTF-8 without a byte-order mark.
#include <QByteArray>
#include <QStringList>
#include <vector>

#include "core/json.h"
#include "diot/diot2025.h"

namespace quillan::diot {

// The problems of one record, in rule order; empty when it passes.
[[nodiscard]] QStringList validate_record(const DiotRecord& record);

// The file's bytes. ValidationError listing every problem of every record ("Registro {n}: ..."), one per
// line, when any record fails; also when there is no record at all, so an empty file is never offered.
[[nodiscard]] QByteArray make_sat_txt(const std::vector<DiotRecord>& records);

// The description of the layout: version, encoding, separator, header, field count, fields and sections.
[[nodiscard]] ordered_json schema_catalog();

}  // namespace quillan::diot
