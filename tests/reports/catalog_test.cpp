/*
 * Checks how a report's rows are selected, how its table is built, and how the result is named and
 * written, first by calling the functions directly and then by running the built quillan program.
 * The selection and command line cases share three invoices: two from January 2025 that carry one
 * RFC, as issuer or as receiver, and one from February that has to stay out. The rows are
 * committed before the program starts, because it reads them from a process of its own. Its
 * answers are judged by exit code, by the JSON on standard output and by the CSV left on disk.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "core/config.h"
#include "core/errors.h"
#include "report_fixtures.h"
#include "reports/report_catalog.h"
#include "reports/writers.h"
#include "xlsx_reader.h"

namespace quillan::reports {
namespace {

using test::insert_cfdi;

class CatalogTest : public test::ReportDbTest {
protected:
    // The account's RFC is stored in lower case in one row and in mixed case in another, while the
    // queries use upper case, so a case-sensitive match would lose rows. OUT falls on the first
    // instant of February, just past a range that ends on 31 January.
    void add_three() {
        insert_cfdi(db(), {{"uuid", QStringLiteral("EMI")},
                           {"fecha", QStringLiteral("2025-01-10T10:00:00")},
                           {"rfc_emisor", QStringLiteral("aaa010101aaa")}});
        insert_cfdi(db(), {{"uuid", QStringLiteral("REC")},
                           {"fecha", QStringLiteral("2025-01-20T10:00:00")},
                           {"rfc_emisor", QStringLiteral("PRO010101AAA")},
                           {"rfc_receptor", QStringLiteral("Aaa010101AAA")}});
        insert_cfdi(db(), {{"uuid", QStringLiteral("OUT")}, {"fecha", QStringLiteral("2025-02-01T00:00:00")}});
        db().commit();
    }
    // Keeps the order of the rows, so the comparisons below check sorting as well as selection.
    QStringList uuids(const std::vector<CfdiRow>& rows) {
        QStringList out;
        for (const CfdiRow& r : rows) out << r.uuid;
        return out;
    }
};

TEST_F(CatalogTest, RowsSelectedByRangeAndDirection) {
    add_three();
    const QDate from(2025, 1, 1), to(2025, 1, 31);
    const QString rfc = QStringLiteral("AAA010101AAA");
    // The invoice of 20 January is expected before the one of 10 January, that is, later dates
    // first.
    EXPECT_EQ(uuids(select_report_rows(db(), rfc, from, to, Include::Ambos)), test::strings({"REC", "EMI"}));
    EXPECT_EQ(uuids(select_report_rows(db(), rfc, from, to, Include::Emitidos)), test::strings({"EMI"}));
    EXPECT_EQ(uuids(select_report_rows(db(), rfc, from, to, Include::Recibidos)), test::strings({"REC"}));
    // With both ends on 31 January, OUT at midnight of the next day would show up here if the end
    // were taken as including that instant.
    EXPECT_EQ(uuids(select_report_rows(db(), rfc, to, to, Include::Ambos)), QStringList());
    try {
        (void)select_report_rows(db(), rfc, from, from.addDays(-1), Include::Ambos);
        ADD_FAILURE() << "an inverted range was accepted";
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("La fecha final no puede ser anterior a la inicial."));
    }
    EXPECT_EQ(include_from_text(QStringLiteral("EMITIDOS")), Include::Emitidos);
    EXPECT_EQ(include_from_text(QStringLiteral("RECIBIDOS")), Include::Recibidos);
    // This text starts with the word for Emitidos, so matching by prefix would give the wrong
    // direction.
    EXPECT_EQ(include_from_text(QStringLiteral("Emitidos y recibidos")), Include::Ambos);
}

TEST_F(CatalogTest, EveryCardKeyButDiotBuildsAReportWithItsHeader) {
    for (const ReportCard& card : REPORT_CARDS()) {
        if (card.key == QStringLiteral("diot")) {
            EXPECT_FALSE(is_table_report(card.key));
            continue;
        }
        // An ASSERT, because build_report throws for a key that it does not build as a table, as
        // the last check shows for diot.
        ASSERT_TRUE(is_table_report(card.key)) << card.key.toStdString();
        ReportTable t = build_report(db(), card.key, {});
        EXPECT_FALSE(t.headers.isEmpty()) << card.key.toStdString();
        // No rows are inserted here, so a table has headers and no data, except xmlsat_acumulado,
        // which holds ten rows even then.
        EXPECT_EQ(t.data.size(), card.key == QStringLiteral("xmlsat_acumulado") ? 10u : 0u) << card.key.toStdString();
    }
    EXPECT_THROW((void)build_report(db(), QStringLiteral("diot"), {}), ValidationError);
}

TEST_F(CatalogTest, SimpleOutputNamesFilesByKeyAndStamp) {
    const ReportTable table{{QStringLiteral("UUID")}, {}};
    const QString stamp = file_stamp(QDateTime(QDate(2025, 1, 31), QTime(10, 15, 0)));
    EXPECT_EQ(stamp, QStringLiteral("20250131_101500"));
    struct Case {
        const char* fmt;
        const char* name;
        const char* filter;
    };
    const Case cases[] = {{"xlsx", "conceptos_20250131_101500.xlsx", "Excel (*.xlsx)"},
                          {"csv", "conceptos_20250131_101500.csv", "CSV (*.csv)"}};
    for (const Case& c : cases) {
        GeneratedFile f = simple_output(table, QStringLiteral("conceptos"), QString::fromLatin1(c.fmt), stamp);
        EXPECT_EQ(f.suggested_name, QString::fromLatin1(c.name));
        EXPECT_EQ(f.file_filter, QString::fromLatin1(c.filter));
        EXPECT_EQ(f.title, QStringLiteral("Reporte conceptos"));
    }
    EXPECT_EQ(test::read_xlsx(
                  simple_output(table, QStringLiteral("xmlsat_proveedores"), QStringLiteral("xlsx"), stamp).content)
                  .name,
              QStringLiteral("xmlsat_proveedores"));
    // A format other than the two above is refused with an exception, not replaced by a default
    // one.
    EXPECT_THROW((void)simple_output(table, QStringLiteral("pagos"), QStringLiteral("pdf"), stamp), ValidationError);
    EXPECT_EQ(suggested_path(QStringLiteral("a.csv")), QDir(config::export_dir()).filePath(QStringLiteral("a.csv")));
    // Hour, minute and second are padded to two digits, the key is put in upper case and the path
    // is left as given.
    EXPECT_EQ(generated_log_line(QTime(9, 5, 7), QStringLiteral("pagos"), QStringLiteral("/x/pagos.csv")),
              QStringLiteral("[09:05:07] PAGOS generado: /x/pagos.csv"));
}

TEST_F(CatalogTest, OutputFileCreatesItsFolderAndReplacesAnOldFile) {
    // Neither nueva nor carpeta exists yet, so the first write has to create both levels.
    const QString path = env_.path(QStringLiteral("nueva/carpeta/r.csv"));
    write_output_file(path, "uno");
    write_output_file(path, "dos");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("dos"));
    // A plain file now stands where the folder archivo would have to be, so the folder cannot be
    // made and the write must fail.
    env_.write(QStringLiteral("archivo"), "x");
    EXPECT_THROW(write_output_file(env_.path(QStringLiteral("archivo/r.csv")), "tres"), FileError);
}

TEST_F(CatalogTest, CommandLineWritesTheReportAndPrintsPathAndRows) {
    db().exec(
        "INSERT INTO rfc_accounts (rfc, name, cer_path, key_path, encrypted_passphrase, active, created_at) "
        "VALUES ('AAA010101AAA', 'Uno', '', '', '', 1, '2025-01-01 00:00:00.000000')");
    // Comes after the account insert, so that its commit leaves nothing pending when the program
    // reads the database.
    add_three();
    struct Case {
        QStringList args;
        int exit_code;
        int rows;  // -1: no output expected
    };
    const QString out = env_.path(QStringLiteral("cli/emitidos.csv"));
    const QStringList base = {
        QStringLiteral("report"),       QStringLiteral("xmlsat_general"), QStringLiteral("--rfc"),
        QStringLiteral("aaa010101aaa"), QStringLiteral("--from"),         QStringLiteral("2025-01-01"),
        QStringLiteral("--to"),         QStringLiteral("2025-01-31"),     QStringLiteral("--format"),
        QStringLiteral("csv"),          QStringLiteral("--out"),          out};
    // Each case edits a copy of base, because replaceInStrings changes the list it is called on.
    // Without --include both January invoices are expected. An end date before the start and an
    // RFC with no account row exit with 1, an unknown report key with 2.
    const Case cases[] = {
        {base + QStringList{QStringLiteral("--include"), QStringLiteral("emitidos")}, 0, 1},
        {base, 0, 2},
        {QStringList(base).replaceInStrings(QStringLiteral("2025-01-31"), QStringLiteral("2024-12-31")), 1, -1},
        {QStringList(base).replaceInStrings(QStringLiteral("xmlsat_general"), QStringLiteral("nada")), 2, -1},
        {QStringList(base).replaceInStrings(QStringLiteral("aaa010101aaa"), QStringLiteral("ZZZ010101ZZZ")), 1, -1},
    };
    for (const Case& c : cases) {
        // The cases share one output path, so a file from an earlier success would spoil the check
        // that a refused run writes nothing.
        QFile::remove(out);
        QProcess p;
        p.start(test::built_program(QStringLiteral("quillan")), c.args);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), c.exit_code) << c.args.join(QLatin1Char(' ')).toStdString() << "\n"
                                             << p.readAllStandardError().toStdString();
        if (c.rows < 0) {
            EXPECT_FALSE(QFile::exists(out));
            continue;
        }
        const QJsonObject json = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
        EXPECT_EQ(json.value(QStringLiteral("path")).toString(), out);
        EXPECT_EQ(json.value(QStringLiteral("rows")).toInt(), c.rows);
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // The header and each row end in CRLF: two rows give three line ends.
        EXPECT_EQ(f.readAll().count("\r\n"), c.rows + 1);
    }
}

}  // namespace
}  // namespace quillan::reports
