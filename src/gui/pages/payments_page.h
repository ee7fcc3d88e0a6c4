#pragma once
// The "Pagos (PPD)" page: the working RFC's PPD invoices reconciled with the payment receipts of the
// archive (paid, partly paid, without receipt), four cards and a status filter.
//
// Threads: the widgets are GUI-thread only. A refresh computes the reconciliation and prepares the table's
// cells on the page's ListingThread (gui/worker_thread.h); the GUI thread only sets the cards and swaps the
// rows in. A newer refresh supersedes an older one, whose result is dropped.
#include <QWidget>
#include <vector>

#include "gui/cell_table_model.h"
#include "pages/payments.h"

class QComboBox;
class QPushButton;
class QTableView;

namespace quillan {

class Card;
class ListingThread;
class Shell;

// A reconciliation ready to show: the cards' counts and the kept lines as table cells.
struct PaymentsShown {
    pages::PaymentsView view;  // its rows already turned into `cells`
    std::vector<std::vector<Cell>> cells;
};
// Runs the reconciliation and prepares its cells (any thread, with that thread's unit of work).
[[nodiscard]] PaymentsShown payments_shown(UnitOfWork& db, const QString& rfc_owner, const QString& status);

class PaymentsPage : public QWidget {
    Q_OBJECT
public:
    explicit PaymentsPage(Shell& shell, QWidget* parent = nullptr);

    // Starts the reconciliation for the selected status; without a working RFC the page is emptied.
    void refresh_payments();
    [[nodiscard]] bool refresh_pending() const;
    // Shows a prepared reconciliation (what a refresh does on the GUI thread when its result arrives).
    void apply(PaymentsShown shown);

    Card* invoices_card = nullptr;
    Card* paid_card = nullptr;
    Card* partial_card = nullptr;
    Card* without_card = nullptr;
    QComboBox* status_combo = nullptr;
    QPushButton* refresh_button = nullptr;
    QTableView* table = nullptr;
    CellTableModel* model = nullptr;

private:
    Shell& shell_;
    ListingThread* listing_ = nullptr;
};

QWidget* build_payments(Shell& shell);
void refresh_payments(QWidget& page);

}  // namespace quillan
