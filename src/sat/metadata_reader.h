#pragma once
// The SAT's metadata text: one record per line, fields separated by "~" with no quoting, a header line that
// names the columns. Columns are found by name, so extra columns, missing trailing values and a trailing "~"
// are all read alike. Files written with CRLF end their records with CRLF only: a bare LF inside a record
// (names sometimes carry one) is removed. A leading UTF-8 BOM is skipped.
//
// The reader is fed in pieces and hands each record to a sink as views into its own buffer, so memory stays
// flat whatever the size of the file. Input that cannot be a metadata file (a NUL byte, a record longer than
// MAX_METADATA_RECORD_BYTES, a header without "Uuid") is refused with ZipError. One reader per thread.
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillan::sat {

class ZipReader;

inline constexpr std::size_t MAX_METADATA_RECORD_BYTES = 64 * 1024;

// One record, as the file spells it (not trimmed, not checked). Absent columns are empty.
struct MetadataRecord {
    std::string_view uuid;
    std::string_view rfc_emisor;
    std::string_view nombre_emisor;
    std::string_view rfc_receptor;
    std::string_view nombre_receptor;
    std::string_view rfc_pac;
    std::string_view fecha_emision;
    std::string_view fecha_certificacion;
    std::string_view monto;
    std::string_view efecto;
    std::string_view estatus;
    std::string_view fecha_cancelacion;
    // From the "_tercero" file, joined on the UUID; empty when the document has none.
    std::string_view rfc_a_cuenta_terceros;
    std::string_view nombre_a_cuenta_terceros;
};

class MetadataReader {
public:
    using Sink = std::function<void(const MetadataRecord&)>;
    explicit MetadataReader(Sink sink);

    void feed(const char* data, std::size_t size);
    // Reads the last record when the file does not end with a line break. Refuses a file without a header.
    void finish();

    [[nodiscard]] std::int64_t records() const { return records_; }

private:
    void end_record(std::string_view record);
    void read_header();
    void read_record();

    Sink sink_;
    std::string line_;
    std::vector<std::string_view> fields_;
    std::vector<int> slots_;  // column index -> member of MetadataRecord (-1: ignored)
    bool header_done_ = false;
    bool mode_known_ = false;
    bool crlf_ = false;
    bool at_start_ = true;
    std::int64_t records_ = 0;
};

// The "_tercero" file's contents by upper-case UUID: (RfcACuentaTerceros, NombreACuentaTerceros).
using TerceroMap = std::unordered_map<std::string, std::pair<std::string, std::string>>;

// Reads a "_tercero" file fed in one piece or several (the same rules as the main file).
class TerceroReader {
public:
    TerceroReader();
    void feed(const char* data, std::size_t size) { reader_.feed(data, size); }
    void finish() { reader_.finish(); }
    [[nodiscard]] TerceroMap take() { return std::move(map_); }

private:
    TerceroMap map_;
    MetadataReader reader_;
};

// The canonical UUID (upper case, 8-4-4-4-12 hexadecimal) or the empty text when `uuid` is not one.
[[nodiscard]] QString canonical_uuid(std::string_view uuid);

// Reads every ".txt" entry of a metadata package: the "_tercero" files first, then the others, each record
// carrying its third-party columns. Entries that are not text are skipped. A text entry over the
// compression ratio of MAX_ENTRY_RATIO is refused before anything is read (the archive-wide limits were
// checked when the reader opened). Returns the number of records handed to `sink`.
std::int64_t read_metadata_package(const ZipReader& zip, const MetadataReader::Sink& sink);

}  // namespace quillan::sat
