#pragma once
// Reading ZIP archives from outside (SAT packages, ZIP files the user picks) within fixed limits. The limits
// that concern the whole archive (entry count, total declared size) are checked from the central directory
// when it is opened, before anything is extracted; the per-entry limits (declared size, ratio) are reported
// per entry so that each caller decides whether one bad entry refuses the archive or is only skipped; an
// extraction never writes more than the entry declared. One reader belongs to one thread.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quillan::platform {
class StoreFileWriter;
}

namespace quillan::sat {

inline constexpr std::int64_t MAX_PACKAGE_BYTES = 157286400;  // 150 MiB compressed
inline constexpr std::int64_t MAX_PACKAGE_ENTRIES = 15000;
inline constexpr std::int64_t MAX_PACKAGE_EXPANDED = 1073741824;  // 1 GiB, all declared sizes together
inline constexpr std::int64_t MAX_ENTRY_BYTES = 16777216;         // 16 MiB declared for one entry
inline constexpr std::int64_t MAX_ENTRY_RATIO = 500;              // uncompressed / compressed

struct ZipEntryInfo {
    std::uint64_t index = 0;
    QString name;  // as the archive spells it
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
};

class ZipReader {
public:
    // Opens bytes the reader keeps for its lifetime. Raises ZipError "El paquete recibido no es un ZIP
    // válido." when they are not a ZIP, and the limit messages when the archive as a whole is over them.
    // `check_consistency` also compares the local headers with the central directory.
    explicit ZipReader(QByteArray raw, bool check_consistency = false);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Whether `raw` opens as a ZIP whose headers agree (no limits checked).
    [[nodiscard]] static bool opens(const QByteArray& raw);

    [[nodiscard]] const std::vector<ZipEntryInfo>& entries() const { return entries_; }

    // The limit one entry breaks ("Paquete SAT contiene un XML mayor a 16 MiB", "Paquete SAT presenta
    // compresión anómala"), or the empty text.
    [[nodiscard]] static QString entry_problem(const ZipEntryInfo& entry);

    // Streams the entry to `target` (created or truncated), never writing more than its declared size, and
    // forces it to disk. On failure nothing is left at `target`: FileError when it cannot be created,
    // ZipError for anything after that.
    void extract(const ZipEntryInfo& entry, const QString& target) const;
    // Streams the entry into a store writer, which owns the file (and reports a full disk as such).
    void extract(const ZipEntryInfo& entry, platform::StoreFileWriter& out) const;
    // Hands the entry's bytes to `sink` in pieces, refusing more than its declared size (for entries read
    // as they arrive, never kept whole).
    void read(const ZipEntryInfo& entry, const std::function<void(const char*, qsizetype)>& sink) const {
        stream(entry, sink);
    }

    struct Impl;

private:
    // Hands the entry's bytes to `sink` in pieces, refusing more than its declared size.
    void stream(const ZipEntryInfo& entry, const std::function<void(const char*, qsizetype)>& sink) const;

    std::unique_ptr<Impl> impl_;
    std::vector<ZipEntryInfo> entries_;
};

}  // namespace quillan::sat
