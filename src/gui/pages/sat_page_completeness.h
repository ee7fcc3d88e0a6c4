#pragma once
// The "Completitud" tab of "Descargar del SAT": for a year of the working RFC, the months in which the SAT's
// metadata lists CFDI that the archive lacks, and for the chosen month the missing UUIDs with issuer, amount
// and date. "Solicitar metadatos del año" asks the SAT for the year's metadata in both directions;
// "Descargar lo que falta" asks for the XML of only the months (or days) with gaps. Both go through the
// request planner on a background task; the counts are SQL aggregates read on the GUI thread.
//
// Threads: GUI thread only.
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace quillan {

class Shell;

class CompletenessPanel : public QWidget {
    Q_OBJECT
public:
    explicit CompletenessPanel(Shell& shell, QWidget* parent = nullptr);

    // Recomputes the months of the chosen year and the missing list of the chosen month.
    void refresh();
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
    void show_missing();

    Shell& shell_;
};

}  // namespace quillan
