#pragma once
// The downloads page in a window against the SAT simulator, on a fixed day: shared by the page's tests and
// the automatic cycle's.
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <mutex>

#include "core/clock.h"
#include "core/config.h"
#include "core/display.h"
#include "core/process_log.h"
#include "gui/toast.h"
#include "gui/widgets.h"
#include "reports/xlsx_reader.h"
#include "sat/sync.h"
#include "sat/verification.h"
#include "support/sat_window_fixture_gui.h"

namespace quillan::test {

using namespace quillan::sat;

inline QString sync_value(const QString& name) {
    return config::settings()->value(_sync_key(TEST_RFC, name)).toString();
}
inline void set_sync(const QString& name, const QVariant& value) {
    auto s = config::settings();
    s->setValue(_sync_key(TEST_RFC, name), value);
    s->sync();
}
inline QString day(const QDate& d) { return d.toString(QStringLiteral("dd/MM/yyyy")); }

class SatPageTest : public SatWindowTest {
protected:
    void SetUp() override {
        // A fixed day, far enough into its month that "three days ago" is not the first; the simulator keeps
        // the same time, so the signed timestamps agree.
        QDateTime now = QDateTime::currentDateTimeUtc();
        if (now.date().day() < 10) now = now.addDays(10);
        Clock::set_fixed(now);
        SatWindowTest::SetUp();
        (*sim)->set_clock([] { return Clock::now_utc(); });
        // Accepted and waiting, unless a test says otherwise: no cycle finishes anything by itself.
        (*sim)->set_life({{1}, 0, {}});
    }
    void TearDown() override {
        SatWindowTest::TearDown();
        Clock::set_fixed(QDateTime());
    }

    // The ids in the "ID" column, top to bottom.
    std::vector<std::int64_t> listed() const {
        std::vector<std::int64_t> ids;
        for (int r = 0; r < page->table->rowCount(); ++r) ids.push_back(page->table->item(r, 0)->text().toLongLong());
        return ids;
    }
    void select(std::int64_t id) {
        for (int r = 0; r < page->table->rowCount(); ++r) {
            if (page->table->item(r, 0)->text() == QString::number(id)) return page->table->setCurrentCell(r, 6);
        }
        ADD_FAILURE() << "not listed: " << id;
    }
    QString toast_text() const { return window->toast_frame->message_label->text(); }
    std::vector<DownloadRequest> sent_by_sync() {
        std::vector<DownloadRequest> rows = requests();
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.direction < b.direction; });
        return rows;
    }
};

}  // namespace quillan::test
