// Which CFDI a batch takes: never checked first, newest import first; then the least recently checked among
// those whose last check is old enough; a forced batch takes every checked one.
#include <QRegularExpression>
#include <algorithm>
#include <set>

#include "core/clock.h"
#include "status/status_fixture.h"

namespace quillan::status {
namespace {

using test::STATUS_OWNER;

class DueSelectionTest : public test::StatusTest {
protected:
    const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);

    // Records an answer for the CFDI as if it had been checked at `at`.
    void checked_at(std::int64_t id, const QDateTime& at) {
        Clock::set_fixed(at);
        StatusCfdi cfdi;
        cfdi.id = id;
        cfdi.rfc_owner = STATUS_OWNER;
        cfdi.uuid = db->scalar_text("SELECT uuid FROM cfdi WHERE id = ?", {id}).value_or(QString());
        (void)save_status(*db, cfdi,
                          {{QStringLiteral("Estado"), QStringLiteral("Vigente")},
                           {QStringLiteral("CodigoEstatus"), QStringLiteral("S - Comprobante obtenido.")}});
        Clock::set_fixed(now);
    }

    static std::vector<std::int64_t> ids(const std::vector<StatusCfdi>& rows) {
        std::vector<std::int64_t> out;
        for (const StatusCfdi& r : rows) out.push_back(r.id);
        return out;
    }
};

TEST_F(DueSelectionTest, WithMoreNeverCheckedThanTheLimitTakesTheNewestImports) {
    const StatusCfdi seed = import_invoice();
    std::vector<std::int64_t> rows =
        clone_rows(seed.id, 119, QDateTime::currentDateTimeUtc().addDays(1));  // oldest first, all newer than seed
    Clock::set_fixed(now);
    const std::vector<StatusCfdi> due = due_cfdis(*db, STATUS_OWNER, 12, 100);
    std::vector<std::int64_t> newest(rows.rbegin(), rows.rbegin() + 100);
    EXPECT_EQ(ids(due), newest);
}

TEST_F(DueSelectionTest, FillsUpWithTheLeastRecentlyCheckedAmongThoseDue) {
    const StatusCfdi seed = import_invoice();
    const std::vector<std::int64_t> rows = clone_rows(seed.id, 119, QDateTime::currentDateTimeUtc().addDays(1));
    std::vector<std::int64_t> all{seed.id};
    all.insert(all.end(), rows.begin(), rows.end());
    // 90 checked: 80 of them long enough ago (13 h to 92 h, in shuffled order), 10 only an hour ago.
    std::vector<std::pair<std::int64_t, int>> checked;  // id, hours ago
    for (int i = 0; i < 80; ++i) checked.push_back({all[static_cast<std::size_t>(i)], 13 + (i * 37) % 80});
    for (int i = 80; i < 90; ++i) checked.push_back({all[static_cast<std::size_t>(i)], 1});
    for (const auto& [id, hours] : checked) checked_at(id, now.addSecs(-3600LL * hours));
    // Exactly at the cut-off counts as due.
    db->exec("UPDATE cfdi_sat_status SET checked_at = ? WHERE cfdi_id = ?",
             {db_timestamp(now.addSecs(-12 * 3600)), all[85]});
    db->commit();

    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6}$"));
    const StatusRow sample = find_status(*db, all[0]).value();
    EXPECT_TRUE(form.match(sample.checked_at).hasMatch()) << sample.checked_at.toStdString();

    const std::vector<StatusCfdi> due = due_cfdis(*db, STATUS_OWNER, 12, 100);
    ASSERT_EQ(due.size(), 100u);
    // The 30 never checked, newest import first.
    std::vector<std::int64_t> fresh(all.rbegin(), all.rbegin() + 30);
    const std::vector<std::int64_t> due_ids = ids(due);
    EXPECT_EQ(std::vector<std::int64_t>(due_ids.begin(), due_ids.begin() + 30), fresh);
    // Then 70 of the 81 due, oldest check first.
    std::vector<std::pair<int, std::int64_t>> by_age;  // hours ago, id
    for (const auto& [id, hours] : checked) {
        if (hours > 12) by_age.push_back({hours, id});
    }
    by_age.push_back({12, all[85]});
    std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::multiset<int> expected_hours, got_hours;
    for (int i = 0; i < 70; ++i) expected_hours.insert(by_age[static_cast<std::size_t>(i)].first);
    std::map<std::int64_t, int> hours_of;
    for (const auto& [h, id] : by_age) hours_of[id] = h;
    int previous = 1 << 30;
    for (std::size_t i = 30; i < due.size(); ++i) {
        ASSERT_TRUE(hours_of.count(due[i].id)) << "not due: " << due[i].id;
        const int h = hours_of[due[i].id];
        EXPECT_LE(h, previous);
        previous = h;
        got_hours.insert(h);
    }
    EXPECT_EQ(got_hours, expected_hours);

    // A forced batch takes those checked an hour ago too; with only checked CFDI left they all qualify.
    const std::vector<StatusCfdi> forced = due_cfdis(*db, STATUS_OWNER, 0, 200);
    EXPECT_EQ(forced.size(), 120u);
}

TEST_F(DueSelectionTest, AForcedBatchRechecksACfdiCheckedAMinuteAgo) {
    const StatusCfdi cfdi = import_invoice();
    set_sim_status(cfdi.uuid, QStringLiteral("Vigente"));
    checked_at(cfdi.id, now.addSecs(-60));
    Clock::set_fixed(now);
    EXPECT_TRUE(due_cfdis(*db, STATUS_OWNER, 12, 100).empty());
    BatchOptions timer;
    timer.pause = std::chrono::milliseconds(0);
    EXPECT_EQ(validate_batch(*db, STATUS_OWNER, timer).checked, 0);
    EXPECT_EQ(forced_batch().checked, 1);
    EXPECT_EQ(find_status(*db, cfdi.id)->checked_at, db_timestamp(now));
}

}  // namespace
}  // namespace quillan::status
