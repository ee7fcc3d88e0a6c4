#pragma once
// The "Descargar del SAT" page: the quick download of a period in both directions, the daily
// synchronisation switch, a single custom request, four counters, the working RFC's requests with their
// state, and the actions to verify, hide, inspect and export them. It reads requests through the window's
// unit of work and writes nothing but the hidden marks; every SAT call runs as a background task or in the
// window's SatCycle (gui/sat_cycle.h), whose signals set the cycle label and the buttons' state.
//
// Threads: GUI thread only.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "sat/requests.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QVBoxLayout;

namespace quillan {

class Card;
class CompletenessPanel;
class Shell;

// The page's title, which is also the window's name for it.
inline const QString SAT_PAGE_TITLE = QStringLiteral("Descargar del SAT");
// At most this many of the newest requests are listed and counted.
inline constexpr int SAT_TABLE_ROWS = 500;

class SatPage : public QWidget {
    Q_OBJECT
public:
    explicit SatPage(Shell& shell, QWidget* parent = nullptr);

    void refresh_sat();
    void create_sat();
    // The request of the current row, when it exists and belongs to the working RFC.
    [[nodiscard]] std::optional<sat::DownloadRequest> selected_req();
    // The "ID" of the current row, without loading it.
    [[nodiscard]] std::optional<std::int64_t> _sat_selected_id() const;
    void verify_selected();
    void _verify_request_async(std::int64_t request_id);
    void update_sat_detail();
    void show_sat_detail();
    void show_sat_logs();
    void export_sat_table();
    void omit_selected_sat_error();
    void restore_selected_sat_error();
    void _show_sat_errors_filter();
    void offer_first_download();
    // After the planner refused criteria the SAT already served twice: offers to import again, in the
    // background, the package files those requests left.
    void offer_kept_packages(std::int64_t rfc_id, const QString& direction, const QString& message,
                             const QStringList& packages);

    // The synchronisation switch from the working RFC's setting, without reacting to it.
    void load_sync_setting();
    // The cycle label next to the switch.
    void set_cycle_label(const QString& text, const QString& color);
    // Key of the period chosen in the quick download ("mes" when none).
    [[nodiscard]] QString quick_period_key() const;

    QPushButton* refresh_now_button = nullptr;  // "↻ Revisar ahora"
    QComboBox* quick_combo = nullptr;
    QPushButton* quick_button = nullptr;  // "↓ Descargar emitidas y recibidas"
    QCheckBox* sync_check = nullptr;
    QLabel* cycle_label = nullptr;
    QPushButton* custom_toggle = nullptr;
    QGroupBox* custom_group = nullptr;
    QComboBox* type_combo = nullptr;
    QDateEdit* from_edit = nullptr;
    QDateEdit* to_edit = nullptr;
    QPushButton* create_button = nullptr;
    Card* waiting_card = nullptr;
    Card* done_card = nullptr;
    Card* error_card = nullptr;
    Card* saved_card = nullptr;
    QComboBox* view_combo = nullptr;
    QLabel* status_help_label = nullptr;
    QPushButton* verify_button = nullptr;
    QPushButton* omit_button = nullptr;
    QPushButton* restore_button = nullptr;
    QPushButton* more_button = nullptr;
    QMenu* more_menu = nullptr;
    QTableWidget* table = nullptr;
    QLabel* detail_label = nullptr;
    QTabWidget* tabs = nullptr;                 // "Solicitudes" and "Completitud"
    CompletenessPanel* completeness = nullptr;  // gui/pages/sat_page_completeness.h

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The page's bands, top to bottom (sat_page_layout.cpp).
    void build_header(QVBoxLayout* layout);
    void build_quick_download(QVBoxLayout* layout);
    void build_custom_request(QVBoxLayout* layout);
    void build_cards(QVBoxLayout* layout);
    void build_filter_row(QVBoxLayout* layout);
    void build_table(QVBoxLayout* layout);
    void build_detail(QVBoxLayout* layout);

    Shell& shell_;
};

}  // namespace quillan
