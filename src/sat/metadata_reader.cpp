/*
 * Turns metadata text that arrives in arbitrary pieces into records of string views, and joins
 * third-party data to them by UUID. feed() cuts the text at line breaks, end_record() splits a
 * record at each tilde, and the first record that is not blank goes to read_header(), whose column
 * map read_record() applies to the rest. This state belongs to one file, so each entry gets a new
 * reader, fed in order and closed with finish(). read_metadata_package() loads the third-party
 * files first, because main records go straight to the sink and cannot be completed later.
 */
#include "sat/metadata_reader.h"

#include <QRegularExpression>
#include <cstring>

#include "core/errors.h"
#include "sat/zip_reader.h"

namespace quillan::sat {

namespace {

// The members of MetadataRecord in the order of COLUMN_NAMES.
constexpr std::string_view MetadataRecord::*const MEMBERS[] = {
    &MetadataRecord::uuid,
    &MetadataRecord::rfc_emisor,
    &MetadataRecord::nombre_emisor,
    &MetadataRecord::rfc_receptor,
    &MetadataRecord::nombre_receptor,
    &MetadataRecord::rfc_pac,
    &MetadataRecord::fecha_emision,
    &MetadataRecord::fecha_certificacion,
    &MetadataRecord::monto,
    &MetadataRecord::efecto,
    &MetadataRecord::estatus,
    &MetadataRecord::fecha_cancelacion,
    &MetadataRecord::rfc_a_cuenta_terceros,
    &MetadataRecord::nombre_a_cuenta_terceros,
};
// The index found here picks the member in MEMBERS, so a new column needs the same place in both
// arrays. The names are lower case because read_header() lowers the file's names, and uuid must
// stay at index 0, which read_header() tests for.
constexpr std::string_view COLUMN_NAMES[] = {
    "uuid",
    "rfcemisor",
    "nombreemisor",
    "rfcreceptor",
    "nombrereceptor",
    "rfcpac",
    "fechaemision",
    "fechacertificacionsat",
    "monto",
    "efectocomprobante",
    "estatus",
    "fechacancelacion",
    "rfcacuentaterceros",
    "nombreacuentaterceros",
};

constexpr char BOM[] = "\xEF\xBB\xBF";

[[noreturn]] void refuse(const QString& why) {
    throw ZipError(QStringLiteral("El archivo de metadatos del SAT no es válido: ") + why);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_text_entry(const QString& name) {
    return name.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive) && !name.endsWith(QLatin1Char('/')) &&
           !name.startsWith(QLatin1String("__MACOSX/"));
}

// Expects a name that passed is_text_entry(), so the four characters cut off are the extension:
// "X_tercero.txt" is tested as "X_tercero".
bool is_tercero_entry(const QString& name) {
    return name.chopped(4).endsWith(QLatin1String("_tercero"), Qt::CaseInsensitive);
}

}  // namespace

MetadataReader::MetadataReader(Sink sink) : sink_(std::move(sink)) { line_.reserve(4096); }

void MetadataReader::feed(const char* data, std::size_t size) {
    if (size == 0) return;
    if (std::memchr(data, '\0', size) != nullptr) refuse(QStringLiteral("contiene datos binarios."));
    const char* p = data;
    const char* end = data + size;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!nl) {
            // The tail waits in line_ for the next piece. Checking the size at each append keeps a
            // file without line breaks from filling memory.
            line_.append(p, static_cast<std::size_t>(end - p));
            if (line_.size() > MAX_METADATA_RECORD_BYTES) refuse(QStringLiteral("un registro es demasiado largo."));
            break;
        }
        std::string_view piece(p, static_cast<std::size_t>(nl - p));
        p = nl + 1;
        // A CRLF can be split between two pieces: with "a~b\r" and then "\n", this piece is empty
        // and the CR is the last byte of line_.
        const bool after_cr = piece.empty() ? (!line_.empty() && line_.back() == '\r') : piece.back() == '\r';
        if (!mode_known_) {
            // The first line break tells how the file ends its records.
            mode_known_ = true;
            crlf_ = after_cr;
        }
        if (!after_cr && crlf_) {
            // A bare LF in a CRLF file belongs to a value and is dropped.
            line_.append(piece);
            if (line_.size() > MAX_METADATA_RECORD_BYTES) refuse(QStringLiteral("un registro es demasiado largo."));
            continue;
        }
        if (line_.empty()) {
            // The whole record is in this piece: read in place, without a copy.
            if (piece.size() > MAX_METADATA_RECORD_BYTES) refuse(QStringLiteral("un registro es demasiado largo."));
            if (after_cr) piece.remove_suffix(1);
            end_record(piece);
            continue;
        }
        line_.append(piece);
        if (line_.size() > MAX_METADATA_RECORD_BYTES) refuse(QStringLiteral("un registro es demasiado largo."));
        if (after_cr) line_.pop_back();
        // The fields are views into line_, so it is cleared only after the sink has returned.
        end_record(line_);
        line_.clear();
    }
}

void MetadataReader::finish() {
    if (!line_.empty()) {
        if (line_.back() == '\r') line_.pop_back();
        end_record(line_);
        line_.clear();
    }
    if (!header_done_) refuse(QStringLiteral("no tiene encabezado."));
}

