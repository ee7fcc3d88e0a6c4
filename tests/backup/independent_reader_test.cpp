// Opens a portable container knowing only its documented layout: 9-byte magic, 16-byte scrypt salt,
// 12-byte nonce, ciphertext, 16-byte tag; key = scrypt(password, salt, N=32768, r=8, p=1, 32 bytes);
// AES-256-GCM with every header byte as additional data. Nothing of the program's reader is used.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <QFile>

#include "backup/backup_crypto.h"
#include "backup/zip_stream.h"
#include "support/temp_env.h"

namespace quillan::backup {
namespace {

// Cuts the file at fixed offsets: salt at 9, nonce at 25, ciphertext at 37, tag in the last 16
// bytes. EXPECT is used because ASSERT cannot return from a function with a result, so later steps
// still run after a failure.
QByteArray independent_open(const QByteArray& file, const QByteArray& password) {
    const QByteArray header = file.left(37);
    const QByteArray salt = file.mid(9, 16), nonce = file.mid(25, 12);
    const QByteArray cipher = file.mid(37, file.size() - 37 - 16), tag = file.right(16);
    unsigned char key[32];
    // These scrypt parameters need 128 * 8 * 32768 bytes, or 32 MiB, plus some working space, so
    // the memory limit is set to 64 MiB.
    EXPECT_EQ(EVP_PBE_scrypt(password.constData(), size_t(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.constData()), 16, 32768, 8, 1,
                             64 * 1024 * 1024, key, 32),
              1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    QByteArray plain(cipher.size() + 16, '\0');
    int len = 0, total = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
    // Key and nonce are set in a second call, after the cipher is chosen and the nonce length
    // fixed.
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, reinterpret_cast<const unsigned char*>(nonce.constData())),
              1);
    // A null output buffer makes OpenSSL take the input as additional data; this must come before
    // any ciphertext.
    EXPECT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(header.constData()), 37), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                                reinterpret_cast<const unsigned char*>(cipher.constData()), int(cipher.size())),
              1);
    total = len;
    QByteArray t = tag;
    // The expected tag must be set before the final call, which returns 1 only if it matches.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, t.data()), 1);
    const int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + total, &len);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(ok, 1) << "tag";
    plain.resize(total);
    return plain;
}

TEST(IndependentReaderTest, PortableContainerYieldsTheZip) {
    test::TempEnv env;
    const QString path = env.path(QStringLiteral("r.cfdport"));
    QByteArray big(3 * 1024 * 1024, '\0');
    // Runs of three equal bytes repeat every 753, so the data varies yet compresses well.
    for (int i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i / 3) % 251);
    const QString src = env.write(QStringLiteral("src/a.xml"), big);
    {
        // The ZIP must be closed before the writer is finished, because its directory at the end
        // still passes through w. The block ends both before the file is read.
        GCMZipWriter w(path, QStringLiteral("contraseña ñ"));
        ZipStream zip(w);
        zip.add_bytes(QStringLiteral("data/cfdi_local.sqlite3"), "SQLite format 3");
        ASSERT_TRUE(zip.add_file(QStringLiteral("data/xml/á.xml"), src));
        // A missing source is reported as false and adds no entry, hence the three entries counted
        // below.
        EXPECT_FALSE(zip.add_file(QStringLiteral("data/missing"), env.path(QStringLiteral("missing"))));
        zip.add_bytes(QStringLiteral("MANIFEST.json"), "{}");
        zip.close();
        w.finish();
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray file = f.readAll();
    ASSERT_EQ(file.left(9), QByteArrayLiteral("TOVKCFDP\x01"));
    QByteArray plain = independent_open(file, QStringLiteral("contraseña ñ").toUtf8());
    ASSERT_TRUE(plain.startsWith("PK\x03\x04"));
    EXPECT_LT(plain.size(), big.size());  // deflated

    zip_error_t err;
    zip_error_init(&err);
    // The zero leaves the buffer owned by plain, which must stay alive and unchanged until za is
    // closed.
    zip_source_t* source = zip_source_buffer_create(plain.constData(), zip_uint64_t(plain.size()), 0, &err);
    zip_t* za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(za, nullptr) << zip_error_strerror(&err);
    ASSERT_EQ(zip_get_num_entries(za, 0), 3);
    EXPECT_STREQ(zip_get_name(za, 0, 0), "data/cfdi_local.sqlite3");
    EXPECT_STREQ(zip_get_name(za, 1, 0), "data/xml/á.xml");
    EXPECT_STREQ(zip_get_name(za, 2, 0), "MANIFEST.json");
    zip_file_t* zf = zip_fopen_index(za, 1, 0);
    ASSERT_NE(zf, nullptr);
    // The ten spare bytes expose an entry longer than expected and let the loop end on a real
    // end-of-data result.
    QByteArray back(big.size() + 10, '\0');
    qint64 got = 0, n = 0;
    while ((n = zip_fread(zf, back.data() + got, zip_uint64_t(back.size() - got))) > 0) got += n;
    EXPECT_EQ(n, 0);
    zip_fclose(zf);
    back.resize(got);
    EXPECT_EQ(back, big);
    zip_close(za);
}

}  // namespace
}  // namespace quillan::backup
