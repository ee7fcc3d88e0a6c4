/*
 * Checks the ledger that compares the CFDI listed in the SAT's metadata with those in the local
 * archive, and the requests planned from the difference. The tests generate CFDI, hand them to the
 * simulator behind `sim`, send requests with send_planned or fill_gaps, follow them to their end
 * and then read completeness, missing_cfdi and gap_periods. What counts as missing comes from
 * sat_metadata rows, so metadata must be loaded, or inserted by SQL, before those reads mean
 * anything. The helpers share the fixture's db, account and generator, and the simulator's log of
 * received calls shows what was really asked.
 */
#include "sat/completeness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <map>
#include <set>
#include <tuple>

#include "core/db.h"
#include "core/errors.h"
#include "ingest/importer.h"
#include "sat/metadata_store.h"
#include "sat/planner.h"
#include "sat/verification.h"
#include "support/cfdi_generator.h"
#include "support/download_fixture.h"
#include "support/printers.h"

namespace quillan::sat {
namespace {

using namespace std::chrono_literals;

// What a test remembers of a generated CFDI: enough to predict the month and direction where it
// should be counted, and the exact bytes to archive later. `xml` already carries the new date, so
// an archived copy agrees with the one given to the simulator.
struct Doc {
    QString uuid;
    QString direction;
    int month = 0;
    QByteArray xml;
};

// Helpers that use ASSERT_ macros return void, because a fatal assertion returns from the function
// it stands in. A failure in archive or load_metadata ends that helper and marks the test failed,
// but the calling test goes on with its next statement.
class CompletenessTest : public test::SatDownloadTest {
protected:
    // One issued and two received CFDI on the 10th and 20th of every month of `year`.
    std::vector<Doc> year_of_documents(int year) {
        std::vector<Doc> docs;
        for (int month = 1; month <= 12; ++month) {
            // Quotas for the month: one issued and two received, so a year gives 12 x 3 = 36
            // documents, the number of metadata rows the first test expects.
            int issued = 1;
            int received = 2;
            while (issued + received > 0) {
                // The generator decides which side the account is on, so the loop draws until both
                // quotas are used up. A CFDI for a side already full is dropped at the `continue`
                // and never reaches the simulator.
                test::GeneratedCfdi g = generator.make('I');
                const bool is_issued = g.rfc_emisor == account.rfc;
                // A reference, so the decrement below lowers the chosen side's quota and with it
                // the loop's condition.
                int& left = is_issued ? issued : received;
                if (left == 0) continue;
                --left;
                // `left` has already been lowered, so the day depends on what remains: the issued
                // CFDI takes its quota from 1 to 0 and falls on the 10th, the first received from
                // 2 to 1 and falls on the 20th, the second from 1 to 0 and falls on the 10th.
                const QString fecha = QStringLiteral("%1-%2-%3T10:00:00")
                                          .arg(year)
                                          .arg(month, 2, 10, QLatin1Char('0'))
                                          .arg(left == 0 ? 10 : 20);
                docs.push_back({g.uuid, is_issued ? DIRECTION_EMITIDOS : DIRECTION_RECIBIDOS, month,
                                redated(g.xml, g.fecha, fecha)});
            }
        }
        std::vector<QByteArray> xmls;
        for (const Doc& d : docs) xmls.push_back(d.xml);
        add_documents(xmls);
        return docs;
    }

    // Brings a CFDI into the local archive from a file, with no download request involved. The
    // file is named after the UUID, so archiving the same Doc again overwrites it.
    void archive(const Doc& d) {
        const QString path = env.path(QStringLiteral("local/%1.xml").arg(d.uuid));
        QDir().mkpath(env.path(QStringLiteral("local")));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(d.xml);
        // Closed before the import, because QFile buffers its writes and the importer is given
        // only the path.
        f.close();
        (void)ingest::import_xml_file(*db, path, account.rfc);
    }

    // Follows the account's requests from `first_id` on, so a caller passes the lowest id it
    // created: with two requests sent one after the other, the id of the first brings back both.
    std::vector<DownloadRequest> follow(std::int64_t first_id) {
        return follow_requests(*db, account.id, first_id, 20, 1ms);
    }

