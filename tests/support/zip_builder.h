#pragma once
// ZIP archives written byte by byte for tests: real entries (stored or deflated) and crafted ones whose
// central directory declares sizes the data does not have, as a ZIP bomb or a broken package would.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quillan::test {

struct ZipItem {
    ZipItem() = default;
    ZipItem(QString name_, QByteArray data_, bool deflate_ = true)
        : name(std::move(name_)), data(std::move(data_)), deflate(deflate_) {}

    QString name;
    QByteArray data;                             // the content a reader extracts
    bool deflate = true;                         // method 8, else stored (0)
    std::optional<std::uint32_t> declared_size;  // uncompressed size written in the headers (default: data size)
    std::optional<QByteArray> payload;           // bytes stored as the compressed data (default: data, compressed)
};

// A complete archive: local headers, data, central directory and end record (UTF-8 names).
[[nodiscard]] QByteArray build_zip(const std::vector<ZipItem>& items);

// A crafted entry: `declared` bytes of uncompressed size over `compressed` bytes of filler data (never
// meant to be extracted).
[[nodiscard]] ZipItem declared_entry(const QString& name, std::uint32_t declared, std::uint32_t compressed,
                                     bool deflate = true);

// Raw deflate data of `data` (no zlib header or trailer).
[[nodiscard]] QByteArray raw_deflate(const QByteArray& data);

}  // namespace quillan::test
