#pragma once
// The choice of the working RFC, at start-up and through "Cambiar RFC". After it is accepted, rfc_id holds
// the chosen account id.
#include <QDialog>
#include <cstdint>

#include "security/accounts.h"

class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace quillan {

class UnitOfWork;

class RfcChooser : public QDialog {
    Q_OBJECT
public:
    RfcChooser(UnitOfWork& db, const User& user, std::int64_t current_rfc_id, QWidget* parent = nullptr);

    std::int64_t rfc_id = 0;

    QListWidget* list = nullptr;
    QPushButton* add_button = nullptr;
    QPushButton* renew_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* work_button = nullptr;

    void choose();
    void add_rfc();
    void renew_efirma();

private:
    UnitOfWork& db_;
    User user_;
};

}  // namespace quillan
