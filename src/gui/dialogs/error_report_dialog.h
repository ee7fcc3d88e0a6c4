#pragma once
// "Reporte de errores": the user describes a problem and the program makes a ZIP to send to support
// (support/error_report.h). The report is made as a background task; meanwhile the dialog stays open
// and cannot be closed, and a failure leaves it open with what the user typed.
#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quillan {

class Shell;

class ErrorReportDialog : public QDialog {
    Q_OBJECT
public:
    ErrorReportDialog(Shell& shell, QWidget* parent = nullptr);

    QComboBox* category_combo = nullptr;
    QLineEdit* title_edit = nullptr;
    QPlainTextEdit* description_edit = nullptr;
    QPlainTextEdit* steps_edit = nullptr;
    QLineEdit* email_edit = nullptr;
    QCheckBox* diagnostics_check = nullptr;
    QLabel* privacy_label = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* generate_button = nullptr;

    // "Generar reporte para enviar".
    void generate();
    [[nodiscard]] bool busy() const { return busy_; }

public slots:
    void reject() override;

private:
    Shell& shell_;
    bool busy_ = false;
};

}  // namespace quillan
