#pragma once
// Registering an RFC with its e.firma: the mandatory first registration of a new installation (no parent)
// and "Agregar RFC + e.firma" (with a parent). After it is accepted, created_rfc_id holds the account id.
#include <QDialog>
#include <cstdint>

class QLineEdit;
class QPushButton;

namespace quillan {

class UnitOfWork;

class FirstRfcDialog : public QDialog {
    Q_OBJECT
public:
    explicit FirstRfcDialog(UnitOfWork& db, QWidget* parent = nullptr);

    std::int64_t created_rfc_id = 0;

    QLineEdit* rfc_edit = nullptr;
    QLineEdit* name_edit = nullptr;
    QLineEdit* cer_edit = nullptr;
    QLineEdit* key_edit = nullptr;
    QLineEdit* password_edit = nullptr;
    QPushButton* cer_button = nullptr;
    QPushButton* key_button = nullptr;
    QPushButton* exit_button = nullptr;
    QPushButton* save_button = nullptr;

    void choose_cer();
    void choose_key();
    // Runs the checks in order and registers the RFC; stays open on the first failure.
    void save();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    UnitOfWork& db_;
    bool adding_;
};

}  // namespace quillan
