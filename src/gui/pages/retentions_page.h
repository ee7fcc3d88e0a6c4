#pragma once
// The "Retenciones" page: the working RFC's stored retention documents (the 2,000 most recent), their
// folder and ZIP imports on background tasks, and the SAT's retention service through RetentionWsDialog.
// GUI thread only.
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QTableWidget;

namespace quillan {

class Shell;
class RetentionWsDialog;

class RetentionsPage : public QWidget {
    Q_OBJECT
public:
    explicit RetentionsPage(Shell& shell, QWidget* parent = nullptr);

    void refresh_retentions();
    void open_retention_webservice();
    void import_retentions_folder(QPushButton* button);
    void import_retentions_zip(QPushButton* button);
    void open_retentions_folder();

    QLabel* summary = nullptr;
    QPushButton* download_button = nullptr;
    QPushButton* folder_button = nullptr;
    QPushButton* zip_button = nullptr;
    QPushButton* open_button = nullptr;
    QTableWidget* table = nullptr;
    QPointer<RetentionWsDialog> dialog;  // the newest one; an earlier one lives on until it closes

private:
    Shell& shell_;
};

}  // namespace quillan