    // Metadata of the whole year, both directions, followed to the end.
    void load_metadata(int year) {
        std::int64_t first = 0;
        // Both requests are sent before either is followed; `first` keeps the id of the earlier
        // one, the starting point that takes in the two of them.
        for (const QString& d : {DIRECTION_EMITIDOS, DIRECTION_RECIBIDOS}) {
            const PlannedRequest p =
                send_planned(*db, account.id, metadata_direction(d), QDate(year, 1, 1), QDate(year, 12, 31), user_id);
            ASSERT_EQ(p.outcome, PlanOutcome::Sent) << p.message.toStdString();
            if (first == 0) first = p.row.id;
        }
        for (const DownloadRequest& r : follow(first))
            EXPECT_EQ(r.status, STATUS_DESCARGADA) << r.sat_message.toStdString();
    }

    // The SAT's limits were never hit: no 5002 or 5005 answer in the whole run.
    void expect_no_limit_answers() {
        for (const satsim::Received& r : (*sim)->received()) {
            EXPECT_NE(r.outcome, QStringLiteral("5002")) << r.operation.toStdString();
            EXPECT_NE(r.outcome, QStringLiteral("5005")) << r.operation.toStdString();
        }
    }

    // Reads the periods out of the calls the simulator logged, as pairs of first and last day in
    // ISO form. Only download requests answered 5000 count, so verifications, package downloads
    // and refused requests stay out.
    std::vector<std::pair<QString, QString>> solicitudes_received() {
        std::vector<std::pair<QString, QString>> out;
        for (const satsim::Received& r : (*sim)->received()) {
            if (!r.operation.startsWith(QLatin1String("SolicitaDescarga")) || r.outcome != QLatin1String("5000")) {
                continue;
            }
            const QString body = QString::fromUtf8(r.body);
            auto attr = [&body](const QString& name) {
                // For FechaInicial the value starts 12 + 2 characters after the match, past the
                // name, the equals sign and the quote. Its first 10 characters are the day:
                // 2025-03-01T00:00:00 gives 2025-03-01. An absent attribute gives an empty string,
                // which matches no expected period.
                const qsizetype at = body.indexOf(name + QStringLiteral("=\""));
                return at < 0 ? QString() : body.mid(at + name.size() + 2, 10);
            };
            out.emplace_back(attr(QStringLiteral("FechaInicial")), attr(QStringLiteral("FechaFinal")));
        }
        return out;
    }

