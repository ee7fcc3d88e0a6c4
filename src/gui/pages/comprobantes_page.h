#pragma once
// The "Comprobantes" page: the working RFC's archived CFDI with filters, a summary line, their SAT status,
// the printed rendering (PDF) of the selected one and the export of everything that matches.
//
// Threads: the widgets are GUI-thread only. A refresh reads the listing on the page's ListingThread
// (gui/worker_thread.h) with that thread's unit of work and applies it back on the GUI thread; a newer
// refresh supersedes an older one, whose result is dropped. The export's workbook is built on a
// background task.
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pages/cfdi_list.h"
#include "reports/cfdi_query.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableWidget;

namespace quillan {

class ListingThread;
class Shell;

class ComprobantesPage : public QWidget {
    Q_OBJECT
public:
    explicit ComprobantesPage(Shell& shell, QWidget* parent = nullptr);

    // Starts reading the listing for the current filters on the listing thread; the table and the summary
    // are filled when it arrives, unless a newer refresh started meanwhile. Does nothing without a working
    // RFC.
    void refresh_cfdi();
    // The same refresh read on the calling (GUI) thread through the window's unit of work, applied before
    // returning; supersedes any refresh still running. Errors propagate to the caller.
    void refresh_now();
    // True while the newest refresh has not been applied (nor failed) yet.
    [[nodiscard]] bool refresh_pending() const;
    // Writes every row of the last listing (not only those shown) as a workbook.
    void export_cfdi();
    void open_selected_xml();
    void copy_selected_uuid();
    // The selected CFDI printed as the SAT's "representación impresa".
    void generate_cfdi_pdf();
    // The archived row of the table's current line, or nothing after a warning titled "Generar PDF".
    [[nodiscard]] std::optional<reports::CfdiRow> _selected_cfdi_for_pdf();
    // Opens the store folder of the working RFC for the selected year (and month).
    void open_current_rfc_xml_folder();
    // "Validar estado en el SAT (100 CFDI)".
    void validate_with_sat();

    // The filters as selected now; nothing without a working RFC.
    [[nodiscard]] std::optional<pages::CfdiFilter> current_filter();

    QComboBox* rfc_combo = nullptr;  // hidden; the window keeps it at the working RFC
    QComboBox* direction_combo = nullptr;
    QComboBox* type_combo = nullptr;
    QComboBox* year_combo = nullptr;
    QComboBox* month_combo = nullptr;
    QLineEdit* search_edit = nullptr;
    QPushButton* search_button = nullptr;
    QPushButton* export_button = nullptr;
    QPushButton* actions_button = nullptr;
    QLabel* summary_label = nullptr;
    QTableWidget* table = nullptr;
    QMenu* actions_menu = nullptr;

private:
    void build_filters();
    void build_actions();
    void fill_table(const pages::CfdiListing& listing);
    // Shows one listing result (the listing thread drops those of a superseded refresh).
    void apply_listing(const pages::CfdiFilter& filter, pages::CfdiListing listing);
    void listing_failed(const QString& kind, const QString& message);
    void warn(const QString& title, const QString& text);

    Shell& shell_;
    // The filters of the last listing (the export's query) and the rows it showed.
    std::optional<pages::CfdiFilter> last_query_;
    std::vector<reports::CfdiRow> shown_rows_;

    ListingThread* listing_ = nullptr;
};

// The page builder and refresher of the window's page table.
QWidget* build_cfdi(Shell& shell);
void refresh_cfdi(QWidget& page);

}  // namespace quillan
