#pragma once
// The "Ayuda y soporte" page: who the program is from and which build runs, the legal documents, and the
// support tools (error report, diagnostic package, data folder). Built once; it has no refresher.
//
// Threads: GUI thread only; the package and the report are made in the window's tasks.
#include <QWidget>
#include <map>

class QLabel;
class QPushButton;

namespace quillan {

class Shell;

class HelpPage : public QWidget {
    Q_OBJECT
public:
    explicit HelpPage(Shell& shell, QWidget* parent = nullptr);

    // The "Contratos y privacidad" buttons by the slug each opens.
    std::map<QString, QPushButton*> legal_buttons;
    QPushButton* report_button = nullptr;
    QPushButton* diagnostic_button = nullptr;
    QPushButton* data_folder_button = nullptr;
    QLabel* note_label = nullptr;

private:
    Shell& shell_;
};

QWidget* build_help(Shell& shell);

}  // namespace quillan
