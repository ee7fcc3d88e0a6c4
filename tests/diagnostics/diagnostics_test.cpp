/*
 * Checks the diagnostic package from its text filters up to the finished ZIP. The first tests take
 * mask_sensitive, omit_package_contents and read_tail alone; the later ones put ids and base64
 * packages into the journal, the other logs and the note, call export_diagnostics and read the
 * entries back. Both fixtures hold a TempEnv, and the package fixture prepares the data folder
 * before each test and releases the clock after it. The logs must be filled before the export,
 * which reads them as they are at that moment.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/process_log.h"
#include "core/startup_log.h"
#include "diagnostics/zip_entries.h"
#include "support/cfdi_generator.h"
#include "support/diagnostics.h"
#include "support/diagnostics_text.h"
#include "support/temp_env.h"
#include "support/zip_builder.h"

namespace quillan::support {
namespace {

using test::TempEnv;

// An RFC here is three or four letters, with & and Ñ counted among them, then six digits and three
// more characters. A letter or digit on either side, Ñ included, makes it part of a longer word,
// which stays. An underscore does not protect it, as a plain regex word boundary would:
// archivo_EKU9003173C9.xml must be masked.
TEST(MaskSensitive, HidesWholeRfcsAndUuidsInEitherCase) {
    const struct {
        const char* name;
        QString in;
        QString out;
    } cases[] = {
        {"upper-case RFC", QStringLiteral("RFC EKU9003173C9 listo"), QStringLiteral("RFC [RFC_OCULTO] listo")},
        {"lower-case RFC", QStringLiteral("rfc eku9003173c9."), QStringLiteral("rfc [RFC_OCULTO].")},
        {"person's RFC", QStringLiteral("receptor=GODE561231GR8;"), QStringLiteral("receptor=[RFC_OCULTO];")},
        {"glued to letters before", QStringLiteral("XXEKU9003173C9"), QStringLiteral("XXEKU9003173C9")},
        {"glued to a letter after", QStringLiteral("EKU9003173C9X"), QStringLiteral("EKU9003173C9X")},
        {"glued to a digit", QStringLiteral("1EKU9003173C9 EKU9003173C91"),
         QStringLiteral("1EKU9003173C9 EKU9003173C91")},
        {"after an underscore", QStringLiteral("archivo_EKU9003173C9.xml"), QStringLiteral("archivo_[RFC_OCULTO].xml")},
        {"ampersand inside", QStringLiteral("rfc=A&C010101AB1&x"), QStringLiteral("rfc=[RFC_OCULTO]&x")},
        {"ampersand first", QStringLiteral("\"&AB010101AB1\""), QStringLiteral("\"[RFC_OCULTO]\"")},
        {"ampersand first, lower case", QStringLiteral("(&ab010101ab1)"), QStringLiteral("([RFC_OCULTO])")},
        {"Ñ first", QStringLiteral("RFC ÑABC010101AB1"), QStringLiteral("RFC [RFC_OCULTO]")},
        {"ñ first, lower case", QStringLiteral("rfc ñabc010101ab1"), QStringLiteral("rfc [RFC_OCULTO]")},
        {"Ñ inside", QStringLiteral("MUÑO800101AB1"), QStringLiteral("[RFC_OCULTO]")},
        {"glued to Ñ", QStringLiteral("ÑÑABC010101AB1"), QStringLiteral("ÑÑABC010101AB1")},
        {"too few digits", QStringLiteral("ABC01010AB1 folio 123456"), QStringLiteral("ABC01010AB1 folio 123456")},
        {"upper-case UUID", QStringLiteral("UUID 5A1E7F3C-1B2D-4C3E-8F90-0A1B2C3D4E5F."),
         QStringLiteral("UUID [UUID_OCULTO].")},
        {"lower-case UUID", QStringLiteral("5a1e7f3c-1b2d-4c3e-8f90-0a1b2c3d4e5f.xml"),
         QStringLiteral("[UUID_OCULTO].xml")},
        {"mixed-case UUID", QStringLiteral("id=5a1E7f3C-1b2D-4c3E-8F90-0a1B2c3D4e5F"),
         QStringLiteral("id=[UUID_OCULTO]")},
        {"package id", QStringLiteral("5A1E7F3C-1B2D-4C3E-8F90-0A1B2C3D4E5F_01"), QStringLiteral("[UUID_OCULTO]_01")},
        {"UUID glued to a letter", QStringLiteral("x5a1e7f3c-1b2d-4c3e-8f90-0a1b2c3d4e5f"),
         QStringLiteral("x5a1e7f3c-1b2d-4c3e-8f90-0a1b2c3d4e5f")},
        {"UUID whose last group reads like an RFC", QStringLiteral("aaaaaaaa-bbbb-cccc-dddd-abc123456def"),
         QStringLiteral("[UUID_OCULTO]")},
        {"JSON line", QStringLiteral("{\"rfc\": \"eku9003173c9\", \"uuid\": \"5A1E7F3C-1B2D-4C3E-8F90-0A1B2C3D4E5F\"}"),
         QStringLiteral("{\"rfc\": \"[RFC_OCULTO]\", \"uuid\": \"[UUID_OCULTO]\"}")},
    };
    // In the row whose last UUID group is abc123456def, that group has the form of an RFC. Were it
    // replaced first, the UUID would no longer match and most of it would remain, so the whole
    // UUID has to win.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask_sensitive(c.in), c.out);
    }
}

TEST(OmitPackageContents, DropsPackageMembersAndLongBase64Runs) {
    // The run is 300 letters and four closing characters, so its marker must say 304. The marker
    // gives the encoded length, padding included, not the decoded size: UEsDBA== counts as 8.
    const QString b64 = QString(300, QLatin1Char('Q')) + QStringLiteral("+/==");
    EXPECT_EQ(omit_package_contents(QStringLiteral("{\"paquete_b64\": \"UEsDBA==\", \"x\": 1}")),
              QStringLiteral("{\"paquete_b64\": \"[contenido omitido: 8]\", \"x\": 1}"));
    EXPECT_EQ(omit_package_contents(QStringLiteral("{\"Paquete\":\"") + b64 + QStringLiteral("\"}")),
              QStringLiteral("{\"Paquete\":\"[contenido omitido: 304]\"}"));
    // What a cut inside a package line leaves: the run without its member name.
    EXPECT_EQ(omit_package_contents(b64 + QStringLiteral("\", \"paquete_id\": \"X_01\"}\n")),
              QStringLiteral("[contenido omitido: 304]\", \"paquete_id\": \"X_01\"}\n"));
    // Hashes and ids are far shorter than any package.
    const QString sha = QString(64, QLatin1Char('a'));
    // These 64 characters must stay, so the length from which a bare run is taken for a package
    // has to lie above that.
    EXPECT_EQ(omit_package_contents(sha), sha);
}

class TailTest : public ::testing::Test {
protected:
    // Each call replaces the same log.txt, so a tail has to be read before the next write.
    QString write(const QByteArray& bytes) { return env.write(QStringLiteral("log.txt"), bytes); }
    TempEnv env;
};

TEST_F(TailTest, ALongLogGivesItsLastCharactersFromALineStart) {
    // Two- and four-byte characters, so that the byte window and the character cut both fall mid-character.
    QByteArray bytes;
    QStringList lines;
    // A line is 25 UTF-16 units with its newline but 30 bytes in UTF-8, since each accented letter
    // takes two bytes and the emoji takes two units and four bytes. Positions in bytes and in
    // characters therefore drift apart over the 100,000 units written.
    for (int i = 0; i < 4000; ++i) {
        const QString line = QStringLiteral("línea %1 ñandú 😀 fin").arg(i, 5, 10, QLatin1Char('0'));
        lines << line;
        bytes += line.toUtf8() + '\n';
    }
    const QString all = QString::fromUtf8(bytes);
    ASSERT_GT(all.size(), LOG_TAIL_CHARS);
    const QString tail = read_tail(write(bytes));
    EXPECT_LE(tail.size(), LOG_TAIL_CHARS);
    EXPECT_GT(tail.size(), LOG_TAIL_CHARS - 40);  // at most one line is given up
    EXPECT_TRUE(all.endsWith(tail));
    EXPECT_TRUE(tail.startsWith(QStringLiteral("línea "))) << tail.left(30).toStdString();
    // A replacement character here would mean that the byte window had split a character and the
    // broken piece was kept.
    EXPECT_FALSE(tail.contains(QChar::ReplacementCharacter));
    EXPECT_TRUE(tail.endsWith(lines.back() + QLatin1Char('\n')));

    // Far beyond the window the result is the same kind of tail.
    QByteArray big = QByteArray(2'000'000, 'x') + '\n' + bytes;
    EXPECT_EQ(read_tail(write(big)), tail);
}

TEST_F(TailTest, ShortLogsAreWholeAndOneHugeLineKeepsItsEnd) {
    const QByteArray small = "primera\nsegunda ñ\n";
    EXPECT_EQ(read_tail(write(small)), QString::fromUtf8(small));
    // Undecodable bytes are replaced, not fatal.
    EXPECT_EQ(read_tail(write("a\xff"
                              "b\n")),
              QStringLiteral("a\uFFFDb\n"));
    // A single line far longer than the tail (a package's) gives its end.
    const QByteArray line = "{\"paquete_b64\": \"" + QByteArray(500'000, 'A') + "\", \"paquete_id\": \"X_01\"}\n";
    // The only newline is the last character. Skipping ahead to a line start would leave nothing,
    // so the tail keeps its full length and starts in the middle of the line.
    const QString tail = read_tail(write(line));
    EXPECT_EQ(tail.size(), LOG_TAIL_CHARS);
    EXPECT_TRUE(tail.endsWith(QStringLiteral("\"paquete_id\": \"X_01\"}\n")));
    EXPECT_THROW((void)read_tail(env.path(QStringLiteral("no-existe.log"))), FileError);
}

class DiagnosticPackageTest : public ::testing::Test {
protected:
    void SetUp() override { env.prepare_data_folder(); }
    // Runs after a failed test too, so a clock fixed in one test cannot reach the next.
    void TearDown() override { Clock::set_fixed(QDateTime()); }

    static void append(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        // A fatal assertion needs a void function; it ends only this helper, and the calling test
        // goes on.
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(bytes);
    }
    static QByteArray journal_line(const QString& stage, const ordered_json& payload) {
        // dumps writes the object without line breaks and escapes those inside strings, so each
        // call yields exactly one journal line.
        const ordered_json line = {
            {"at", "2026-11-04T15:00:00Z"}, {"request_id", 1}, {"stage", stage.toStdString()}, {"payload", payload}};
        return QByteArray::fromStdString(dumps(line)) + '\n';
    }
    static QString entry_text(const std::vector<std::pair<QString, QByteArray>>& entries, const QString& name) {
        for (const auto& [n, bytes] : entries) {
            if (n == name) return QString::fromUtf8(bytes);
        }
        // A missing entry and an empty one look alike here, so callers compare the result with
        // text that must be present; a check for absent text would pass wrongly.
        return QString();
    }
    // Every entry: no base64 block and none of the secrets, in any case.
    static void expect_clean(const std::vector<std::pair<QString, QByteArray>>& entries, const QStringList& secrets) {
        static const QRegularExpression base64_block(QStringLiteral("[A-Za-z0-9+/]{100,}"));
        for (const auto& [name, bytes] : entries) {
            SCOPED_TRACE(name.toStdString());
            const QString text = QString::fromUtf8(bytes);
            // The omission marker and the ids are far shorter than 100 characters, so a match
            // means that package content got through.
            EXPECT_FALSE(base64_block.match(text).hasMatch())
                << base64_block.match(text).captured().left(60).toStdString();
            for (const QString& secret : secrets) {
                EXPECT_FALSE(text.contains(secret, Qt::CaseInsensitive)) << secret.toStdString();
            }
        }
    }

    TempEnv env;
};

TEST_F(DiagnosticPackageTest, AJournalHoldingAPackageLeavesNoContentNorAnyRfcOrUuid) {
    test::CfdiGenerator generator(26);
    const test::GeneratedCfdi a = generator.make('I');
    const test::GeneratedCfdi b = generator.make('E');
    const QByteArray package =
        test::build_zip({{a.uuid + QStringLiteral(".xml"), a.xml}, {b.uuid + QStringLiteral(".xml"), b.xml}});
    const std::string b64 = package.toBase64().toStdString();
    const QString request_id = QStringLiteral("4e80345d-917f-40bb-a98f-4a73939343c5");
    // In upper case and with a suffix this still holds the request id, so the case-insensitive
    // search for request_id covers it as well.
    const QString package_id = request_id.toUpper() + QStringLiteral("_01");
    const QString amp_rfc = QStringLiteral("A&C010101AB1");
    const QString enye_rfc = QStringLiteral("ÑABC010101AB1");

    // The same package goes in under two member names, paquete_b64 and Paquete, while ids stand in
    // stage names, plain members and an array, so the masking has to reach the whole line and not
    // just certain fields.
    append(config::sat_journal_file(),
           journal_line(QStringLiteral("SOLICITUD"), {{"IdSolicitud", request_id.toStdString()},
                                                      {"RfcSolicitante", a.rfc_emisor.toStdString()},
                                                      {"CodEstatus", "5000"}}) +
               journal_line(QStringLiteral("VERIFICACION"),
                            {{"IdsPaquetes", ordered_json::array({package_id.toStdString()})},
                             {"RfcReceptor", amp_rfc.toStdString()}}) +
               journal_line(QStringLiteral("DESCARGA_PAQUETE:") + package_id,
                            {{"CodEstatus", "5000"}, {"paquete_b64", b64}}) +
               journal_line(QStringLiteral("RECUPERAR_PAQUETE:") + package_id, {{"Paquete", b64}}));
    // Lower-case RFCs go into the message and ids into the extra data, and the startup error below
    // adds more, so each of the three logs holds something to hide.
    log_event(QStringLiteral("SAT_SOLICITUD"),
              QStringLiteral("Solicitud %1 para %2 y %3").arg(request_id, a.rfc_receptor.toLower(), enye_rfc.toLower()),
              QStringLiteral("INFO"), 1,
              {{"uuid", b.uuid.toLower().toStdString()}, {"rfc", b.rfc_emisor.toStdString()}});
    (void)write_startup_error(QStringLiteral("Inicio"),
                              QStringLiteral("ValidationError: RFC %1 UUID %2").arg(b.rfc_receptor, a.uuid));
    {
        // The scope ends this unit of work before the export counts the rows. Doubled quotes
        // inside a quoted SQL name stand for one each, so the table is called tabla "rara" order.
        UnitOfWork uow;
        uow.exec("CREATE TABLE \"tabla \"\"rara\"\" order\" (a TEXT, \"b c\" INTEGER)");
        uow.exec("INSERT INTO \"tabla \"\"rara\"\" order\" VALUES ('x', 1)");
        uow.commit();
    }

    // The note carries an RFC as well, since text passed in by the caller must go through the same
    // masking as the logs.
    const DiagnosticPackage made = export_diagnostics(QStringLiteral("Nota: falla con %1").arg(a.rfc_emisor));
    EXPECT_EQ(QFileInfo(made.path).absolutePath(), QDir(config::diagnostics_dir()).absolutePath());
    EXPECT_TRUE(QFileInfo(made.path).fileName().startsWith(QStringLiteral("CFDI_PRO_DIAGNOSTICO_2.9.0_")));
    const auto entries = test::zip_entries(made.path);
    const QStringList expected = {QStringLiteral("diagnostico.json"), QStringLiteral("LEEME.txt"),
                                  QStringLiteral("logs/error_inicio.log"), QStringLiteral("logs/sat_responses.jsonl"),
                                  QStringLiteral("logs/process_log.jsonl")};
    // Order counts in this comparison: the two descriptions come first, then the logs. The list
    // returned to the caller must agree with the names in the ZIP.
    EXPECT_EQ(test::zip_names(made.path), expected);
    EXPECT_EQ(made.entries, expected);

    expect_clean(entries, {a.rfc_emisor, a.rfc_receptor, b.rfc_emisor, b.rfc_receptor, a.uuid, b.uuid, request_id,
                           amp_rfc, enye_rfc});
    const QString journal = entry_text(entries, QStringLiteral("logs/sat_responses.jsonl"));
    EXPECT_EQ(journal.count(QStringLiteral("[contenido omitido: %1]").arg(b64.size())), 2) << journal.toStdString();
    EXPECT_TRUE(journal.contains(QStringLiteral("DESCARGA_PAQUETE:[UUID_OCULTO]_01")));
    EXPECT_TRUE(entry_text(entries, QStringLiteral("logs/process_log.jsonl")).contains(QStringLiteral("[RFC_OCULTO]")));
    EXPECT_EQ(entry_text(entries, QStringLiteral("LEEME.txt")),
              QStringLiteral("Diagnóstico automático de CFDI Quillan PRO.\n"
                             "Los RFC y UUID detectables en logs de texto son ocultados automáticamente.\n"
                             "No se incluyen archivos CER, KEY, contraseñas ni el contenido de la base de datos.\n"));

    const ordered_json doc = parse_json(entry_text(entries, QStringLiteral("diagnostico.json")).toUtf8());
    EXPECT_EQ(doc["tester_note"], "Nota: falla con [RFC_OCULTO]");
    EXPECT_EQ(doc["application"]["version"], "2.9.0");
    EXPECT_EQ(doc["application"]["channel"], "Versión comercial");
    EXPECT_TRUE(doc["database"]["error"].is_null());
    const ordered_json& tables = doc["database"]["tables"];
    // Zero rows is a real count: an empty table is listed with its columns rather than left out.
    EXPECT_EQ(tables["cfdi"]["rows"], 0);
    EXPECT_EQ(tables["cfdi"]["columns"][0], "id");
    // A name that needs quoting is still counted.
    EXPECT_EQ(tables["tabla \"rara\" order"]["rows"], 1);
    EXPECT_EQ(tables["tabla \"rara\" order"]["columns"], ordered_json::array({"a", "b c"}));
    for (const char* key : {"os", "windows_release", "machine", "processor", "runtime", "executable"}) {
        EXPECT_TRUE(doc["system"].contains(key)) << key;
    }
    EXPECT_EQ(doc["paths"]["base_dir"], QDir::toNativeSeparators(config::base_dir()).toStdString());
    EXPECT_EQ(doc["dependencies"].size(), 8u);
}

TEST_F(DiagnosticPackageTest, APackageLineLargerThanTheTailLeavesOnlyItsEnd) {
    const QString last_uuid = QStringLiteral("0f0e0d0c-0b0a-4908-8706-050403020100");
    // Three million bytes become four million base64 characters, as every three bytes give four.
    // The SOLICITUD line before them therefore falls outside the tail, and only the VERIFICACION
    // line is left whole.
    const std::string b64 = QByteArray(3'000'000, '\x5a').toBase64().toStdString();
    append(config::sat_journal_file(),
           journal_line(QStringLiteral("SOLICITUD"), {{"IdSolicitud", "primera"}}) +
               journal_line(QStringLiteral("DESCARGA_PAQUETE:X_01"), {{"paquete_b64", b64}}) +
               journal_line(QStringLiteral("VERIFICACION"), {{"IdSolicitud", last_uuid.toStdString()}}));
    const auto entries = test::zip_entries(export_diagnostics(QString()).path);
    expect_clean(entries, {last_uuid});
    // The tail begins inside the package line: that piece is dropped, the whole line after it is kept.
    EXPECT_EQ(entry_text(entries, QStringLiteral("logs/sat_responses.jsonl")),
              QStringLiteral("{\"at\": \"2026-11-04T15:00:00Z\", \"request_id\": 1, \"stage\": \"VERIFICACION\", "
                             "\"payload\": {\"IdSolicitud\": \"[UUID_OCULTO]\"}}\n"));
}

TEST_F(DiagnosticPackageTest, WithoutLogsOnlyTheTwoTextsAndTwoInOneSecondGetTwoNames) {
    // A fixed clock puts both exports in the same second, so their names would clash; the second
    // one gets _2.
    Clock::set_fixed(QDateTime(QDate(2026, 11, 4), QTime(15, 30, 5), Qt::UTC));
    (void)QFile(config::process_log_file()).open(QIODevice::WriteOnly);  // empty: skipped
    const DiagnosticPackage first = export_diagnostics(QString());
    const DiagnosticPackage second = export_diagnostics(QString());
    const QString stamp = Clock::now_local().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    EXPECT_EQ(QFileInfo(first.path).fileName(), QStringLiteral("CFDI_PRO_DIAGNOSTICO_2.9.0_%1.zip").arg(stamp));
    EXPECT_EQ(QFileInfo(second.path).fileName(), QStringLiteral("CFDI_PRO_DIAGNOSTICO_2.9.0_%1_2.zip").arg(stamp));
    for (const DiagnosticPackage& p : {first, second}) {
        EXPECT_EQ(test::zip_names(p.path),
                  QStringList({QStringLiteral("diagnostico.json"), QStringLiteral("LEEME.txt")}));
    }
    // No temporary file is left beside them.
    EXPECT_EQ(QDir(config::diagnostics_dir()).entryList(QDir::Files | QDir::Hidden).size(), 2);

    // A given target is written there, and never over an existing file.
    const QString target = env.path(QStringLiteral("fuera/diag.zip"));
    EXPECT_EQ(export_diagnostics(QString(), target).path, target);
    EXPECT_EQ(test::zip_names(target).size(), 2);
    // A clash in the default folder leads to a new name, but a path chosen by the caller is
    // refused rather than changed.
    EXPECT_THROW((void)export_diagnostics(QString(), target), ValidationError);
}

TEST_F(DiagnosticPackageTest, AMissingOrBrokenDatabaseIsRecordedNotCreated) {
    const QString missing = env.path(QStringLiteral("otra/no.sqlite3"));
    // A missing database is reported as data, an error text beside an empty list of tables,
    // instead of an exception, and looking at it must not create the file.
    ordered_json part = inspect_database(missing);
    EXPECT_TRUE(part["tables"].empty());
    EXPECT_TRUE(part["error"].is_string());
    EXPECT_FALSE(QFileInfo::exists(missing));

    // This file exists but lacks the SQLite header, so the failure comes from its content and not
    // from its absence. If error were null, get would throw and the test would fail as well.
    const QString broken = env.write(QStringLiteral("roto.sqlite3"), QByteArray(4096, 'x'));
    part = inspect_database(broken);
    EXPECT_TRUE(QString::fromStdString(part["error"].get<std::string>()).startsWith(QStringLiteral("DatabaseError: ")));
}

}  // namespace
}  // namespace quillan::support
