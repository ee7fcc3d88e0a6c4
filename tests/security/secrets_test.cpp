/*
 * Tests how secrets are kept: Fernet tokens for passphrases, bcrypt hashes for passwords, and
 * sealed files for the application key and the private keys. The application key is state of the
 * whole process: set_application_key installs it, encrypt_secret and decrypt_secret work with it,
 * and load_application_key finds it on disk or creates it. Seals depend in turn on a master key
 * file, whose loss makes everything sealed with it unreadable. Tests that touch the disk work
 * inside a TempEnv and often write the key or database files themselves before calling the loader.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QDir>
#include <QFile>

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "platform/files.h"
#include "platform/sealing.h"
#include "security/accounts.h"
#include "security/bootstrap.h"
#include "security/fernet.h"
#include "security/private_key_store.h"
#include "security/secrets.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

// The same text is expected for a token made under another key and for text that is no token at
// all, so the caller cannot tell the two apart.
const QString PASSPHRASE_MESSAGE = QStringLiteral(
    "No se pudo descifrar la contraseña de e.firma. Verifique que se haya migrado también data\\.fernet_key "
    "desde "
    "la versión anterior.");

// Here an empty result means that no ValidationError was thrown, so a test can ask for some
// refusal by checking that the text is not empty. Other exceptions, ProtectionError among them,
// pass through.
QString validation_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ValidationError& e) {
        return e.message();
    }
    return {};
}

// A Fernet token normally changes with each call because of its timestamp and IV. Fixing both
// makes the output repeatable, so it can be compared byte for byte.
TEST(FernetTest, StandardTestVector) {
    // The reference vector every Fernet implementation agrees on.
    const QByteArray key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
    const QByteArray token =
        "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA="
        "=";
    QByteArray iv;
    // The vector's IV is the sixteen bytes 0 to 15.
    for (char i = 0; i < 16; ++i) iv.append(i);
    EXPECT_EQ(fernet::encrypt_at(key, "hello", 499162800, iv), token);
    // The token's timestamp lies in 1985 and it must still decrypt: age alone does not make a
    // token invalid, which matters for passphrases stored long ago.
    EXPECT_EQ(fernet::decrypt(key, token), QByteArray("hello"));
}

TEST(FernetTest, KeyFormat) {
    EXPECT_TRUE(fernet::is_valid_key(fernet::generate_key()));
    // 32 key bytes in base64 with padding take 44 characters.
    EXPECT_EQ(fernet::generate_key().size(), 44);
    // Besides empty and short input, one value has the right length but characters outside the
    // alphabet. Another is a well-formed 44-character key with four more characters, 48 in all, so
    // a valid beginning is not enough.
    for (const QByteArray& bad : {QByteArray(), QByteArray("short"), QByteArray(44, '*'),
                                  QByteArray(QByteArray(32, 'a').toBase64(QByteArray::Base64UrlEncoding) + "AAAA")}) {
        EXPECT_FALSE(fernet::is_valid_key(bad)) << bad.constData();
    }
}

TEST(SecretsTest, PassphraseRoundTripAndForeignToken) {
    test::TempEnv env;
    // The key has to be installed before encrypt_secret and decrypt_secret are used. A fresh one
    // keeps this test independent of whatever an earlier test left installed.
    set_application_key(fernet::generate_key());
    const QString secret = QStringLiteral("contraseña Ñandú 123");
    QString token = encrypt_secret(secret);
    EXPECT_EQ(decrypt_secret(token), secret);
    EXPECT_FALSE(token.contains(QStringLiteral("contraseña")));

    // A well-formed token under a key that was never installed, so it is the key that fails and
    // not the format.
    QString foreign = QString::fromLatin1(fernet::encrypt(fernet::generate_key(), "x"));
    EXPECT_EQ(validation_message([&] { (void)decrypt_secret(foreign); }), PASSPHRASE_MESSAGE);
    EXPECT_EQ(validation_message([&] { (void)decrypt_secret(QStringLiteral("basura")); }), PASSPHRASE_MESSAGE);
}

TEST(SecretsTest, PasswordHash) {
    QString hash = hash_password(QStringLiteral("clave ñ"));
    // The prefix names the bcrypt variant and a cost of 12. It is part of the stored text, so a
    // change of cost would show here.
    EXPECT_TRUE(hash.startsWith(QStringLiteral("$2b$12$")));
    EXPECT_TRUE(verify_password(QStringLiteral("clave ñ"), hash));
    EXPECT_FALSE(verify_password(QStringLiteral("otra"), hash));
    // A stored value that is not a complete hash must give a plain false, not an exception. A
    // bcrypt hash has 60 characters, so left(59) is a real one that lacks only its last character.
    for (const QString& bad : {QString(), QStringLiteral("nohash"), QStringLiteral("$2b$12$corto"), hash.left(59)}) {
        EXPECT_FALSE(verify_password(QStringLiteral("clave ñ"), bad)) << bad.toStdString();
    }
}

TEST(SecretsTest, SafeWriteReplacesWholeFile) {
    test::TempEnv env;
    const QString path = env.path(QStringLiteral("f.bin"));
    safe_write(path, "uno");
    safe_write(path, "dos");
    EXPECT_EQ(platform::read_file(path), QByteArray("dos"));
    // No file with the .new suffix may remain beside the target once the write has succeeded.
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".new")));
    // A missing parent folder is an error; safe_write does not create it.
    EXPECT_THROW(safe_write(env.path(QStringLiteral("no/such/dir/f")), "x"), FileError);
}

TEST(SecretsTest, SealsAreBoundToTheMasterKey) {
    test::TempEnv env;
    QByteArray sealed = protect("llave");
    EXPECT_EQ(unprotect(sealed), QByteArray("llave"));
    // The sealed bytes must not show the plain text anywhere.
    EXPECT_EQ(sealed.indexOf("llave"), -1);
    // Another user's (or machine's) master key cannot open it.
    platform::write_file_atomic(platform::sealing_key_file(), QByteArray(32, 'k'), true);
    try {
        (void)unprotect(sealed);
        FAIL() << "unsealed under another master key";
    } catch (const ProtectionError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("almacén de llaves protegido de esta computadora")))
            << e.message().toStdString();
    }
}

// Off Windows: the master key is never made again while something sealed with the lost one exists, and
// every refusal names the file, the key store and what to do.
TEST(SealingTest, ALostMasterKeyIsNeverRecreatedAndEveryRefusalSaysWhatToDo) {
    test::TempEnv env;
    // This leaves a sealed application key on disk. The step further down that removes it and
    // asserts success relies on that.
    env.prepare_data_folder();
    const QString app_key = config::fernet_key_sealed_file();
    // The second sealed file. With both present, the test can take them away one at a time and see
    // which one a refusal names.
    const QString private_key = store_key(env.write(QStringLiteral("in/a.key"), "private"),
                                          config::cert_dir() + QStringLiteral("/AAA010101AAA"), QStringLiteral("abc"));
    const QString master = platform::sealing_key_file();
    // Returns the refusal's text, or a marker that contains none of the phrases advises looks for,
    // so a call that unexpectedly succeeds fails there.
    const auto refusal = [](const std::function<void()>& action) {
        try {
            action();
        } catch (const ProtectionError& e) {
            return e.message();
        }
        return QStringLiteral("(no refusal)");
    };
    // Checks that a refusal names the file and the key store and tells the user to register the
    // e.firma again or use a backup. The last check is case-sensitive, so the lower-case .dpapi
    // suffix of a sealed file's name does not trip it.
    const auto advises = [](const QString& text, const QString& file) {
        EXPECT_TRUE(text.contains(file)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("almacén de llaves protegido de esta computadora")))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Registre de nuevo la e.firma"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("respaldo"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("Windows")) || text.contains(QStringLiteral("DPAPI")));
    };

    ASSERT_TRUE(QFile::remove(master));
    advises(refusal([] { (void)load_application_key(); }), app_key);
    advises(refusal([&] { (void)read_key(private_key); }), private_key);
    // Sealing something new is refused as well, since it would need a new master key. The message
    // names a file that is still sealed with the lost one, here the application key.
    advises(refusal([] { (void)protect("nuevo"); }), app_key);
    EXPECT_FALSE(QFile::exists(master)) << "a new master key would hide the lost one";
    ASSERT_TRUE(QFile::remove(app_key));
    // With the application key gone, the sealed private key is enough to block a new master key,
    // and it is now the file named.
    advises(refusal([] { (void)protect("nuevo"); }), private_key);
    EXPECT_FALSE(QFile::exists(master));

    // Nothing sealed any more: a first seal makes the master key.
    ASSERT_TRUE(QFile::remove(private_key));
    EXPECT_EQ(unprotect(protect("nuevo")), QByteArray("nuevo"));
    EXPECT_TRUE(QFile::exists(master));

    // A damaged or missing sealed file.
    const QString sealed = store_key(env.write(QStringLiteral("in/b.key"), "private"),
                                     config::cert_dir() + QStringLiteral("/AAA010101AAA"), QStringLiteral("def"));
    QFile f(sealed);
    // ReadWrite keeps the existing content; WriteOnly alone would empty the file on opening.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Only the last three bytes change and the size stays the same, so the damage has to be
    // noticed from the content.
    f.seek(f.size() - 3);
    f.write("xyz");
    // Closing flushes the change to disk before read_key opens the file.
    f.close();
    const QString damaged = refusal([&] { (void)read_key(sealed); });
    advises(damaged, sealed);
    EXPECT_TRUE(damaged.contains(QStringLiteral("está dañado")));
    ASSERT_TRUE(QFile::remove(sealed));
    const QString missing = refusal([&] { (void)read_key(sealed); });
    advises(missing, sealed);
    EXPECT_TRUE(missing.startsWith(QStringLiteral("Falta ") + sealed)) << missing.toStdString();
}

// ---- The application key at start-up ----

class KeyLoaderTest : public ::testing::Test {
protected:
    // Creates the folders and nothing more, so no key or database exists yet. Each test then
    // decides which of the files the loader will find.
    void SetUp() override { config::ensure_folders(); }
    void write_plain(const QByteArray& content) { write(config::fernet_key_plain_file(), content); }
    // Replaces the whole file, and empty content leaves a 0-byte file. A failed ASSERT returns
    // from this helper only; the calling test carries on.
    static void write(const QString& path, const QByteArray& content) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    test::TempEnv env;
};

TEST_F(KeyLoaderTest, CleanInstallationCreatesOnlyTheSealedKey) {
    QByteArray key = load_application_key();
    EXPECT_TRUE(fernet::is_valid_key(key));
    EXPECT_TRUE(QFile::exists(config::fernet_key_sealed_file()));
    EXPECT_FALSE(QFile::exists(config::fernet_key_plain_file()));
    // The key's text must not be readable inside the sealed file.
    EXPECT_EQ(platform::read_file(config::fernet_key_sealed_file()).indexOf(key), -1);
    EXPECT_EQ(load_application_key(), key);  // same key at the next start
}

TEST_F(KeyLoaderTest, PlainLegacyKeyMigratesAndPassphrasesStillDecrypt) {
    QByteArray legacy = fernet::generate_key();
    set_application_key(legacy);
    // Encrypted before the migration, this token plays the part of a passphrase already stored in
    // an existing installation.
    QString token = encrypt_secret(QStringLiteral("frase"));
    // The line ending must be trimmed on loading: the next check expects the bare key.
    write_plain(legacy + "\r\n");
    // A database with content and no key at all would be refused, so this also shows that the
    // plain file counts as a key.
    write(config::db_path(), "not empty");
    EXPECT_EQ(load_application_key(), legacy);
    EXPECT_FALSE(QFile::exists(config::fernet_key_plain_file()));
    EXPECT_TRUE(QFile::exists(config::fernet_key_sealed_file()));
    // The plain file is gone by now, so this second load reads the sealed copy. Decrypting the old
    // token proves that the copy is the same key.
    set_application_key(load_application_key());
    EXPECT_EQ(decrypt_secret(token), QStringLiteral("frase"));
}

TEST_F(KeyLoaderTest, BothFilesEqualDeletesPlainDifferentKeepsIt) {
    QByteArray key = load_application_key();
    write_plain(key + "\n");
    EXPECT_EQ(load_application_key(), key);
    EXPECT_FALSE(QFile::exists(config::fernet_key_plain_file()));

    // A different plain key does not replace the sealed one. It is left on disk, because that file
    // is the only place where it exists.
    write_plain(fernet::generate_key());
    EXPECT_EQ(load_application_key(), key);
    EXPECT_TRUE(QFile::exists(config::fernet_key_plain_file()));
}

TEST_F(KeyLoaderTest, Refusals) {
    const QString missing = QStringLiteral("Falta la llave de cifrado histórica: restaurarla antes de continuar.");
    // A database with content but no key: refused, nothing written.
    write(config::db_path(), "data");
    EXPECT_EQ(validation_message([] { (void)load_application_key(); }), missing);
    // Were a new key sealed here, the next start would find it and go on, while the stored
    // passphrases still needed the old one.
    EXPECT_FALSE(QFile::exists(config::fernet_key_sealed_file()));
    // A 0-byte database is not data.
    write(config::db_path(), "");
    // This succeeds and seals a new key, which has to be removed before the next case.
    EXPECT_NO_THROW((void)load_application_key());

    // A plain key that is not a Fernet key.
    QFile::remove(config::fernet_key_sealed_file());
    // The database is still 0 bytes long, so the refusal that follows comes from this file's
    // content and not from missing history.
    write_plain("no es una llave");
    EXPECT_FALSE(validation_message([] { (void)load_application_key(); }).isEmpty());
    EXPECT_FALSE(QFile::exists(config::fernet_key_sealed_file()));
    // The rejected file stays where it is, so its content is not lost.
    EXPECT_TRUE(QFile::exists(config::fernet_key_plain_file()));

    // A sealed key whose content is not a Fernet key.
    QFile::remove(config::fernet_key_plain_file());
    // The seal is intact here and only its content is wrong, so unsealing works and the format
    // check refuses with a ValidationError. A broken seal, tested last, gives a ProtectionError
    // instead.
    write(config::fernet_key_sealed_file(), protect("tampoco"));
    EXPECT_FALSE(validation_message([] { (void)load_application_key(); }).isEmpty());

    // A damaged seal.
    write(config::fernet_key_sealed_file(), "QSEAL1garbage-garbage-garbage-garbage-garbage");
    EXPECT_THROW((void)load_application_key(), ProtectionError);
}

// ---- Private keys ----

class PrivateKeyTest : public ::testing::Test {
protected:
    void SetUp() override { env.prepare_data_folder(); }
    // Inserts the row directly with only the RFC and key path filled in, and commits in its own
    // unit of work so that a unit opened later by the test can see it.
    std::int64_t add_account(const QString& rfc, const QString& key_path) {
        UnitOfWork uow;
        uow.exec(
            "INSERT INTO rfc_accounts (rfc, name, cer_path, key_path, encrypted_passphrase, active, "
            "created_at) "
            "VALUES (?, 'n', '', ?, '', 1, '')",
            {rfc, key_path});
        auto id = uow.last_insert_id();
        uow.commit();
        return id;
    }
    test::TempEnv env;
};

TEST_F(PrivateKeyTest, StoreAndReadKey) {
    // The explicit length covers the two escaped bytes and the 13 characters of text. The second
    // escape ends at the p, which is not a hex digit.
    QString original = env.write(QStringLiteral("in/firma.key"), QByteArray("\x30\x82private-bytes", 15));
    QString sealed = store_key(original, env.path(QStringLiteral("out")), QStringLiteral("abc"));
    // The name comes from the third argument plus a fixed suffix; the original file name,
    // firma.key, is not used.
    EXPECT_TRUE(sealed.endsWith(QStringLiteral("/out/abc.key.dpapi")));
    EXPECT_EQ(read_key(sealed), platform::read_file(original));
    EXPECT_NE(platform::read_file(sealed), platform::read_file(original));
    // store_key leaves its source alone. Removing the plain file is part of the migration, not of
    // storing.
    EXPECT_TRUE(QFile::exists(original));
    EXPECT_EQ(read_key(original), platform::read_file(original));  // legacy plain file
}

TEST_F(PrivateKeyTest, LegacyKeysMigrateOnceAndStayReadable) {
    QString dir = config::cert_dir() + QStringLiteral("/AAA010101AAA");
    QString plain =
        env.write(QStringLiteral("localappdata/CFDI_Quillan_PRO/data/fiel/AAA010101AAA/abc.key"), "KEYBYTES");
    std::int64_t migrated_id = add_account(QStringLiteral("AAA010101AAA"), plain);
    // An account without a key path and one whose file is missing must both be passed over without
    // stopping the migration, so the count below is 1 and not 3.
    add_account(QStringLiteral("BBB010101BBB"), QString());
    add_account(QStringLiteral("CCC010101CCC"), dir + QStringLiteral("/missing.key"));

    UnitOfWork uow;
    EXPECT_EQ(migrate_legacy_keys(uow), 1);
    EXPECT_FALSE(QFile::exists(plain));
    // The row must point to the sealed file, since the plain one has been deleted and the old path
    // leads nowhere.
    QString stored = *uow.scalar_text("SELECT key_path FROM rfc_accounts WHERE id = ?", {migrated_id});
    EXPECT_EQ(stored, dir + QStringLiteral("/abc.key.dpapi"));
    EXPECT_EQ(read_key(stored), QByteArray("KEYBYTES"));
    EXPECT_EQ(migrate_legacy_keys(uow), 0);  // a second start migrates nothing
}

TEST_F(PrivateKeyTest, AdminIsCreatedOnce) {
    UnitOfWork uow;
    User admin = ensure_admin(uow);
    EXPECT_EQ(admin.username, QStringLiteral("admin"));
    EXPECT_EQ(admin.role, QStringLiteral("admin"));
    EXPECT_TRUE(admin.password_hash.startsWith(QStringLiteral("$2b$12$")));
    // A second call returns the existing user and adds no row.
    EXPECT_EQ(ensure_admin(uow).id, admin.id);
    EXPECT_EQ(uow.scalar_int("SELECT count(*) FROM users"), 1);
    EXPECT_TRUE(is_admin(admin));
    User other = admin;
    other.role = QStringLiteral("consulta");
    EXPECT_FALSE(is_admin(other));
    // The role is compared without regard to case, and having no user at all counts as not being
    // an administrator.
    other.role = QStringLiteral("ADMIN");
    EXPECT_TRUE(is_admin(other));
    EXPECT_FALSE(is_admin(std::nullopt));
}

TEST_F(PrivateKeyTest, NoSecretInAnyLogOrError) {
    // Key loading, migration and a failed passphrase decryption leave no key or passphrase behind them.
    QByteArray app_key = application_key();
    set_application_key(app_key);
    const QString passphrase = QStringLiteral("FrasePrivada#2026");
    QString token = encrypt_secret(passphrase);
    QString plain =
        env.write(QStringLiteral("localappdata/CFDI_Quillan_PRO/data/fiel/DDD010101DDD/x.key"), "PRIVATE-KEY-BYTES");
    add_account(QStringLiteral("DDD010101DDD"), plain);
    initialize_database();
    QString error_text;
    // Swapping the key makes the token undecryptable, which forces the error whose text is
    // examined below.
    set_application_key(fernet::generate_key());
    try {
        (void)decrypt_secret(token);
    } catch (const Error& e) {
        error_text = e.message();
    }
    // Sends the caught message through the log, so the search covers the text itself and what
    // logging made of it.
    log_event(QStringLiteral("RFC"), error_text, QStringLiteral("ERROR"));
    QByteArray everything = error_text.toUtf8();
    for (const QString& f : {config::process_log_file(), config::startup_error_log_file()}) {
        // A log that was never created has nothing to search, so its absence is not a failure.
        if (QFile::exists(f)) everything += platform::read_file(f);
    }
    EXPECT_EQ(everything.indexOf(passphrase.toUtf8()), -1);
    EXPECT_EQ(everything.indexOf(app_key), -1);
    EXPECT_EQ(everything.indexOf("PRIVATE-KEY-BYTES"), -1);
    // Hidden files are included because a name that starts with a dot, such as .fernet_key, would
    // otherwise be skipped. The listing covers the files directly in the data folder, not those in
    // its subfolders.
    for (const QString& f : QDir(config::data_dir()).entryList(QDir::Files | QDir::Hidden)) {
        EXPECT_EQ(platform::read_file(config::data_dir() + QLatin1Char('/') + f).indexOf(app_key), -1)
            << f.toStdString();
    }
}

}  // namespace
}  // namespace quillan
