#pragma once
// The "Inicio" page, the first the window shows: for the working RFC and a chosen month, income and
// expense in pesos, the month's and the archive's CFDI counts, what needs attention (each with its action),
// twelve months of income against expense, the CFDI by type and the eight newest CFDI.
//
// Threads: the widgets are GUI-thread only. A refresh computes everything it shows on the page's
// ListingThread (gui/worker_thread.h): the grouped queries, the attention counts, the e.firma certificate
// (a file) and the list of local backups. The GUI thread then fills the cards and the table and builds
// the two charts from twelve months and a handful of slices. A newer refresh supersedes an older one.
#include <QString>
#include <QWidget>
#include <vector>

#include "pages/home.h"

class QDateEdit;
class QGroupBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QVBoxLayout;

namespace quillan {

class Card;
class IncomeChart;
class ListingThread;
class Shell;
class TypeChart;
class UnitOfWork;
struct RfcAccount;

// What one refresh shows.
struct HomeShown {
    QString subtitle;  // "{rfc} · {name}"
    pages::HomeSummary summary;
    std::vector<pages::AttentionItem> attention;
};
// Computes it for the account and month (any thread, with that thread's unit of work); `today` decides
// the e.firma's days left.
[[nodiscard]] HomeShown home_shown(UnitOfWork& db, const RfcAccount& account, int year, int month, const QDate& today);

class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(Shell& shell, QWidget* parent = nullptr);

    // Starts the refresh for the selected month; does nothing without a working RFC.
    void refresh_home();
    [[nodiscard]] bool refresh_pending() const;
    // Shows a computed refresh (what a refresh does on the GUI thread when its result arrives).
    void apply(const HomeShown& shown);

    // Moves the month field by that many months; any change of the field refreshes the page.
    void change_home_period(int delta_months);
    // Back to the current month.
    void reset_home_period();
    // Rebuilds the attention list: the first ATTENTION_SHOWN items, or "todo en orden".
    void render_attention(const std::vector<pages::AttentionItem>& items);
    // What an attention item's button does.
    void run_attention(pages::AttentionAction action);

    QLabel* subtitle_label = nullptr;
    QPushButton* previous_button = nullptr;
    QDateEdit* month_edit = nullptr;
    QPushButton* next_button = nullptr;
    QPushButton* today_button = nullptr;
    QPushButton* store_button = nullptr;
    QPushButton* download_button = nullptr;
    Card* income_card = nullptr;
    Card* expense_card = nullptr;
    Card* month_card = nullptr;
    Card* total_card = nullptr;
    QVBoxLayout* attention_list = nullptr;
    QGroupBox* line_group = nullptr;
    QGroupBox* pie_group = nullptr;
    IncomeChart* line_view = nullptr;
    TypeChart* pie_view = nullptr;
    QTableWidget* recent_table = nullptr;

private:
    void build_header(QVBoxLayout* layout);
    void build_cards(QVBoxLayout* layout);
    void build_charts(QVBoxLayout* layout);
    void build_recent(QVBoxLayout* layout);
    void open_xml_store();

    Shell& shell_;
    ListingThread* listing_ = nullptr;
};

QWidget* build_inicio(Shell& shell);
void refresh_home(QWidget& page);

}  // namespace quillan
