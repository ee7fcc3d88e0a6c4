#pragma once
// The "DIOT (beta)" page: a period's check of the working RFC's DIOT, the SAT text file and the working
// paper. Each button gathers the same way (diot::compute_diot) on a background task while the three
// buttons are disabled and a busy bar shows; only the cards, the text and saving happen here.
//
// Threads: GUI thread only; the computation runs on the window's task thread with its own unit of work.
#include <QDate>
#include <QWidget>

#include "diot/diot_aggregate.h"

class QComboBox;
class QDateEdit;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quillan {

class Card;
class Shell;

class DiotPage : public QWidget {
    Q_OBJECT
public:
    explicit DiotPage(Shell& shell, QWidget* parent = nullptr);

    // The three buttons: "Prevalidar", "Generar TXT SAT", "Papel de trabajo Excel".
    void diot_preview();
    void diot_txt();
    void diot_xlsx();

    // The working RFC of the hidden selector, checked (ValidationError with the user's message).
    [[nodiscard]] QString _diot_rfc();

    QComboBox* rfc_combo = nullptr;  // hidden, disabled, in no layout
    QDateEdit* date_from = nullptr;
    QDateEdit* date_to = nullptr;
    QPushButton* preview_button = nullptr;
    QPushButton* txt_button = nullptr;
    QPushButton* xlsx_button = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* progress_label = nullptr;
    Card* providers_card = nullptr;
    Card* warnings_card = nullptr;
    Card* errors_card = nullptr;
    QPlainTextEdit* output = nullptr;

private:
    enum class Action { Preview, Txt, Xlsx };
    void start(Action action);
    void finish(Action action, const QString& rfc, const QDate& from, const QVariant& result);
    void fail(Action action, const QString& message);
    void set_busy(bool busy);
    void show_counts(const diot::DiotResult& result);

    Shell& shell_;
};

QWidget* build_diot(Shell& shell);

}  // namespace quillan
