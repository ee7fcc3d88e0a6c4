#pragma once
// Renewing the e.firma of one account: new certificate, key and passphrase, same RFC, id and history.
#include <QDialog>

#include "security/accounts.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillan {

class UnitOfWork;

class EditEfirmaDialog : public QDialog {
    Q_OBJECT
public:
    EditEfirmaDialog(UnitOfWork& db, const RfcAccount& account, QWidget* parent = nullptr);

    QLabel* rfc_label = nullptr;
    QLabel* current_label = nullptr;
    QLineEdit* cer_edit = nullptr;
    QLineEdit* key_edit = nullptr;
    QLineEdit* password_edit = nullptr;
    QPushButton* cer_button = nullptr;
    QPushButton* key_button = nullptr;
    QDialogButtonBox* buttons = nullptr;

    void choose_cer();
    void choose_key();
    void save();

private:
    UnitOfWork& db_;
    RfcAccount account_;
};

}  // namespace quillan
