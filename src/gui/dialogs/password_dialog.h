#pragma once
// The password of a portable backup: asked once to open one, twice (with a hint) to make one. The dialog
// stays open on a mismatch, a short password or an empty one, with what was typed, until the user gives a
// usable password or cancels. The password is never logged or stored: it lives in the dialog's fields
// and in what ask_password returns, which the caller hands to the one operation that needs it.
#include <QDialog>
#include <QString>
#include <optional>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace quillan {

class Prompts;

// The shortest password a portable backup accepts.
inline constexpr int MIN_BACKUP_PASSWORD = 8;

class PasswordDialog : public QDialog {
    Q_OBJECT
public:
    PasswordDialog(Prompts& prompts, const QString& title, bool confirm, QWidget* parent = nullptr);

    QLineEdit* password_edit = nullptr;
    QLineEdit* confirm_edit = nullptr;  // null without confirmation
    QLabel* hint_label = nullptr;       // null without confirmation
    QDialogButtonBox* buttons = nullptr;

    // The accepted password (empty before OK).
    [[nodiscard]] QString password() const;

public slots:
    // OK: closes only with a usable password; otherwise warns (except for an empty one) and stays open.
    void accept() override;

private:
    Prompts& prompts_;
    QString title_;
};

// _ask_password: the password, or nothing when the dialog was cancelled.
[[nodiscard]] std::optional<QString> ask_password(Prompts& prompts, QWidget* parent, const QString& title,
                                                  bool confirm);

}  // namespace quillan
