#pragma once
// The retention web-service dialog: a new request, its verification (by hand and every three minutes) and
// the download of its packages, each run on a worker thread of the dialog's own.
//
// Threads: the dialog lives on the GUI thread. One operation at a time runs in a RetentionWsWorker on a
// thread started through Workers (gui/worker_thread.h); its result comes back through queued signals. The
// dialog deletes itself on close, but never while its thread runs: closing then only hides it, and it
// closes for good when the thread has gone. The window's shutdown waits for the thread with the bound of
// Workers; the worker touches nothing of the dialog, so a dialog destroyed with the window leaves it safe.
#include <QDialog>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

#include "core/json.h"
#include "retentions/retention_ws.h"
#include "security/accounts.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QThread;
class QTimer;
class QWidget;

namespace quillan {

class Shell;

// One SAT operation ("submit", "verify" or "download") with its parameters; run() emits finished with
// the result as JSON text, or failed with "{error kind}: {message}".
class RetentionWsWorker : public QObject {
    Q_OBJECT
public:
    RetentionWsWorker(QString operation, retentions::RetentionParams params, QString direction = QString(),
                      QString date_from = QString(), QString date_to = QString(), QString request_type = QString(),
                      QString request_id = QString());
    void run();

signals:
    void finished(const QByteArray& result_json);
    void failed(const QString& text);

private:
    QString operation_;
    retentions::RetentionParams params_;
    QString direction_, date_from_, date_to_, request_type_, request_id_;
};

class RetentionWsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int AUTO_VERIFY_MS = 180000;

    // `downloaded` runs after a download imported packages (the page refreshes its table).
    RetentionWsDialog(Shell& shell, const RfcAccount& account, std::function<void()> downloaded = {},
                      QWidget* parent = nullptr);
    ~RetentionWsDialog() override;

    // The parameters of one operation, built anew each time (the passphrase never stays elsewhere).
    [[nodiscard]] retentions::RetentionParams params() const;
    [[nodiscard]] bool validate_credentials(bool silent);
    void busy(bool on, const QString& text = QString());
    void submit();
    void verify();
    void download();
    void run_on_request(const QString& operation);
    void auto_verify();
    void done(const ordered_json& result);
    void fail(const QString& message);
    void open_folder();
    void request_close();
    [[nodiscard]] bool running() const { return !thread_.isNull(); }

    QLineEdit* rfc_field = nullptr;
    QCheckBox* use_stored = nullptr;
    QWidget* files_box = nullptr;
    QLineEdit* cer_field = nullptr;
    QLineEdit* key_field = nullptr;
    QLineEdit* password_field = nullptr;
    QComboBox* direction_combo = nullptr;
    QComboBox* type_combo = nullptr;
    QDateEdit* date_from = nullptr;
    QDateEdit* date_to = nullptr;
    QPushButton* submit_button = nullptr;
    QLineEdit* request_id = nullptr;
    QPushButton* verify_button = nullptr;
    QPushButton* download_button = nullptr;
    QCheckBox* auto_check = nullptr;
    QLabel* status = nullptr;
    QPlainTextEdit* log = nullptr;
    QTimer* timer = nullptr;
    bool closing = false;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void run_op(RetentionWsWorker* worker);
    std::optional<retentions::RetentionParams> params_or_fail();
    void thread_gone();
    void append(const QString& text);
    void choose_file(QLineEdit* field, const QString& title, const QString& filter);

    Shell& shell_;
    RfcAccount account_;
    std::function<void()> downloaded_;
    QPointer<QThread> thread_;
};

}  // namespace quillan
