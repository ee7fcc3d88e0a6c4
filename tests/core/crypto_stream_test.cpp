/*
 * Runs one 300,000-byte message through the streaming AES-GCM context and compares it with the
 * one-shot seal, then decrypts copies that differ in one place. The sealed form is the ciphertext
 * followed by a 16-byte tag, so flip positions from plain.size() on fall in the tag.
 */
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/crypto_stream.h"

namespace quillan::crypto {
namespace {

// The streaming context must produce exactly what the one-shot functions produce, however the message is
// cut into pieces, and refuse an altered message, additional data or tag.
TEST(GcmStreamTest, PiecesMatchOneShotAndTamperIsRefused) {
    const QByteArray key = random_bytes(32), nonce = random_bytes(12), aad = "encabezado";
    QByteArray plain(300000, '\0');
    for (int i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
    const QByteArray expected = aes_gcm_seal(key, nonce, plain, aad);

    GcmStream enc(GcmStream::Mode::Encrypt, key, nonce, aad);
    QByteArray out;
    // 65537 is one byte over 64 KiB, so pieces do not end on AES's 16-byte blocks; the last holds
    // the remaining 37852 bytes.
    for (int at = 0; at < plain.size(); at += 65537) out += enc.update(plain.mid(at, 65537));
    out += enc.finish_encrypt();
    EXPECT_EQ(out, expected);

    struct Case {
        const char* what;
        int flip;  // -1: none
        QByteArray aad;
        bool ok;
    };
    const Case cases[] = {{"intact", -1, aad, true},
                          {"first ciphertext byte", 0, aad, false},
                          {"last ciphertext byte", static_cast<int>(plain.size()) - 1, aad, false},
                          {"tag byte", static_cast<int>(plain.size()) + 3, aad, false},
                          {"other additional data", -1, "Encabezado", false}};
    for (const Case& c : cases) {
        QByteArray data = expected;
        if (c.flip >= 0) data[c.flip] = static_cast<char>(data[c.flip] ^ 0x01);
        GcmStream dec(GcmStream::Mode::Decrypt, key, nonce, c.aad);
        // update() hands out plaintext before the tag is checked; only finish_decrypt() tells
        // whether it may be used.
        const QByteArray back = dec.update(data.left(plain.size()));
        EXPECT_EQ(dec.finish_decrypt(data.right(16)), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(back, plain);
        }
    }
}

}  // namespace
}  // namespace quillan::crypto