    test::CfdiGenerator generator{41, test::TEST_RFC};
};

TEST_F(CompletenessTest, AYearWithThreeMonthsMissingIsFilledByAskingOnlyForThem) {
    const int year = 2025;
    const std::vector<Doc> docs = year_of_documents(year);
    // Months whose XML is left out of the archive. The set is ordered, and the list of expected
    // periods further down relies on that.
    const std::set<int> gaps = {3, 7, 11};
    // A received CFDI cancelled in a month with gaps: its XML cannot be had, and it is not "missing".
    const Doc* cancelled_unavailable = nullptr;
    // An archived received CFDI that the metadata reports cancelled.
    const Doc* cancelled_archived = nullptr;
    std::map<int, std::set<QString>> expected_missing;
    for (const Doc& d : docs) {
        // Only the first received CFDI of July is taken. The `continue` keeps it out of
        // expected_missing, so July expects two missing, one issued and one received, while March
        // and November expect three each.
        if (d.direction == DIRECTION_RECIBIDOS && d.month == 7 && !cancelled_unavailable) {
            cancelled_unavailable = &d;
            continue;
        }
        if (d.direction == DIRECTION_RECIBIDOS && d.month == 5 && !cancelled_archived) cancelled_archived = &d;
        if (gaps.count(d.month)) {
            expected_missing[d.month].insert(d.uuid);
        }
    }
    // An issued CFDI cancelled in a month with gaps: its XML can still be had, and arrives marked cancelled.
    const Doc* cancelled_issued = nullptr;
    for (const Doc& d : docs) {
        // This CFDI was also entered in expected_missing above: being cancelled does not excuse an
        // issued CFDI from being asked for.
        if (d.direction == DIRECTION_EMITIDOS && d.month == 11) cancelled_issued = &d;
    }
    // Stops if a pointer is still null, since the code below dereferences all three. They point
    // into `docs`, which must therefore not be changed from here on.
    ASSERT_TRUE(cancelled_unavailable && cancelled_archived && cancelled_issued);
    for (const Doc& d : docs) {
        // Nine months of three documents, 27 in all, are archived before the metadata is loaded,
        // so the cancellation of the May CFDI has to reach a row that already exists.
        if (!gaps.count(d.month)) archive(d);
    }
    for (const Doc* d : {cancelled_unavailable, cancelled_archived, cancelled_issued}) {
        satsim::StatusEntry cancelled;
        cancelled.estado = QStringLiteral("Cancelado");
        (*sim)->set_status(d->uuid, cancelled);
    }
    // An absent row becomes 0, which the assertion below stops; without it the status checks would
    // look at no CFDI.
    const std::int64_t cfdi_id =
        db->scalar_int("SELECT id FROM cfdi WHERE uuid = ?", {cancelled_archived->uuid}).value_or(0);
    ASSERT_GT(cfdi_id, 0);

    load_metadata(year);
    EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM sat_metadata WHERE rfc_owner = ?", {account.rfc}), 36);

    // The cancellation learned from metadata reached the archive, with a history row naming its source.
    EXPECT_EQ(db->scalar_text("SELECT estado FROM cfdi WHERE id = ?", {cfdi_id}), QStringLiteral("CANCELADO"));
    // One event and no more is expected: the first executeStep must find it and the second must
    // find nothing.
    auto history = db->query(
        "SELECT previous_estado, new_estado, codigo_estatus, detail FROM cfdi_sat_status_events WHERE cfdi_id = ?",
        {cfdi_id});
    ASSERT_TRUE(history->executeStep());
    EXPECT_EQ(col_text(*history, 0), QStringLiteral("LOCAL"));
    EXPECT_EQ(col_text(*history, 1), QStringLiteral("Cancelado"));
    EXPECT_EQ(col_text(*history, 2), METADATA_STATUS_SOURCE);
    EXPECT_TRUE(col_text(*history, 3).startsWith(QStringLiteral("Fuente: metadatos del SAT (solicitud ")))
        << col_text(*history, 3).toStdString();
    EXPECT_FALSE(history->executeStep());
    history.reset();
    // Learned again from a later package, it adds nothing.
    EXPECT_EQ(apply_metadata_cancellations(*db, account.rfc), 0);

    std::map<int, std::set<QString>> shown;
    for (const MonthCompleteness& m : completeness(*db, account.rfc, year)) {
        // `month` has the form 2025-07, so the two characters from position 5 give 7.
        const int month = m.month.mid(5, 2).toInt();
        SCOPED_TRACE(m.month.toStdString() + " " + m.direction.toStdString());
        EXPECT_EQ(m.sat, m.direction == DIRECTION_EMITIDOS ? 1 : 2);
        // July received reads 2 listed by the SAT, 1 unavailable, 0 archived and so 1 missing.
        // Outside the gap months the archive holds all that the metadata lists.
        const bool unavailable_here = month == 7 && m.direction == DIRECTION_RECIBIDOS;
        EXPECT_EQ(m.unavailable, unavailable_here ? 1 : 0);
        EXPECT_EQ(m.archived, gaps.count(month) ? 0 : m.sat);
        // A cancelled CFDI is counted whether it is archived (May), out of reach (July) or still
        // missing (November), so this figure overlaps the others and cannot be subtracted from
        // them.
        const bool cancelled_here = ((month == 5 || month == 7) && m.direction == DIRECTION_RECIBIDOS) ||
                                    (month == 11 && m.direction == DIRECTION_EMITIDOS);
        EXPECT_EQ(m.cancelled, cancelled_here ? 1 : 0);
        if (m.missing == 0) continue;
        for (const MissingCfdi& c : missing_cfdi(*db, account.rfc, m.month, m.direction)) {
            shown[month].insert(c.uuid);
            EXPECT_FALSE(c.nombre_emisor.isEmpty());
            EXPECT_EQ(c.fecha_emision.left(7), m.month);
        }
    }
    // Compares the maps whole, so a UUID too many, or one under the wrong month, fails just as one
    // left out does.
    EXPECT_EQ(shown, expected_missing);

    (*sim)->clear_received();
    // The call log was emptied just before, so the metadata requests do not mix with what
    // fill_gaps sends.
    const std::vector<PlannedRequest> plans = fill_gaps(*db, account.id, year, user_id);
    // Only the months with gaps, each direction with gaps asked for once.
    std::vector<std::pair<QString, QString>> expected_periods;
    // Three months by two directions give six periods. The direction is not read from the calls,
    // so the same pair appears twice per month: March yields 2025-03-01 to 2025-03-31 two times.
    // ISO dates sort as text in calendar order, so this list is already sorted and only `asked`
    // needs sorting.
    for (int month : gaps) {
        const QDate first(year, month, 1);
        for (int i = 0; i < 2; ++i) {
            expected_periods.emplace_back(first.toString(Qt::ISODate),
                                          first.addMonths(1).addDays(-1).toString(Qt::ISODate));
        }
    }
    std::vector<std::pair<QString, QString>> asked = solicitudes_received();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, expected_periods);
    // Fatal, because plans.front() below needs at least one entry.
    ASSERT_EQ(plans.size(), 6u);
    for (const DownloadRequest& r : follow(plans.front().row.id)) EXPECT_EQ(r.status, STATUS_DESCARGADA);

