/*
 * Checks the encrypted backup container from both ends: the tests write a local or portable file
 * through GCMZipWriter, read it back with decrypt_to, then damage it and compare the message that
 * comes out. Small helpers build repeatable data, turn a thrown Error into its text and rewrite
 * files byte for byte. The offsets follow the layout: 9 bytes of magic, then for local files a
 * two-byte length L, the wrapped key, a 12-byte nonce, the body and a 16-byte tag. Portable files
 * carry a 16-byte salt in place of the length and key.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <functional>

#include "backup/backup_crypto.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "platform/files.h"
#include "platform/sealing.h"
#include "support/temp_env.h"

namespace quillan::backup {
namespace {

// The same text is expected for a wrong password, a damaged portable container and a sealed secret
// that does not open, so a caller cannot tell these causes apart.
const QString WRONG = QStringLiteral("Contraseña incorrecta o respaldo alterado.");
const QString LOCAL_ALTERED =
    QStringLiteral("No se pudo autenticar el respaldo: está alterado o pertenece a otro usuario Windows");

// Gives the same bytes on every run, so a round trip can be compared exactly. Index 0 yields 7,
// index 1 yields 38, index 8 yields 255 and index 9 wraps to 30; the pattern repeats after 256
// bytes.
QByteArray sample(int size) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return b;
}

// With empty data the loop never runs, so the container is finished without a single write and
// must still be readable. The last piece may be shorter than 70001 bytes because mid() stops at
// the end.
QString make(const test::TempEnv& env, const QString& name, const QByteArray& plain,
             const std::optional<QString>& password) {
    const QString path = env.path(name);
    GCMZipWriter w(path, password);
    // Uneven pieces, as a ZIP writer hands them over.
    for (qsizetype at = 0; at < plain.size(); at += 70001) w.write(plain.mid(at, 70001));
    w.finish();
    return path;
}

// Returns a marker text when f throws nothing, so a comparison with a real message also fails if
// the expected error never came. Exceptions other than Error are not caught and fail the test.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<sin error>");
}

QByteArray read_all(const QString& p) { return platform::read_file(p); }
// A failed ASSERT_TRUE leaves only this helper, and the calling test carries on. The bytes are
// flushed when f goes out of scope, before the caller reads the path again.
void write_all(const QString& p, const QByteArray& b) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(b);
}

TEST(BackupCryptoTest, BothKindsRoundTripAcrossPieceBoundaries) {
    test::TempEnv env;
    // Covers an empty body, a single byte, exactly one decryption piece, and one piece plus a
    // five-byte remainder.
    for (int size : {0, 1, int(DECRYPT_PIECE), int(DECRYPT_PIECE) + 5}) {
        const QByteArray plain = sample(size);
        const QString local = make(env, QStringLiteral("a.cfdbak"), plain, std::nullopt);
        const QString portable = make(env, QStringLiteral("a.cfdport"), plain, QStringLiteral("contraseña larga"));
        EXPECT_EQ(backup_kind(local), QStringLiteral("local"));
        EXPECT_EQ(backup_kind(portable), QStringLiteral("portable"));
        EXPECT_EQ(read_all(local).left(9), QByteArrayLiteral("TOVKCFDI\x02"));
        // The portable header has a fixed size, so the total can be stated exactly: one byte of
        // data makes 9 + 16 + 12 + 1 + 16 = 54.
        EXPECT_EQ(read_all(portable).size(), 9 + 16 + 12 + size + 16);
        const QString out = env.path(QStringLiteral("out.zip"));
        // The same output path serves both containers and all sizes, so decrypt_to must replace
        // earlier content instead of appending to it.
        EXPECT_EQ(decrypt_to(local, out, std::nullopt).size(), 32);
        EXPECT_EQ(read_all(out), plain) << size;
        const QByteArray key = decrypt_to(portable, out, QStringLiteral("contraseña larga"));
        EXPECT_EQ(read_all(out), plain) << size;
        EXPECT_EQ(key.size(), 32);
    }
}

TEST(BackupCryptoTest, WriterContract) {
    test::TempEnv env;
    GCMZipWriter w(env.path(QStringLiteral("x.cfdbak")));
    EXPECT_EQ(w.write("abc", 3), 3);
    w.finish();
    w.finish();  // harmless
    EXPECT_EQ(error_of([&] { w.write("d", 1); }), QStringLiteral("Respaldo cerrado"));
    // The salt has its proper 16 bytes, which leaves the empty password as the only reason to
    // refuse.
    EXPECT_EQ(error_of([&] { (void)derive_key(QString(), QByteArray(16, 'x')); }),
              QStringLiteral("Capture la contraseña del respaldo portátil."));
}

// Every single-byte change anywhere in a container fails authentication and leaves no output.
TEST(BackupCryptoTest, OneByteFlipsInHeaderBodyAndTagAreRefused) {
    test::TempEnv env;
    const QByteArray plain = sample(5000);
    const QString local = make(env, QStringLiteral("l.cfdbak"), plain, std::nullopt);
    const QString portable = make(env, QStringLiteral("p.cfdport"), plain, QStringLiteral("contraseña larga"));
    const QByteArray lbytes = read_all(local), pbytes = read_all(portable);
    // The length is big-endian: 0x01 0x2C means 300. The casts matter because a plain char may be
    // signed, and a byte of 0x80 or more would otherwise turn negative and spoil the sum.
    const int L = (static_cast<unsigned char>(lbytes[9]) << 8) | static_cast<unsigned char>(lbytes[10]);
    struct Case {
        const char* where;
        bool portable;
        qsizetype offset;
    };
    const qsizetype lend = lbytes.size(), pend = pbytes.size();
    // Offsets for local files depend on L: the wrapped key fills 11 to 10 + L, the nonce starts at
    // 11 + L and the body at 23 + L. In a portable file the salt starts at 9, byte 36 is the last
    // of the nonce and 37 the first of the body.
    const Case cases[] = {
        {"local magic", false, 0},
        {"local version", false, 8},
        {"wrapped key", false, 11},
        {"wrapped key end", false, 10 + L},
        {"local nonce", false, 11 + L},
        {"local body start", false, 23 + L},
        {"local body middle", false, 23 + L + 2500},
        {"local tag first", false, lend - 16},
        {"local tag last", false, lend - 1},
        {"portable salt", true, 9},
        {"portable nonce", true, 36},
        {"portable body", true, 37},
        {"portable tag", true, pend - 16},
        {"portable last", true, pend - 1},
    };
    const QString out = env.path(QStringLiteral("out.zip"));
    for (const Case& c : cases) {
        QByteArray b = c.portable ? pbytes : lbytes;
        // XOR with a nonzero mask always changes the byte, whatever its value, so no case can
        // silently test an intact file.
        b[c.offset] = static_cast<char>(b[c.offset] ^ 0x40);
        const QString path = env.path(QStringLiteral("flip.bin"));
        write_all(path, b);
        const QString msg = error_of([&] { (void)decrypt_to(path, out, QStringLiteral("contraseña larga")); });
        EXPECT_NE(msg, QStringLiteral("<sin error>")) << c.where;
        EXPECT_FALSE(QFile::exists(out)) << c.where;
        // Damage to the magic may be reported as an unknown format, so the exact text is required
        // only past the first 9 bytes. A changed salt derives another key and ends in the same
        // message.
        if (c.portable && c.offset >= 9) {
            EXPECT_EQ(msg, WRONG) << c.where;
        }
        // Flips in the magic or the wrapped key can fail before authentication and need only some
        // error; from the nonce onwards the tag check must be what refuses the file.
        if (!c.portable && c.offset >= 11 + L) {
            EXPECT_EQ(msg, LOCAL_ALTERED) << c.where;
        }
    }
}

TEST(BackupCryptoTest, TruncationsAndBadHeaders) {
    test::TempEnv env;
    const QByteArray full = read_all(make(env, QStringLiteral("l.cfdbak"), sample(100), std::nullopt));
    const qsizetype L = (static_cast<unsigned char>(full[9]) << 8) | static_cast<unsigned char>(full[10]);
    const QString out = env.path(QStringLiteral("out.zip"));
    const QString path = env.path(QStringLiteral("t.bin"));
    struct Case {
        const char* what;
        QByteArray bytes;
        QString message;  // empty: any failure
    };
    QByteArray zero_len = full, big_len = full;
    // Only the length field changes here; the rest stays as written, so the refusal must come from
    // the range check on L.
    zero_len[9] = 0, zero_len[10] = 0;
    big_len[9] = char(0x20), big_len[10] = char(0x01);  // 8193
    // The boundary lies where nonce and tag still fit: 15 bytes after the nonce count as
    // truncated. With 100 bytes of data, dropping 17 leaves 99 after the nonce, enough to take the
    // last 16 as a tag, so that case fails authentication instead.
    const Case cases[] = {
        {"only the magic", full.left(9), QStringLiteral("Respaldo truncado")},
        {"half the length", full.left(10), QStringLiteral("Respaldo truncado")},
        {"short wrapped key", full.left(11 + L - 1), QStringLiteral("Respaldo truncado")},
        {"short nonce", full.left(11 + L + 5), QStringLiteral("Respaldo truncado")},
        {"no tag room", full.left(11 + L + 12 + 15), QStringLiteral("Respaldo truncado")},
        {"tag cut", full.left(full.size() - 1), LOCAL_ALTERED},
        {"body cut", full.left(full.size() - 17), LOCAL_ALTERED},
        {"L = 0", zero_len, QStringLiteral("Encabezado de respaldo inválido")},
        {"L = 8193", big_len, QStringLiteral("Encabezado de respaldo inválido")},
        {"other bytes", QByteArrayLiteral("PK\x03\x04 not ours at all"),
         QStringLiteral("Formato de respaldo no reconocido")},
        {"empty file", QByteArray(), QStringLiteral("Formato de respaldo no reconocido")},
        {"portable magic only", QByteArrayLiteral("TOVKCFDP\x01") + QByteArray(20, 'x'),
         QStringLiteral("Respaldo truncado")},
    };
    for (const Case& c : cases) {
        write_all(path, c.bytes);
        // A password is supplied so that the portable case cannot end in the missing-password
        // message; the local cases do not need it.
        EXPECT_EQ(error_of([&] { (void)decrypt_to(path, out, QStringLiteral("x")); }), c.message) << c.what;
        EXPECT_FALSE(QFile::exists(out)) << c.what;
    }
    write_all(path, QByteArrayLiteral("TOVKCFDX\x02rest"));
    EXPECT_EQ(error_of([&] { (void)backup_kind(path); }),
              QStringLiteral("El archivo no es un respaldo de CFDI Quillan PRO."));
}

TEST(BackupCryptoTest, WrongPasswordAndOtherUser) {
    test::TempEnv env;
    const QString out = env.path(QStringLiteral("out.zip"));
    write_all(out, "antes");  // a stale file of that name is not left behind half-written either
    const QString portable = make(env, QStringLiteral("p.cfdport"), sample(3000), QStringLiteral("contraseña larga"));
    // The two passwords differ only in their last letter. The file that already stood at the
    // output path must be gone after the failure.
    EXPECT_EQ(error_of([&] { (void)decrypt_to(portable, out, QStringLiteral("contraseña largo")); }), WRONG);
    EXPECT_FALSE(QFile::exists(out));
    EXPECT_EQ(error_of([&] { (void)decrypt_to(portable, out, std::nullopt); }),
              QStringLiteral("Capture la contraseña del respaldo portátil."));

    // Another user's sealing key: the local container's key can no longer be unsealed.
    ASSERT_TRUE(platform::sealing_available());
    const QString local = make(env, QStringLiteral("l.cfdbak"), sample(3000), std::nullopt);
    // The container has to exist before the key file is removed; made afterwards, it would not
    // depend on the lost key.
    const QString key_file = platform::sealing_key_file();
    ASSERT_TRUE(QFile::exists(key_file));
    ASSERT_TRUE(QFile::remove(key_file));
    // The container itself is intact, so this must be told apart from the altered-backup message
    // and point the user to a portable backup.
    EXPECT_EQ(error_of([&] { (void)decrypt_to(local, out, std::nullopt); }),
              QStringLiteral("Este respaldo se creó con otro usuario de Windows. Use un respaldo portátil (con "
                             "contraseña) para cambiar de equipo."));
    EXPECT_FALSE(QFile::exists(out));
}

TEST(BackupCryptoTest, SealedSecrets) {
    const QByteArray key = crypto::random_bytes(32);
    const QByteArray blob = seal_secret(key, "llave privada");
    // The blob is a 12-byte nonce, the 13 bytes of text and a 16-byte tag, 41 in all.
    EXPECT_EQ(blob.size(), 12 + 13 + 16);
    EXPECT_EQ(open_secret(key, blob), QByteArray("llave privada"));
    EXPECT_EQ(SEALED_SECRET_LABEL.size(), 11);
    // Index 0 lies in the nonce, 12 is the first encrypted byte and the last index belongs to the
    // tag.
    for (qsizetype i : {qsizetype(0), qsizetype(12), blob.size() - 1}) {
        QByteArray b = blob;
        b[i] = static_cast<char>(b[i] ^ 1);
        EXPECT_EQ(error_of([&] { (void)open_secret(key, b); }), WRONG) << i;
    }
    EXPECT_EQ(error_of([&] { (void)open_secret(crypto::random_bytes(32), blob); }), WRONG);
    // Twenty bytes cannot hold even the nonce and tag, which need 28, so the length must be
    // handled before any slicing.
    EXPECT_EQ(error_of([&] { (void)open_secret(key, blob.left(20)); }), WRONG);
}

}  // namespace
}  // namespace quillan::backup
