/*
 * Feeds metadata text and zip packages built in memory to the reader and compares the records it
 * hands out with the expected ones. Records reach a callback as views, so a helper copies the
 * compared columns into strings of its own before the callback returns. Text goes in through
 * feed() in pieces and is closed by finish(); packages are opened by ZipReader and passed to
 * read_metadata_package, which adds the columns of the tercero file. Refused input has to end in
 * ZipError.
 */
#include "sat/metadata_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "sat/zip_reader.h"
#include "support/zip_builder.h"

namespace quillan::sat {
namespace {

const char* const HEADER =
    "Uuid~RfcEmisor~NombreEmisor~RfcReceptor~NombreReceptor~RfcPac~FechaEmision~FechaCertificacionSat~Monto~"
    "EfectoComprobante~Estatus~FechaCancelacion";
const char* const U1 = "0a1b2c3d-0000-4000-8000-000000000001";
const char* const U1_UPPER = "0A1B2C3D-0000-4000-8000-000000000001";

// What the tests look at in a record, copied out of the reader's views.
struct Seen {
    std::string uuid, nombre_emisor, monto, estatus, fecha_cancelacion, tercero_rfc, tercero_nombre;
    // Lets whole vectors be compared at once, so the number and order of the records are checked
    // along with their columns.
    bool operator==(const Seen&) const = default;
};

Seen seen(const MetadataRecord& r) {
    return {std::string(r.uuid),
            std::string(r.nombre_emisor),
            std::string(r.monto),
            std::string(r.estatus),
            std::string(r.fecha_cancelacion),
            std::string(r.rfc_a_cuenta_terceros),
            std::string(r.nombre_a_cuenta_terceros)};
}

// Feeds the text in pieces of `piece` bytes, so a record split across pieces is read as well.
std::vector<Seen> read_text(const std::string& text, std::size_t piece) {
    std::vector<Seen> out;
    MetadataReader reader([&out](const MetadataRecord& r) { out.push_back(seen(r)); });
    // The piece size must be above zero or the loop would not advance. Empty text skips the loop,
    // so its refusal has to come without a single feed().
    for (std::size_t at = 0; at < text.size(); at += piece) {
        reader.feed(text.data() + at, std::min(piece, text.size() - at));
    }
    // Needed for a last record with no line break after it: until this call the reader cannot know
    // that the record is complete.
    reader.finish();
    return out;
}

// Fills the first eight columns; `tail` starts at Monto. A tail of "116.00~I~1~" therefore gives
// Monto 116.00, EfectoComprobante I, Estatus 1 and an empty FechaCancelacion.
std::string line(const std::string& uuid, const std::string& nombre, const std::string& tail) {
    return uuid + "~AAA010101AAA~" + nombre + "~BBB010101BBB~RECEPTOR~PAC010101AAA~2024-03-01 10:00:00~" +
           "2024-03-01 10:01:00~" + tail;
}

TEST(MetadataReader, ReadsTheTableOfLayouts) {
    const std::string h = HEADER;
    // The same LF means different things in the first two cases: with CRLF line ends it is dropped
    // from the name, turning "ACME\nSA" into "ACMESA", while with LF line ends it closes the
    // record. The reordered header leaves out NombreEmisor, which then reads as empty, and the
    // blank line after its record adds nothing.
    const struct {
        const char* name;
        std::string text;
        std::vector<Seen> expected;
    } cases[] = {
        {"CRLF with a stray LF inside a name",
         h + "\r\n" + line(U1, "ACME\nSA", "116.00~I~1~") + "\r\n",
         {{U1, "ACMESA", "116.00", "1", "", "", ""}}},
        {"LF only: every LF ends a record",
         h + "\n" + line(U1, "ACME", "116.00~I~0~2024-04-01 09:00:00") + "\n",
         {{U1, "ACME", "116.00", "0", "2024-04-01 09:00:00", "", ""}}},
        {"a leading BOM and no final line break",
         "\xEF\xBB\xBF" + h + "\r\n" + line(U1, "ACME", "5.50~E~1~"),
         {{U1, "ACME", "5.50", "1", "", "", ""}}},
        {"missing trailing columns read as empty",
         h + "\r\n" + line(U1, "ACME", "116.00") + "\r\n",
         {{U1, "ACME", "116.00", "", "", "", ""}}},
        {"extra columns and a trailing tilde are ignored",
         h + "~Extra\r\n" + line(U1, "ACME", "116.00~I~1~~otra~") + "\r\n",
         {{U1, "ACME", "116.00", "1", "", "", ""}}},
        {"columns found by name in another order, case ignored",
         "ESTATUS~uuid~Monto\r\n1~" + std::string(U1) + "~7.00\r\n\r\n",
         {{U1, "", "7.00", "1", "", "", ""}}},
        {"a header alone has no records", h + "\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte at a time separates every CR from its LF and breaks up the BOM; size plus one
        // hands over the whole text in a single call. The result must not depend on where the cuts
        // fall.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.text.size() + 1}) {
            EXPECT_EQ(read_text(c.text, piece), c.expected) << "piece " << piece;
        }
    }
}

TEST(MetadataReader, RefusesInputThatIsNoMetadata) {
    // The binary case gives its length, 7, because the literal holds NUL bytes and would otherwise
    // end at the first one.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"binary", std::string(HEADER) + "\r\n" + std::string("\x50\x4B\x03\x04\0\0\x14", 7)},
        {"a record over the length limit", std::string(HEADER) + "\r\n" + std::string(70 * 1024, 'A') + "\r\n"},
        {"one huge line without any break", std::string(200 * 1024, 'x')},
        {"no Uuid column", "Folio~Monto\r\n1~2\r\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)read_text(c.text, 4096), ZipError);
    }
}

TEST(MetadataReader, CanonicalUuidsAcceptEitherCaseAndNothingElse) {
    EXPECT_EQ(canonical_uuid(U1), QString::fromLatin1(U1_UPPER));
    EXPECT_EQ(canonical_uuid(std::string(" ") + U1_UPPER + " "), QString::fromLatin1(U1_UPPER));
    // Refusal is an empty string, not an exception. The entries cover empty text, missing hyphens,
    // a G that is no hex digit, and dots and slashes as in a path.
    for (const char* bad : {"", "0A1B2C3D00004000800000000000000001", "0A1B2C3D-0000-4000-8000-00000000000G",
                            "../../0000-4000-8000-000000000001xxxx"}) {
        EXPECT_TRUE(canonical_uuid(bad).isEmpty()) << bad;
    }
}

// Opening the archive and reading it both happen in here, so an error from either step comes out
// of the same call.
std::vector<Seen> read_zip(const QByteArray& zip) {
    std::vector<Seen> out;
    const ZipReader reader(zip);
    (void)read_metadata_package(reader, [&out](const MetadataRecord& r) { out.push_back(seen(r)); });
    return out;
}

TEST(MetadataPackage, JoinsTheTerceroFileOnUuidWhateverItsCase) {
    const std::string u2 = "0A1B2C3D-0000-4000-8000-000000000002";
    const std::string main =
        std::string(HEADER) + "\r\n" + line(U1, "ACME", "1.00~I~1~") + "\r\n" + line(u2, "OTRA", "2.00~I~1~") + "\r\n";
    const std::string tercero =
        "Uuid~RfcACuentaTerceros~NombreACuentaTerceros\r\n" + std::string(U1_UPPER) + "~CCC010101CCC~TERCERO\r\n";
    // The tercero file is placed ahead of the main one, so the join cannot rely on entry order.
    // The __MACOSX entry ends in the same file name as the main file and must still be passed
    // over.
    const QByteArray zip = test::build_zip({
        {QStringLiteral("ABC_01_tercero.txt"), QByteArray::fromStdString(tercero)},
        {QStringLiteral("__MACOSX/ABC_01.txt"), QByteArray("junk")},
        {QStringLiteral("leeme.pdf"), QByteArray("%PDF")},
        {QStringLiteral("ABC_01.txt"), QByteArray::fromStdString(main)},
    });
    // The first record keeps the lower case Uuid of the main file although the tercero row has it
    // in upper case. The second has no tercero row and stays in the result with both columns
    // empty.
    const std::vector<Seen> expected = {{U1, "ACME", "1.00", "1", "", "CCC010101CCC", "TERCERO"},
                                        {u2, "OTRA", "2.00", "1", "", "", ""}};
    EXPECT_EQ(read_zip(zip), expected);
}

TEST(MetadataPackage, RefusesABombBeforeReadingIt) {
    // Declared far beyond the ratio the package limits allow; the data is never inflated.
    const QByteArray bomb = test::build_zip({test::declared_entry(QStringLiteral("ABC_01.txt"), 900u << 20, 1024)});
    // A plain try block instead of EXPECT_THROW, because the message is checked as well as the
    // type.
    try {
        (void)read_zip(bomb);
        FAIL() << "a bomb was read";
    } catch (const ZipError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Paquete SAT presenta compresión anómala"));
    }
    // Over the archive-wide expanded size: refused when the archive is opened.
    const QByteArray huge = test::build_zip({test::declared_entry(QStringLiteral("A.txt"), 0xFFFFFFF0u, 1024)});
    EXPECT_THROW((void)read_zip(huge), ZipError);
}

}  // namespace
}  // namespace quillan::sat