    for (const MonthCompleteness& m : completeness(*db, account.rfc, year)) {
        EXPECT_EQ(m.missing, 0) << m.month.toStdString();
    }
    EXPECT_TRUE(gap_periods(*db, account.rfc, year).empty());
    // This CFDI was not archived when its cancellation was learned, so the status could be applied
    // only once its XML had arrived. It leaves a single event with the metadata as its source.
    EXPECT_EQ(db->scalar_text("SELECT estado FROM cfdi WHERE uuid = ?", {cancelled_issued->uuid}),
              QStringLiteral("CANCELADO"));
    EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM cfdi_sat_status_events WHERE uuid = ? AND codigo_estatus = ?",
                             {cancelled_issued->uuid, METADATA_STATUS_SOURCE}),
              1);
    EXPECT_EQ(ledger_json(*db, account.rfc, year)["complete"], true);
    expect_no_limit_answers();
}

TEST_F(CompletenessTest, PlannerKeepsEveryRequestWithinTheSatLimits) {
    // Four received CFDI in May 2025, on the 3rd, 9th, 17th and 28th.
    std::vector<QByteArray> xmls;
    std::vector<QString> uuids;
    // The inner loop draws again until the account is the receptor, so all four belong to the
    // direction the requests ask for.
    for (int day : {3, 9, 17, 28}) {
        test::GeneratedCfdi g = generator.make('I');
        while (g.rfc_receptor != account.rfc) g = generator.make('I');
        xmls.push_back(
            redated(g.xml, g.fecha, QStringLiteral("2025-05-%1T12:00:00").arg(day, 2, 10, QLatin1Char('0'))));
        uuids.push_back(g.uuid);
    }
    add_documents(xmls);
    const QDate from(2025, 5, 1);
    const QDate to(2025, 5, 31);

    {
        SCOPED_TRACE("a 5003 is split into halves until accepted");
        (*sim)->set_result_caps(1, 0);
        (*sim)->set_life({{3}, 0, {}});
        // Starts on the 2nd, so its criteria differ from those of the 1st to the 31st used by the
        // later blocks and do not count towards their limit of two.
        const PlannedRequest first = send_planned(*db, account.id, DIRECTION_RECIBIDOS, QDate(2025, 5, 2), to, user_id);
        ASSERT_EQ(first.outcome, PlanOutcome::Sent);
        const std::vector<DownloadRequest> rows = follow(first.row.id);
        int rejected = 0;
        for (const DownloadRequest& r : rows) {
            if (r.status == STATUS_RECHAZADA) {
                ++rejected;
                EXPECT_TRUE(r.sat_message.contains(QStringLiteral("5003"))) << r.sat_message.toStdString();
                EXPECT_TRUE(r.sat_message.contains(QStringLiteral("se dividió"))) << r.sat_message.toStdString();
            } else {
                // A part of the period with no CFDI in it ends without packages, which is as good
                // an end as a download.
                EXPECT_TRUE(r.status == STATUS_DESCARGADA || r.status == STATUS_TERMINADA_SIN_PAQUETES)
                    << r.status.toStdString() << " " << r.date_from.toStdString() << " " << r.date_to.toStdString();
            }
        }
        // With a cap of one result the whole period, holding four CFDI, is rejected. Two halves
        // share those four, so at least one half holds two or more and is rejected as well: two
        // rejections wherever the cut falls.
        EXPECT_GE(rejected, 2);
        EXPECT_EQ(archived_count(), 4);  // every half together brought the whole period
        (*sim)->set_result_caps(0, 0);
    }
    {
        SCOPED_TRACE("an identical live request is reused");
        (*sim)->set_life({{1, 3}, 0, {}});  // still accepted at its first verification, finished at the next
        // Sends are compared as differences, since the simulator's log still holds the requests of
        // the block before.
        const int sent_before = received_count(QStringLiteral("SolicitaDescarga"));
        const PlannedRequest first = send_planned(*db, account.id, DIRECTION_RECIBIDOS, from, to, user_id);
        const PlannedRequest again = send_planned(*db, account.id, DIRECTION_RECIBIDOS, from, to, user_id);
        EXPECT_EQ(first.outcome, PlanOutcome::Sent);
        EXPECT_EQ(again.outcome, PlanOutcome::Reused);
        EXPECT_EQ(again.row.id, first.row.id);
        EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), sent_before + 1);
        for (const DownloadRequest& r : follow(first.row.id)) EXPECT_EQ(r.status, STATUS_DESCARGADA);
    }
    {
        SCOPED_TRACE("criteria accepted twice are not sent a third time");
        // The first request of the month was reused above and ended; a second identical one is allowed.
        (*sim)->set_life({{3}, 0, {}});
        const PlannedRequest second = send_planned(*db, account.id, DIRECTION_RECIBIDOS, from, to, user_id);
        ASSERT_EQ(second.outcome, PlanOutcome::Sent);
        (void)follow(second.row.id);
        // Taken after the second request has been followed to its end, so the third cannot pass
        // for the reuse of a live one: the planner has to refuse it without calling the SAT.
        const int sent_before = received_count(QStringLiteral("SolicitaDescarga"));
        const PlannedRequest third = send_planned(*db, account.id, DIRECTION_RECIBIDOS, from, to, user_id);
        EXPECT_EQ(third.outcome, PlanOutcome::Refused);
        EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), sent_before);
        EXPECT_TRUE(third.message.startsWith(SAME_CRITERIA_LIMIT_TEXT));
        EXPECT_FALSE(third.packages.isEmpty());  // the packages already kept are offered
        for (const QString& p : third.packages) EXPECT_TRUE(third.message.contains(p));
    }
    {
        SCOPED_TRACE("a first day before the SAT's lower bound is refused before sending");
        const int sent_before = received_count(QStringLiteral("SolicitaDescarga"));
        // The period runs from one day before the bound to two days after it, so three of its four
        // days are within reach; the first day alone decides the refusal.
        const QDate too_old = earliest_request_day().addDays(-1);
        EXPECT_THROW((void)send_planned(*db, account.id, DIRECTION_RECIBIDOS, too_old, too_old.addDays(3), user_id),
                     ValidationError);
        EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), sent_before);
    }
    expect_no_limit_answers();
}

