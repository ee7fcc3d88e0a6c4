/*
 * Reads a ZIP's central directory directly from the file and refuses it when its structure,
 * declared sizes or entry names break the restore rules. validate_zip locates the directory
 * through the end record, or its ZIP64 counterpart, then walks the records while adding up
 * declared sizes, and checks names in a second pass. The limits sit in two atomics that callers
 * elsewhere read through restore_limits, so the same values apply while entries are copied or
 * written. Sizes are taken as declared here; code that inflates the data has to count the real
 * bytes itself.
 */
#include "backup/zip_check.h"

#include <QFile>
#include <QSet>
#include <QStringList>
#include <atomic>

#include "core/errors.h"

namespace quillan::backup {

namespace {

// Signatures are written as le() returns them: the file bytes 50 4b 05 06 read as 0x06054b50.
constexpr quint32 EOCD_SIG = 0x06054b50;
constexpr quint32 ZIP64_LOCATOR_SIG = 0x07064b50;
constexpr quint32 ZIP64_EOCD_SIG = 0x06064b50;
constexpr quint32 CENTRAL_SIG = 0x02014b50;
constexpr int EOCD_SIZE = 22;
constexpr int CENTRAL_SIZE = 46;

// Reads a little-endian number from its last byte down: bytes 34 12 give 0x1234. The cast stops
// bytes above 0x7f from being sign-extended. The caller must make sure that at + width lies within
// b.
quint64 le(const QByteArray& b, qsizetype at, int width) {
    quint64 v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

[[noreturn]] void damaged() { throw ZipError(QStringLiteral("ZIP interno dañado")); }
[[noreturn]] void unsafe() { throw ValidationError(QStringLiteral("Ruta insegura en respaldo")); }
[[noreturn]] void too_big() { restore_limits_exceeded(); }

std::atomic<qint64> g_max_entries{MAX_RESTORE_ENTRIES};
std::atomic<qint64> g_max_bytes{MAX_RESTORE_BYTES};

// A short read counts as damage, so callers may index every byte they asked for.
QByteArray read_at(QFile& f, quint64 offset, qint64 size) {
    if (!f.seek(static_cast<qint64>(offset))) damaged();
    QByteArray b = f.read(size);
    if (b.size() != size) damaged();
    return b;
}

struct Directory {
    quint64 entries = 0;
    quint64 offset = 0;
    quint64 size = 0;
};

Directory find_directory(QFile& f) {
    const qint64 file_size = f.size();
    if (file_size < EOCD_SIZE) damaged();
    // The end record is followed by a comment whose length is a 16-bit field, so the record starts
    // within the last 22 + 65535 bytes.
    const qint64 tail_len = std::min<qint64>(file_size, EOCD_SIZE + 65535);
    const QByteArray tail = read_at(f, static_cast<quint64>(file_size - tail_len), tail_len);
    qsizetype at = -1;
    for (qsizetype i = tail.size() - EOCD_SIZE; i >= 0; --i) {
        // A signature counts only if its comment length reaches exactly the end of the file: in a
        // tail of 100 bytes, a record at 70 needs a comment of 8. This passes over most chance
        // matches inside a comment.
        if (le(tail, i, 4) == EOCD_SIG && i + EOCD_SIZE + static_cast<qsizetype>(le(tail, i + 20, 2)) == tail.size()) {
            at = i;
            break;
        }
    }
    if (at < 0) damaged();
    // The record stores the size (at 12) before the offset (at 16), while Directory lists the
    // offset first.
    Directory d{le(tail, at + 10, 2), le(tail, at + 16, 4), le(tail, at + 12, 4)};
    const quint64 eocd_pos = static_cast<quint64>(file_size - tail_len + at);
    // A field filled with ones means the real value is in the ZIP64 record, found through the
    // 20-byte locator just before the end record.
    if (d.entries == 0xffff || d.offset == 0xffffffff || d.size == 0xffffffff) {
        if (eocd_pos < 20) damaged();
        const QByteArray loc = read_at(f, eocd_pos - 20, 20);
        if (le(loc, 0, 4) != ZIP64_LOCATOR_SIG) damaged();
        const QByteArray z = read_at(f, le(loc, 8, 8), 56);
        if (le(z, 0, 4) != ZIP64_EOCD_SIG) damaged();
        d = Directory{le(z, 32, 8), le(z, 48, 8), le(z, 40, 8)};
    }
    // The offset is tested first so that the subtraction cannot wrap: in a file of 1000 bytes,
    // offset 900 leaves room for a size of 100 at most.
    if (d.offset > static_cast<quint64>(file_size) || d.size > static_cast<quint64>(file_size) - d.offset) damaged();
    return d;
}

void check_name(const QByteArray& raw, bool symlink, QSet<QByteArray>& seen) {
    if (raw.isEmpty() || raw.contains('\0') || symlink) unsafe();
    if (raw.contains('\\') || raw.contains(':') || raw.startsWith('/')) unsafe();
    const QString name = QString::fromUtf8(raw);
    for (const QString& part : name.split(QLatin1Char('/'))) {
        // Only a whole component counts: "a/../b" is refused, "a..b" is accepted.
        if (part == QStringLiteral("..")) unsafe();
    }
    // "a/b" and "a/b/" name one place once extracted.
    QByteArray key = raw;
    while (key.endsWith('/')) key.chop(1);
    if (key.isEmpty() || seen.contains(key)) unsafe();
    seen.insert(key);
}

}  // namespace

RestoreLimits restore_limits() { return {g_max_entries.load(), g_max_bytes.load()}; }

void restore_limits_exceeded() {
    throw ValidationError(QStringLiteral("Respaldo excede límites seguros de restauración"));
}

namespace restore_testing {
void set_restore_limits(RestoreLimits limits) {
    g_max_entries = limits.entries;
    g_max_bytes = limits.bytes;
}
}  // namespace restore_testing

std::vector<ZipEntry> validate_zip(const QString& zip_path) {
    QFile f(zip_path);
    if (!f.open(QIODevice::ReadOnly)) throw ZipError(QStringLiteral("No se pudo abrir el ZIP interno"));
    const Directory dir = find_directory(f);
    const RestoreLimits limits = restore_limits();
    // Must precede the reserve below, which would otherwise allocate for whatever count the file
    // claims.
    if (dir.entries > static_cast<quint64>(limits.entries)) too_big();

    // The raw name is kept beside the decoded one because decoding replaces invalid UTF-8, and the
    // name checks need the original bytes.
    struct Raw {
        QByteArray name;
        ZipEntry entry;
        bool symlink;
    };
    std::vector<Raw> raws;
    raws.reserve(static_cast<size_t>(dir.entries));
    if (!f.seek(static_cast<qint64>(dir.offset))) damaged();
    quint64 total = 0;
    for (quint64 i = 0; i < dir.entries; ++i) {
        const QByteArray h = f.read(CENTRAL_SIZE);
        if (h.size() != CENTRAL_SIZE || le(h, 0, 4) != CENTRAL_SIG) damaged();
        const quint64 made_by = le(h, 4, 2);
        quint64 csize = le(h, 20, 4);
        quint64 usize = le(h, 24, 4);
        const qint64 name_len = static_cast<qint64>(le(h, 28, 2));
        const qint64 extra_len = static_cast<qint64>(le(h, 30, 2));
        const qint64 comment_len = static_cast<qint64>(le(h, 32, 2));
        const quint64 external = le(h, 38, 4);
        const QByteArray name = f.read(name_len);
        const QByteArray extra = f.read(extra_len);
        // The comment is read only to bring the file position to the next record.
        if (name.size() != name_len || extra.size() != extra_len || f.read(comment_len).size() != comment_len) {
            damaged();
        }
        // ZIP64 sizes: only the fields that overflowed are present, uncompressed first.
        for (qsizetype at = 0; at + 4 <= extra.size();) {
            const quint64 id = le(extra, at, 2);
            const qsizetype len = static_cast<qsizetype>(le(extra, at + 2, 2));
            // Keeps the reads below within the extra data; fields with other ids are stepped over
            // by their length.
            if (at + 4 + len > extra.size()) damaged();
            if (id == 0x0001) {
                qsizetype p = at + 4;
                if (usize == 0xffffffff) {
                    if (p + 8 > at + 4 + len) damaged();
                    usize = le(extra, p, 8);
                    p += 8;
                }
                if (csize == 0xffffffff) {
                    if (p + 8 > at + 4 + len) damaged();
                    csize = le(extra, p, 8);
                }
            }
            at += 4 + len;
        }
        const bool unix_made = (made_by >> 8) == 3;
        // For entries made on Unix the upper 16 bits hold the file mode: 0xA1FF0000 carries mode
        // 0120777, a symbolic link.
        const bool symlink = unix_made && ((external >> 16) & 0170000) == 0120000;
        total += usize;
        // The single size is tested too because the sum can wrap: 10 plus 2^64 - 4 would give 6.
        if (usize > static_cast<quint64>(limits.bytes) || total > static_cast<quint64>(limits.bytes)) {
            too_big();
        }
        ZipEntry e{QString::fromUtf8(name), usize, csize, name.endsWith('/')};
        raws.push_back(Raw{name, e, symlink});
    }
    QSet<QByteArray> seen;
    std::vector<ZipEntry> entries;
    entries.reserve(raws.size());
    // Names are checked after all records are read, so an archive that breaks both rules reports
    // the limit, not the name.
    for (const Raw& r : raws) {
        check_name(r.name, r.symlink, seen);
        entries.push_back(r.entry);
    }
    return entries;
}

}  // namespace quillan::backup