void MetadataReader::end_record(std::string_view record) {
    if (at_start_) {
        at_start_ = false;
        // Left in place, the BOM would become part of the first column's name, and a leading Uuid
        // column would not be recognised.
        if (record.substr(0, 3) == std::string_view(BOM, 3)) record.remove_prefix(3);
    }
    if (trimmed(record).empty()) return;
    fields_.clear();
    const char* at = record.data();
    const char* stop = at + record.size();
    for (;;) {
        const char* tilde = static_cast<const char*>(std::memchr(at, '~', static_cast<std::size_t>(stop - at)));
        // A tilde at the end yields one more, empty field: "a~b~" gives "a", "b" and "".
        fields_.emplace_back(at, static_cast<std::size_t>((tilde ? tilde : stop) - at));
        if (!tilde) break;
        at = tilde + 1;
    }
    if (header_done_) {
        read_record();
    } else {
        read_header();
    }
}

void MetadataReader::read_header() {
    // The header "Uuid~Other~RfcEmisor" gives the slots 0, -1 and 1. A name that occurs twice gets
    // the same slot twice, and read_record() then keeps the later field.
    slots_.assign(fields_.size(), -1);
    bool has_uuid = false;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        std::string name;
        for (char c : trimmed(fields_[i])) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        for (std::size_t k = 0; k < std::size(COLUMN_NAMES); ++k) {
            if (name == COLUMN_NAMES[k]) {
                slots_[i] = static_cast<int>(k);
                has_uuid = has_uuid || k == 0;
            }
        }
    }
    if (!has_uuid) refuse(QStringLiteral("el encabezado no tiene la columna Uuid."));
    header_done_ = true;
}

void MetadataReader::read_record() {
    MetadataRecord record;
    // A record shorter than the header leaves its last members empty; fields beyond the header
    // have no slot and are dropped.
    const std::size_t n = std::min(fields_.size(), slots_.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (slots_[i] >= 0) record.*MEMBERS[slots_[i]] = fields_[i];
    }
    ++records_;
    // The views point into line_ or the piece being fed and hold only during this call, so a sink
    // that keeps values must copy them.
    sink_(record);
}

// The sink captures this, so the object must stay where it was built. Values are copied into
// strings because the views end with the call; for a repeated UUID the later record wins.
TerceroReader::TerceroReader()
    : reader_([this](const MetadataRecord& r) {
          const QString uuid = canonical_uuid(r.uuid);
          if (uuid.isEmpty()) return;
          map_[uuid.toStdString()] = {std::string(trimmed(r.rfc_a_cuenta_terceros)),
                                      std::string(trimmed(r.nombre_a_cuenta_terceros))};
      }) {}

// After trimming, hyphens must stand at 8, 13, 18 and 23 and hexadecimal digits elsewhere. Letters
// are raised so that "ab12..." in one file and "AB12..." in another give the same key.
QString canonical_uuid(std::string_view uuid) {
    const std::string_view t = trimmed(uuid);
    if (t.size() != 36) return {};
    QString out(36, QLatin1Char('0'));
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return {};
            out[static_cast<qsizetype>(i)] = QLatin1Char('-');
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return {};
        out[static_cast<qsizetype>(i)] = QLatin1Char(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

std::int64_t read_metadata_package(const ZipReader& zip, const MetadataReader::Sink& sink) {
    std::vector<const ZipEntryInfo*> main;
    std::vector<const ZipEntryInfo*> terceros;
    for (const ZipEntryInfo& entry : zip.entries()) {
        if (!is_text_entry(entry.name)) continue;
        // Text is read in pieces, so only the ratio limit of one entry applies (the whole archive's expanded
        // size was checked when it was opened).
        if (entry.compressed_size > 0 &&
            entry.size > static_cast<std::uint64_t>(MAX_ENTRY_RATIO) * entry.compressed_size) {
            throw ZipError(QStringLiteral("Paquete SAT presenta compresión anómala"));
        }
        (is_tercero_entry(entry.name) ? terceros : main).push_back(&entry);
    }
    TerceroMap joined;
    for (const ZipEntryInfo* entry : terceros) {
        TerceroReader reader;
        zip.read(*entry,
                 [&reader](const char* data, qsizetype size) { reader.feed(data, static_cast<std::size_t>(size)); });
        reader.finish();
        for (auto& [uuid, value] : reader.take()) joined[uuid] = std::move(value);
    }
    std::int64_t total = 0;
    std::string key;
    for (const ZipEntryInfo* entry : main) {
        MetadataReader reader([&](const MetadataRecord& record) {
            if (joined.empty()) return sink(record);
            // An invalid UUID gives an empty key, which joined never contains, so such a record
            // reaches the sink unchanged.
            const QString uuid = canonical_uuid(record.uuid);
            key = uuid.toStdString();
            auto it = joined.find(key);
            if (it == joined.end()) return sink(record);
            MetadataRecord with = record;
            // These views point into joined, which outlives the loop and no longer changes. The
            // pair replaces whatever the main file held in the two columns, even when its text is
            // empty.
            with.rfc_a_cuenta_terceros = it->second.first;
            with.nombre_a_cuenta_terceros = it->second.second;
            sink(with);
        });
        zip.read(*entry,
                 [&reader](const char* data, qsizetype size) { reader.feed(data, static_cast<std::size_t>(size)); });
        reader.finish();
        total += reader.records();
    }
    return total;
}

}  // namespace quillan::sat
