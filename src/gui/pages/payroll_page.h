#pragma once
// The "Nómina" page: the working RFC's CFDI that carry the payroll complement, a text search and three
// cards.
//
// Threads: the widgets are GUI-thread only. A refresh reads and filters the receipts and prepares the
// table's cells on the page's ListingThread (gui/worker_thread.h); the GUI thread only sets the cards and
// swaps the rows in. A newer refresh supersedes an older one.
#include <QWidget>
#include <vector>

#include "gui/cell_table_model.h"
#include "pages/payments.h"

class QLineEdit;
class QPushButton;
class QTableView;

namespace quillan {

class Card;
class ListingThread;
class Shell;

struct PayrollShown {
    pages::PayrollView view;  // its rows already turned into `cells`
    std::vector<std::vector<Cell>> cells;
};
[[nodiscard]] PayrollShown payroll_shown(UnitOfWork& db, const QString& rfc_owner, const QString& text);

class PayrollPage : public QWidget {
    Q_OBJECT
public:
    explicit PayrollPage(Shell& shell, QWidget* parent = nullptr);

    // Starts the search for the field's text; without a working RFC the list is emptied.
    void refresh_payroll();
    [[nodiscard]] bool refresh_pending() const;
    void apply(PayrollShown shown);

    Card* count_card = nullptr;
    Card* total_card = nullptr;
    Card* emitters_card = nullptr;
    QLineEdit* search_edit = nullptr;
    QPushButton* search_button = nullptr;
    QTableView* table = nullptr;
    CellTableModel* model = nullptr;

private:
    Shell& shell_;
    ListingThread* listing_ = nullptr;
};

QWidget* build_payroll(Shell& shell);
void refresh_payroll(QWidget& page);

}  // namespace quillan
