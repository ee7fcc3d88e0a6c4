#pragma once
// The "Alertas fiscales" page: the working RFC's archive checked against the fiscal rules, one row per
// finding, and three cards counting them by priority. The analysis runs when the page is shown after the
// data changed and on "Analizar ahora".
//
// Threads: the widgets are GUI-thread only. The analysis (which also checks that every archived XML file
// still exists) and the table's cells are computed on the page's ListingThread (gui/worker_thread.h); the
// GUI thread only sets the cards and swaps the rows in. A newer analysis supersedes an older one.
#include <QWidget>
#include <vector>

#include "gui/cell_table_model.h"
#include "pages/fiscal_alerts.h"

class QPushButton;
class QTableView;

namespace quillan {

class Card;
class ListingThread;
class Shell;

struct AlertsShown {
    pages::FindingCounts counts;
    std::vector<std::vector<Cell>> cells;
};
[[nodiscard]] AlertsShown alerts_shown(UnitOfWork& db, const QString& rfc_owner);

class AlertsPage : public QWidget {
    Q_OBJECT
public:
    explicit AlertsPage(Shell& shell, QWidget* parent = nullptr);

    // Starts the analysis; without a working RFC the table is emptied and the cards show 0.
    void refresh_audit();
    [[nodiscard]] bool refresh_pending() const;
    void apply(AlertsShown shown);

    Card* high_card = nullptr;
    Card* review_card = nullptr;
    Card* info_card = nullptr;
    QPushButton* analyze_button = nullptr;
    QTableView* table = nullptr;
    CellTableModel* model = nullptr;

private:
    Shell& shell_;
    ListingThread* listing_ = nullptr;
};

QWidget* build_audit(Shell& shell);
void refresh_audit(QWidget& page);

}  // namespace quillan
