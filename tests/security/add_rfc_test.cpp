/*
 * Registers taxpayers with their certificate and private key in a temporary data folder and checks
 * the database row and the files on disk together. A registration passes through input checks,
 * validation of the pair, copying into a folder per RFC and the database write, and the tests stop
 * it at each of these stages. Wherever it stops, the row and files from before must remain as they
 * were. The last test also searches everything written for the passphrase.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "core/startup_log.h"
#include "platform/files.h"
#include "security/accounts.h"
#include "security/private_key_store.h"
#include "security/secrets.h"
#include "support/temp_env.h"
#include "support/test_efirma.h"

namespace quillan {
namespace {

// Returns a fixed text when nothing is thrown, so a missing error shows up as a message mismatch.
// Exceptions of other types pass through and fail the test.
QString validation_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ValidationError& e) {
        return e.message();
    }
    return QStringLiteral("(sin error)");
}

// Hidden files are included so that leftovers of a copy are noticed too. QDirIterator promises no
// order, hence the sort, and a folder that does not exist gives an empty list.
QStringList files_under(const QString& dir) {
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next();
    out.sort();
    return out;
}

class AddRfcTest : public ::testing::Test {
protected:
    // The data folder must be ready before the unit of work opens the database in it, so uow_ is
    // created in the body and not as a member initialiser.
    AddRfcTest() {
        env_.prepare_data_folder();
        uow_ = std::make_unique<UnitOfWork>();
    }
    QString rfc_dir(const QString& rfc) const { return QDir(config::cert_dir()).filePath(rfc); }
    std::int64_t account_count() { return *uow_->scalar_int("SELECT COUNT(*) FROM rfc_accounts"); }

    // Declaration order matters: e_ writes its files below env_, so env_ has to be built first.
    // Destruction runs in reverse and closes the database before the environment goes away.
    test::TempEnv env_;
    test::TestEfirma e_ = test::make_test_efirma(env_.path(QStringLiteral("home/fiel")));
    // Held by pointer so that it can be opened late and, in the passphrase test, closed early.
    std::unique_ptr<UnitOfWork> uow_;
};

// Accepted are three or four letters, six digits and three more characters, in either case, with Ñ
// and & counted as letters. Surrounding blanks fail here because trimming is done by add_rfc, not
// by the format check.
TEST(RfcFormat, AcceptedShapes) {
    struct Case {
        const char* rfc;
        bool ok;
    } cases[] = {
        {"AAA010101AAA", true},    {"aaa010101aaa", true},   {"PELJ800101AB1", true},  {"ÑAAA010101AB1", true},
        {"H&E951128469", true},    {"AAA01010AAA", false},   {"AAAA0101011", false},   {"AAA010101AA", false},
        {"AAAAA010101AAA", false}, {" AAA010101AAA", false}, {"AAA010101AAA1", false}, {"", false},
        {"AAA-010101-AAA", false},
    };
    for (const Case& c : cases) {
        // Decoding as UTF-8 makes Ñ one character; taken byte by byte it would count as two and
        // spoil the length.
        EXPECT_EQ(rfc_format_valid(QString::fromUtf8(c.rfc)), c.ok) << c.rfc;
    }
}

// Each case spoils one input and leaves the rest valid, so the message identifies the check that
// fired. A blank path and a path to nothing are told apart: the first asks for a selection, the
// second reports files not found.
TEST_F(AddRfcTest, InputChecksComeFirst) {
    const QString missing = env_.path(QStringLiteral("no_existe.cer"));
    struct Case {
        QString rfc, name, cer, key, message;
    } cases[] = {
        {QStringLiteral("  "), QStringLiteral("Juana"), e_.cer, e_.key,
         QStringLiteral("Capture el RFC y el nombre o razón social.")},
        {e_.rfc, QStringLiteral("   "), e_.cer, e_.key, QStringLiteral("Capture el RFC y el nombre o razón social.")},
        {e_.rfc, QStringLiteral("Juana"), QString(), e_.key, QStringLiteral("Seleccione los archivos .cer y .key.")},
        {e_.rfc, QStringLiteral("Juana"), e_.cer, QStringLiteral(" "),
         QStringLiteral("Seleccione los archivos .cer y .key.")},
        {e_.rfc, QStringLiteral("Juana"), missing, e_.key,
         QStringLiteral("No se encontraron los archivos .cer o .key seleccionados.")},
        {e_.rfc, QStringLiteral("Juana"), e_.cer, e_.folder,  // a folder is not a file
         QStringLiteral("No se encontraron los archivos .cer o .key seleccionados.")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validation_message([&] { add_rfc(*uow_, c.rfc, c.name, c.cer, c.key, e_.passphrase); }), c.message);
    }
    EXPECT_EQ(account_count(), 0);
}

TEST_F(AddRfcTest, RegistrationStoresTrimmedUpperCaseAndSealedCopies) {
    {
        // An old modification time makes the later comparison meaningful: a copy that did not
        // carry the time over would show the moment of the test. The inner block closes the file
        // before it is registered.
        QFile original(e_.cer);
        ASSERT_TRUE(original.open(QIODevice::ReadWrite));
        ASSERT_TRUE(original.setFileTime(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC),
                                         QFileDevice::FileModificationTime));
    }
    // "~" is the home folder; surrounding blanks are trimmed
    RfcAccount a = add_rfc(*uow_, QStringLiteral("  pelj800101ab1 "), QStringLiteral("  Juana Pérez  "),
                           QStringLiteral(" ~/fiel/fiel.cer "), QStringLiteral("~/fiel/fiel.key"), e_.passphrase);
    EXPECT_EQ(a.rfc, QStringLiteral("PELJ800101AB1"));
    EXPECT_EQ(a.name, QStringLiteral("Juana Pérez"));
    EXPECT_EQ(a.active, 1);
    EXPECT_FALSE(a.created_at.isEmpty());
    QFileInfo cer(a.cer_path), key(a.key_path);
    EXPECT_EQ(cer.absolutePath(), rfc_dir(a.rfc));
    // The stored name is 32 hexadecimal digits and does not reveal the original one. The key uses
    // the same digits with ".key.dpapi", which ties the two files together.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[0-9a-f]{32}\\.cer\\z")).match(cer.fileName()).hasMatch());
    EXPECT_EQ(key.fileName(), cer.completeBaseName() + QStringLiteral(".key.dpapi"));
    EXPECT_EQ(platform::read_file(a.cer_path), platform::read_file(e_.cer));
    EXPECT_EQ(cer.lastModified(), QFileInfo(e_.cer).lastModified());
    EXPECT_NE(platform::read_file(a.key_path), platform::read_file(e_.key));  // sealed on disk
    // Sealing must be reversible: the file differs from the source, but read_key gives back the
    // exact original bytes.
    EXPECT_EQ(read_key(a.key_path), platform::read_file(e_.key));
    EXPECT_EQ(decrypt_secret(a.encrypted_passphrase), e_.passphrase);
    // Exactly two files may remain. With equal base names ".cer" sorts before ".key.dpapi", which
    // fixes the order of the expected list.
    EXPECT_EQ(files_under(rfc_dir(a.rfc)), (QStringList{a.cer_path, a.key_path}));
    ASSERT_TRUE(find_rfc_account_by_rfc(*uow_, a.rfc));
    EXPECT_EQ(find_rfc_account_by_rfc(*uow_, a.rfc)->id, a.id);
    // The registration must commit its own work and not leave that to the caller.
    EXPECT_FALSE(uow_->in_transaction());
}

// A wrong passphrase, a key from another pair and an expired certificate are all found before
// anything is copied, so not even the folder of the RFC is created.
TEST_F(AddRfcTest, FailedValidationLeavesNoFileAndNoRow) {
    struct Case {
        QString cer, key, password;
    } cases[] = {
        {e_.cer, e_.key, QStringLiteral("equivocada")},
        {e_.cer, e_.other_key, e_.passphrase},
        {e_.cer_expired, e_.key, e_.passphrase},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(add_rfc(*uow_, e_.rfc, QStringLiteral("Juana"), c.cer, c.key, c.password), ValidationError);
        EXPECT_FALSE(QFileInfo::exists(rfc_dir(e_.rfc)));
        EXPECT_EQ(account_count(), 0);
    }
}

// Registering a known RFC again updates its row. The lower-case RFC must find the same account,
// and id and created_at survive while name, files and passphrase are replaced.
TEST_F(AddRfcTest, RenewalKeepsIdAndOldFiles) {
    RfcAccount first = add_rfc(*uow_, e_.rfc, QStringLiteral("Juana"), e_.cer, e_.key, e_.passphrase);
    // Deactivated by hand so that the later check proves that a renewal makes the account active
    // again.
    uow_->exec("UPDATE rfc_accounts SET active = 0 WHERE id = ?", {first.id});
    uow_->commit();
    test::TestEfirma renewed =
        test::make_test_efirma(env_.path(QStringLiteral("nueva")), e_.rfc, QStringLiteral("otra-clave"));
    RfcAccount second = add_rfc(*uow_, e_.rfc.toLower(), QStringLiteral("Juana P."), renewed.cer_pem, renewed.key_pem,
                                QStringLiteral("otra-clave"));
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.name, QStringLiteral("Juana P."));
    EXPECT_EQ(second.active, 1);
    EXPECT_EQ(second.created_at, first.created_at);
    EXPECT_NE(second.cer_path, first.cer_path);
    // The PEM file is stored byte for byte, without conversion.
    EXPECT_EQ(platform::read_file(second.cer_path), platform::read_file(renewed.cer_pem));
    EXPECT_EQ(decrypt_secret(second.encrypted_passphrase), QStringLiteral("otra-clave"));
    // Two files of the old pair plus two of the new one: a renewal deletes nothing.
    EXPECT_EQ(files_under(rfc_dir(e_.rfc)).size(), 4);
    EXPECT_TRUE(QFileInfo::exists(first.cer_path));
    EXPECT_TRUE(QFileInfo::exists(first.key_path));
    EXPECT_EQ(account_count(), 1);
}

// A database that refuses the write after the files were copied: everything new is removed again.
TEST_F(AddRfcTest, FailureAfterCopyRollsBackAndDeletesNewFiles) {
    // The first half refuses the INSERT of a new account; the second refuses the UPDATE of an
    // existing one. In both the copies are already on disk when the database says no.
    uow_->exec("CREATE TRIGGER no_insert BEFORE INSERT ON rfc_accounts BEGIN SELECT RAISE(ABORT, 'rechazado'); END");
    uow_->commit();
    EXPECT_THROW(add_rfc(*uow_, e_.rfc, QStringLiteral("Juana"), e_.cer, e_.key, e_.passphrase), DatabaseError);
    EXPECT_TRUE(files_under(rfc_dir(e_.rfc)).isEmpty());
    EXPECT_EQ(account_count(), 0);

    // The trigger has to go before the account that the second half tries to renew can be
    // registered.
    uow_->exec("DROP TRIGGER no_insert");
    uow_->commit();
    RfcAccount before = add_rfc(*uow_, e_.rfc, QStringLiteral("Juana"), e_.cer, e_.key, e_.passphrase);
    uow_->exec("CREATE TRIGGER no_update BEFORE UPDATE ON rfc_accounts BEGIN SELECT RAISE(ABORT, 'rechazado'); END");
    uow_->commit();
    EXPECT_THROW(add_rfc(*uow_, e_.rfc, QStringLiteral("Otro nombre"), e_.cer_pem, e_.key, e_.passphrase),
                 DatabaseError);
    // Only the files of the failed renewal are removed; the pair the row still points to must
    // stay.
    EXPECT_EQ(files_under(rfc_dir(e_.rfc)), (QStringList{before.cer_path, before.key_path}));
    RfcAccount after = *find_rfc_account(*uow_, before.id);
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.cer_path, before.cer_path);
    EXPECT_EQ(after.encrypted_passphrase, before.encrypted_passphrase);
}

// A pending half-done transaction on the caller's unit of work does not go in with the registration.
TEST_F(AddRfcTest, PendingTransactionIsDiscardedFirst) {
    // Written without a commit, so the transaction is still open when add_rfc starts. Had the
    // registration joined it, its commit would have stored both rows and the count would be 2.
    uow_->exec(
        "INSERT INTO rfc_accounts (rfc, name, cer_path, key_path, encrypted_passphrase, active, created_at) "
        "VALUES ('ZZZ010101ZZZ', 'pendiente', '', '', '', 1, '2026-01-01 00:00:00.000000')");
    ASSERT_TRUE(uow_->in_transaction());
    (void)add_rfc(*uow_, e_.rfc, QStringLiteral("Juana"), e_.cer, e_.key, e_.passphrase);
    EXPECT_FALSE(find_rfc_account_by_rfc(*uow_, QStringLiteral("ZZZ010101ZZZ")));
    EXPECT_EQ(account_count(), 1);
}

TEST_F(AddRfcTest, PassphraseNeverReachesLogsErrorsOrFiles) {
    // The searches look for the fragment "Secreto", which is plain ASCII, so the accented letter
    // elsewhere cannot hide a match through a different encoding.
    const QString secret = QStringLiteral("Zq-Secreto-Único-741");
    test::TestEfirma e = test::make_test_efirma(env_.path(QStringLiteral("secreta")), e_.rfc, secret);
    QStringList texts;
    // Each failure adds three texts, one for each way of describing an error, and writes to both
    // logs. A success adds none.
    auto attempt = [&](const QString& cer, const QString& key, const QString& pass) {
        try {
            (void)add_rfc(*uow_, e.rfc, QStringLiteral("Juana"), cer, key, pass);
        } catch (const std::exception& ex) {
            texts << error_text(ex) << QString::fromUtf8(ex.what()) << describe_error(ex);
            // what the registration dialog and the start-up do with a failure
            log_event(QStringLiteral("RFC"), QStringLiteral("Error guardando %1: %2").arg(e.rfc, error_kind(ex)),
                      QStringLiteral("ERROR"));
            (void)write_startup_error(QStringLiteral("Registro de RFC"), ex);
        }
    };
    attempt(e.cer, e.other_key, secret);                  // mismatched key
    attempt(e.cer_expired, e.key, secret);                // expired
    attempt(e.cer, e.key, secret + QStringLiteral("x"));  // wrong passphrase typed
    attempt(e.cer, e.key, secret);                        // success
    // The successful attempt left a row, so the next one is an update, and this trigger makes it
    // fail once the passphrase has been accepted.
    uow_->exec("CREATE TRIGGER no_update BEFORE UPDATE ON rfc_accounts BEGIN SELECT RAISE(ABORT, 'x'); END");
    uow_->commit();
    attempt(e.cer, e.key, secret);  // failure after validation
    // Four failures with three texts each. Any other number means that an attempt did not end as
    // intended.
    ASSERT_EQ(texts.size(), 12);
    for (const QString& t : texts) EXPECT_FALSE(t.contains(QStringLiteral("Secreto"))) << t.toStdString();

    // Closes the database before its files are read from disk.
    uow_.reset();
    QStringList files = files_under(config::base_dir());
    // Both logs must exist, otherwise the search below could pass without having looked at them.
    ASSERT_TRUE(files.contains(config::process_log_file()));
    ASSERT_TRUE(files.contains(config::startup_error_log_file()));
    for (const QString& path : files) {
        EXPECT_FALSE(platform::read_file(path).contains(QByteArray("Secreto"))) << path.toStdString();
    }
}

}  // namespace
}  // namespace quillan