// Sends an XML request and a metadata request for the same month while the simulator withholds one
// of the two XML files, so only the metadata can reveal that the archive is one short.
TEST_F(CompletenessTest, MetadataListsWhatTheXmlPackagesLeaveOut) {
    std::vector<QByteArray> xmls;
    std::vector<QString> uuids;
    for (int day : {4, 5}) {
        test::GeneratedCfdi g = generator.make('I');
        while (g.rfc_emisor != account.rfc) g = generator.make('I');
        xmls.push_back(
            redated(g.xml, g.fecha, QStringLiteral("2025-06-%1T08:00:00").arg(day, 2, 10, QLatin1Char('0'))));
        uuids.push_back(g.uuid);
    }
    add_documents(xmls);
    (*sim)->withhold_xml({uuids[1]});
    const PlannedRequest xml =
        send_planned(*db, account.id, DIRECTION_EMITIDOS, QDate(2025, 6, 1), QDate(2025, 6, 30), user_id);
    const PlannedRequest meta =
        send_planned(*db, account.id, DIRECTION_METADATA_EMITIDOS, QDate(2025, 6, 1), QDate(2025, 6, 30), user_id);
    // Starting at the XML request's id also follows the metadata request, which was created after
    // it.
    for (const DownloadRequest& r : follow(xml.row.id)) EXPECT_EQ(r.status, STATUS_DESCARGADA);
    EXPECT_NE(meta.row.id, xml.row.id);
    const std::vector<MonthCompleteness> months = completeness(*db, account.rfc, 2025);
    // One row, for the issued CFDI of June: months and directions without metadata get none. The
    // fatal check also makes months[0] valid.
    ASSERT_EQ(months.size(), 1u);
    EXPECT_EQ(months[0].sat, 2);
    EXPECT_EQ(months[0].archived, 1);
    EXPECT_EQ(months[0].missing, 1);
    const std::vector<MissingCfdi> missing = missing_cfdi(*db, account.rfc, QStringLiteral("2025-06"));
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].uuid, uuids[1]);
    EXPECT_EQ(missing[0].direction, DIRECTION_EMITIDOS);

    // The missing XML brought in by hand, after the metadata: no longer missing, linked or not.
    archive({uuids[1], DIRECTION_EMITIDOS, 6, xmls[1]});
    EXPECT_EQ(completeness(*db, account.rfc, 2025)[0].missing, 0);
    EXPECT_TRUE(missing_cfdi(*db, account.rfc, QStringLiteral("2025-06")).empty());
    // The 1 is the CFDI imported by hand; the one that came in the package needs no link here. The
    // ledger already showed nothing missing before this call and must show the same after it.
    EXPECT_EQ(link_archived_metadata(*db, account.rfc), 1);
    EXPECT_EQ(completeness(*db, account.rfc, 2025)[0].missing, 0);
}

