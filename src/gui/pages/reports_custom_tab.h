#pragma once
// The "Reporte personalizado" tab of the reports page: the user picks attributes of the selection's XML
// files, names the columns, chooses one row per CFDI or per repeated element, previews the first rows and
// writes an XLSX or CSV file. Field choices are kept as named templates.
//
// Threads: every member runs on the GUI thread. Detection, the preview and the generation read XML files
// and run as background tasks (Shell::run_task); the generation reports its progress through a shared
// state that a timer on the GUI thread shows, and stops between files when cancelled. Only the save dialog,
// the boxes and the toast run here.
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "reports/custom_reports.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTableWidget;
class QTimer;

namespace quillan {

class ReportsPage;
class Shell;
struct CustomGenerationState;

class CustomReportTab : public QWidget {
    Q_OBJECT
public:
    CustomReportTab(Shell& shell, ReportsPage& page, QWidget* parent);
    ~CustomReportTab() override;

    // Refills the template selector from the templates file; returns the warning of a file set aside.
    QString refresh_custom_templates();
    // Reads the fields of the selection's first files off the GUI thread, then fills the table and runs
    // `then` (when given).
    void detect_custom_fields(std::function<void()> then = {});
    // Hides the rows that do not match the search text.
    void filter_custom_fields();
    // Ticks or unticks every visible row.
    void toggle_custom_all(bool checked);
    // The ticked rows in table order, each with its column name.
    [[nodiscard]] reports::CustomFields selected_custom_fields() const;
    // The element the "Detalle" choice repeats ("" for one row per CFDI).
    [[nodiscard]] QString current_repeat_element() const;
    void preview_custom_report();
    // fmt is "xlsx" or "csv".
    void generate_custom_report(const QString& fmt);
    // Asks the running generation to stop; nothing is saved.
    void cancel_custom_generation();
    void save_custom_template();
    void load_custom_template();
    void delete_custom_template();

    // True while a generation runs (from the button until its save step is over).
    [[nodiscard]] bool generating() const { return generation_ != nullptr; }

    QComboBox* template_combo = nullptr;
    QPushButton* load_button = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* delete_button = nullptr;
    QPushButton* detect_button = nullptr;
    QComboBox* mode_combo = nullptr;
    QLineEdit* search_edit = nullptr;
    QCheckBox* select_all = nullptr;
    QSplitter* splitter = nullptr;
    QTableWidget* fields_table = nullptr;
    QTableWidget* preview_table = nullptr;
    QPushButton* preview_button = nullptr;
    QPushButton* excel_button = nullptr;
    QPushButton* csv_button = nullptr;
    // Shown while a generation runs: files read of all, and its cancel button.
    QProgressBar* progress_bar = nullptr;
    QPushButton* cancel_button = nullptr;

private:
    void fill_fields(const reports::CustomFields& fields);
    void fill_preview(const reports::ReportTable& table);
    void apply_template(const reports::CustomTemplate& chosen);
    void show_progress();
    void finish_generation(const QVariant& result);
    void end_generation();
    void log(const QStringList& lines);
    void log(const QString& line);
    // A templates file set aside: the output line and, when interactive, the "Plantilla" box.
    void report_templates_warning(const QString& warning, bool box);
    void warn(const QString& title, const QString& text);

    Shell& shell_;
    ReportsPage& page_;
    std::shared_ptr<CustomGenerationState> generation_;
    QTimer* progress_timer_ = nullptr;
};

}  // namespace quillan
