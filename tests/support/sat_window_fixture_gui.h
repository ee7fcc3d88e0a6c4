#pragma once
// The window with the real "Descargar del SAT" and "Recuperar descargas" pages, a registered RFC whose test
// e.firma the loopback SAT simulator accepts, scripted prompts that also keep the buttons of every custom
// box, and retry waits recorded instead of slept.
#include <QStringList>
#include <chrono>
#include <memory>
#include <vector>

#include "gui/pages/sat_page.h"
#include "sat/requests.h"
#include "support/sat_simulator.h"
#include "support/shell_fixture_gui.h"
#include "support/test_efirma.h"

namespace quillan::test {

class SatWindowTest : public ShellTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the window on the SAT page (tray: installs the tray icon; shown: shows the window).
    void open_window(bool tray = false, bool shown = true);
    // Runs the event loop until no task and no cycle runs.
    void wait_idle();
    // A request sent to the simulator now, through the domain operations.
    sat::DownloadRequest submitted(const QString& direction, const QDate& from, const QDate& to);
    // A row written straight into the database.
    std::int64_t add_request(const QString& status, const QString& direction = sat::DIRECTION_RECIBIDOS,
                             const QString& sat_id = QStringLiteral("A1B2C3D4-0000-4000-8000-000000000001"),
                             const QString& message = QString(), const QString& created_at = QString());
    // Writes `count` CFDI of the test RFC into the simulator's documents, dated on `day`; returns the XML.
    std::vector<QByteArray> add_documents(int issued, int received, const QDate& day);
    [[nodiscard]] int received_count(const QString& operation_prefix) const;
    [[nodiscard]] std::vector<sat::DownloadRequest> requests();
    // Button texts of the custom boxes shown, in order.
    [[nodiscard]] const std::vector<QStringList>& box_buttons() const;

    RfcAccount account;
    QString docs_dir;
    std::unique_ptr<SatSimulator> sim;
    std::unique_ptr<Main> window;
    SatPage* page = nullptr;
    std::vector<std::chrono::milliseconds> sleeps;

private:
    Sleeper previous_sleeper_;
    int next_document_ = 0;
};

}  // namespace quillan::test
