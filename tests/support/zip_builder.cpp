/*
 * Builds ZIP archives in memory, with no ZIP library, so that a test controls each header field.
 * build_zip makes one pass over the items, writing local headers and payloads to the output while
 * collecting the central directory in a second buffer, which is appended at the end with the end
 * record. The sizes in the headers come from the item when it declares them, so they may disagree
 * with the bytes that follow.
 */
#include "support/zip_builder.h"

#include <array>

namespace quillan::test {

namespace {

// Table-driven CRC-32 with the reflected polynomial. Empty data gives 0, because the initial and
// final inversions cancel out.
std::uint32_t crc32_of(const QByteArray& data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char ch : data) crc = table[(crc ^ static_cast<std::uint8_t>(ch)) & 0xFFu] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Little-endian, as ZIP requires: 0x0314 is written as 14 03. Bits above the sixteenth are
// dropped.
void put16(QByteArray& out, std::uint32_t v) {
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>((v >> 8) & 0xFF));
}
void put32(QByteArray& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

constexpr std::uint32_t DOS_TIME = (12u << 11) | (30u << 5);                  // 12:30:00
constexpr std::uint32_t DOS_DATE = ((2025u - 1980u) << 9) | (1u << 5) | 15u;  // 2025-01-15
// Bit 11 of the general purpose flags marks the entry name as UTF-8.
constexpr std::uint32_t UTF8_FLAG = 0x0800;

}  // namespace

QByteArray raw_deflate(const QByteArray& data) {
    // qCompress: 4-byte length, then a zlib stream (2-byte header, deflate data, 4-byte Adler-32).
    const QByteArray z = qCompress(data, 9);
    // Skips 4 + 2 bytes in front and leaves out 4 at the end, hence 10 less in total.
    return z.mid(6, z.size() - 10);
}

ZipItem declared_entry(const QString& name, std::uint32_t declared, std::uint32_t compressed, bool deflate) {
    ZipItem item;
    item.name = name;
    item.deflate = deflate;
    item.declared_size = declared;
    QByteArray filler(static_cast<qsizetype>(compressed), '\0');
    // A repeatable pattern that starts 7, 138, 13 (269 & 0xFF).
    for (qsizetype i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    item.payload = filler;
    return item;
}

QByteArray build_zip(const std::vector<ZipItem>& items) {
    QByteArray out;
    QByteArray directory;
    for (const ZipItem& item : items) {
        const QByteArray name = item.name.toUtf8();
        const QByteArray payload = item.payload ? *item.payload : (item.deflate ? raw_deflate(item.data) : item.data);
        const std::uint32_t size =
            item.declared_size ? *item.declared_size : static_cast<std::uint32_t>(item.data.size());
        // Taken over `data`, not over the payload; an item from declared_entry has no data, so its
        // CRC field is 0.
        const std::uint32_t crc = crc32_of(item.data);
        const std::uint32_t method = item.deflate ? 8 : 0;
        // Read before the local header is appended, since the directory must point at the start of
        // that header.
        const auto offset = static_cast<std::uint32_t>(out.size());

        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, UTF8_FLAG);
        put16(out, method);
        put16(out, DOS_TIME);
        put16(out, DOS_DATE);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(payload.size()));
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        out += name;
        out += payload;

        put32(directory, 0x02014b50);
        put16(directory, 0x0314);  // made by: Unix, 2.0
        put16(directory, 20);
        put16(directory, UTF8_FLAG);
        put16(directory, method);
        put16(directory, DOS_TIME);
        put16(directory, DOS_DATE);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(payload.size()));
        put32(directory, size);
        put16(directory, static_cast<std::uint32_t>(name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        // The Unix mode goes in the upper 16 bits: a regular file with permissions 644.
        put32(directory, 0100644u << 16);
        put32(directory, offset);
        directory += name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(items.size()));
    put16(out, static_cast<std::uint32_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

}  // namespace quillan::test
