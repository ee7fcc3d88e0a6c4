#pragma once
// The "Reportes" page: shared filters, the twelve ready-made reports as Excel or CSV, the custom report
// designer's tab (reports_custom_tab.h) and the output log.
// GUI thread only; each report is built on a background task and only saving happens here.
#include <QDate>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "reports/cfdi_query.h"
#include "reports/report_catalog.h"
#include "security/accounts.h"

class QComboBox;
class QDateEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace quillan {

class CustomReportTab;
class Shell;
class UnitOfWork;

// What the page's filters select, checked on the GUI thread before any work starts.
struct ReportFilters {
    RfcAccount account;
    QDate date_from;
    QDate date_to;
    reports::Include include = reports::Include::Ambos;
};

// The DIOT card's output, built on the task's thread: fmt "xlsx" gives the working paper, "csv" the SAT
// text file. The DIOT subsystem installs it; until then the card reports that DIOT is not available.
using DiotReportBuilder = std::function<reports::GeneratedFile(UnitOfWork& db, const ReportFilters& filters,
                                                               const std::vector<reports::CfdiRow>& rows,
                                                               const QString& fmt, const QString& stamp)>;
void set_diot_report_builder(DiotReportBuilder builder);

class ReportsPage : public QWidget {
    Q_OBJECT
public:
    explicit ReportsPage(Shell& shell, QWidget* parent = nullptr);

    // Builds one ready-made report off the GUI thread and saves it; fmt is "xlsx" or "csv".
    void generate_report(const QString& key, const QString& fmt);
    // Validates the filters (ValidationError with the user's message).
    [[nodiscard]] ReportFilters _report_filters();
    // The account and its selected rows, read through the window's unit of work.
    [[nodiscard]] std::pair<RfcAccount, std::vector<reports::CfdiRow>> _report_rows();
    // Saves a plain report table; the path, or nothing when the dialog was cancelled.
    std::optional<QString> _save_simple(const QStringList& headers, const std::vector<reports::ReportRow>& rows,
                                        const QString& key, const QString& fmt, const QString& stamp);

    QComboBox* rfc_combo = nullptr;
    QDateEdit* date_from = nullptr;
    QDateEdit* date_to = nullptr;
    QComboBox* include_combo = nullptr;
    QTabWidget* tabs = nullptr;
    QWidget* ready_tab = nullptr;
    CustomReportTab* custom_tab = nullptr;  // "Reporte personalizado", the custom report designer
    QPlainTextEdit* output = nullptr;
    // Each card's "Excel" and second button, by report key.
    std::map<QString, std::pair<QPushButton*, QPushButton*>> card_buttons;

private:
    QWidget* build_card(const reports::ReportCard& card);
    void show_error(const QString& text);
    // Saves what a task built and logs it; errors end in the "Reportes" box.
    void save_generated(const QString& key, const reports::GeneratedFile& file);

    Shell& shell_;
};

// The page builder of the window's page table.
QWidget* build_reports(Shell& shell);

}  // namespace quillan
