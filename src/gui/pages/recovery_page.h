#pragma once
// The "Recuperar descargas" page: finishes here a download that was asked for on another computer or by
// another program, without sending a new request: by the SAT request id, by a package id, or from a
// package ZIP copied from elsewhere. Each action is one background task; the rows it creates or updates
// are listed on "Descargar del SAT".
//
// Threads: GUI thread only; the SAT work runs in the window's tasks.
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillan {

class Shell;

class RecoveryPage : public QWidget {
    Q_OBJECT
public:
    explicit RecoveryPage(Shell& shell, QWidget* parent = nullptr);

    void recover_sat_request();
    void recover_sat_package();
    void import_external_sat_zip();

    QComboBox* type_combo = nullptr;  // "Tipo original"
    QLineEdit* request_edit = nullptr;
    QPushButton* recover_button = nullptr;
    QLineEdit* package_edit = nullptr;
    QPushButton* package_button = nullptr;
    QPushButton* zip_button = nullptr;

private:
    Shell& shell_;
};

}  // namespace quillan
