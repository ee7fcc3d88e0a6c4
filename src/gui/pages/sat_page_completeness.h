#pragma once
#include <functional>
// The "Completitud" tab of "Descargar del SAT": for a year of the working RFC, the months in which the SAT's
// metadata lists CFDI that the archive lacks, and for the chosen month the missing UUIDs with issuer, amount
// and date. "Solicitar metadatos del año" asks the SAT for the year's metadata in both directions;
// "Descargar lo que falta" asks for the XML of only the months (or days) with gaps. Both go through the
// request planner on a background task; the counts are SQL aggregates read on the panel's listing threads.
//
// Threads: GUI thread only.
#include <QWidget>
#include <vector>

#include "sat/completeness.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace quillan {

class ListingThread;
class Shell;

class CompletenessPanel : public QWidget {
    Q_OBJECT
public:
    explicit CompletenessPanel(Shell& shell, QWidget* parent = nullptr);

    // Recomputes, on the panel's own thread, the months of the chosen year and then the missing list of the
    // chosen month; a newer refresh supersedes an older one.
    void refresh();
    // True while a refresh or a missing list has not been shown yet.
    [[nodiscard]] bool busy() const;
    void request_metadata();
    void fill_gaps();
    [[nodiscard]] int year() const;

    QComboBox* year_combo = nullptr;
    QCheckBox* gaps_only_check = nullptr;    // "Solo meses con faltantes", on at first
    QPushButton* metadata_button = nullptr;  // "Solicitar metadatos del año"
    QPushButton* fill_button = nullptr;      // "Descargar lo que falta"
    QLabel* summary_label = nullptr;
    QTableWidget* months_table = nullptr;
    QTableWidget* missing_table = nullptr;

private:
    // Sends the requests `plan` makes for the working RFC and year as a background task, then tells what
    // was sent followed by `note`.
    using PlanFn = std::function<QVariant(UnitOfWork&, std::int64_t rfc_id, int year, std::int64_t user_id)>;
    void send_plans(const QString& title, const QString& note, PlanFn plan);

    void show_months(const std::vector<sat::MonthCompleteness>& months);
    void show_missing();
    void fill_missing(const std::vector<sat::MissingCfdi>& missing);
    void listing_failed(const QString& kind, const QString& message);

    ListingThread* months_listing_ = nullptr;
    ListingThread* missing_listing_ = nullptr;

    Shell& shell_;
};

}  // namespace quillan