// August exceeds HEAVY_MONTH by ten rows although only four are missing, so a month's weight is
// measured by what the SAT lists, not by what is missing. Row i is dated 1 + i % 31: rows 4, 5, 6
// and 19 fall on the 5th, 6th, 7th and 20th. Any later row on those days, as row 35 would be, is
// cancelled and adds no gap.
TEST_F(CompletenessTest, AHeavyMonthIsAskedForOnlyOnItsDaysWithGaps) {
    // Over HEAVY_MONTH received CFDI in August 2025, all cancelled (their XML cannot be had) but those of the
    // 5th, 6th, 7th and 20th; and a light month, October, with one missing CFDI.
    db->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
        "INSERT INTO sat_metadata (rfc_owner, uuid, direction, rfc_emisor, nombre_emisor, rfc_receptor, "
        "nombre_receptor, rfc_pac, fecha_emision, fecha_certificacion, monto, efecto, estatus, fecha_cancelacion, "
        "rfc_a_cuenta_terceros, nombre_a_cuenta_terceros, request_id, first_seen, last_seen) "
        "SELECT ?1, printf('%08X-0000-4000-8000-000000000000', i), 'RECIBIDOS', 'AAA010101AAA', 'Emisor', ?1, "
        "'Receptor', '', printf('2025-08-%02d 10:00:00', 1 + i % 31), '', '1.00', 'I', "
        "CASE WHEN i IN (4, 5, 6, 19) THEN 'VIGENTE' ELSE 'CANCELADO' END, '', '', '', NULL, '', '' FROM n",
        {account.rfc, HEAVY_MONTH + 10});
    db->exec(
        "INSERT INTO sat_metadata (rfc_owner, uuid, direction, rfc_emisor, nombre_emisor, rfc_receptor, "
        "nombre_receptor, rfc_pac, fecha_emision, fecha_certificacion, fecha_cancelacion, monto, efecto, estatus, "
        "rfc_a_cuenta_terceros, nombre_a_cuenta_terceros, first_seen, last_seen) VALUES (?, "
        "'0A1B2C3D-0000-4000-8000-00000000000A', 'EMITIDOS', ?, '', 'XAXX010101000', '', '', "
        "'2025-10-02 09:00:00', '', '', '5.00', 'I', 'VIGENTE', '', '', '', '')",
        {account.rfc, account.rfc});
    db->commit();

    std::vector<std::tuple<QString, QString, QString>> periods;
    for (const GapPeriod& g : gap_periods(*db, account.rfc, 2025)) {
        periods.emplace_back(g.direction, g.from.toString(Qt::ISODate), g.to.toString(Qt::ISODate));
    }
    // The 5th, 6th and 7th touch and become one period; the 20th stands alone, with the same first
    // and last day. October is asked for whole, though its only gap is on the 2nd.
    const std::vector<std::tuple<QString, QString, QString>> expected = {
        {DIRECTION_RECIBIDOS, QStringLiteral("2025-08-05"), QStringLiteral("2025-08-07")},
        {DIRECTION_RECIBIDOS, QStringLiteral("2025-08-20"), QStringLiteral("2025-08-20")},
        {DIRECTION_EMITIDOS, QStringLiteral("2025-10-01"), QStringLiteral("2025-10-31")},
    };
    EXPECT_EQ(periods, expected);
}

}  // namespace
}  // namespace quillan::sat
