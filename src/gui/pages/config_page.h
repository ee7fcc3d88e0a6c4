#pragma once
// The "Configuración y respaldos" page: the registered RFCs with the state of each e.firma, the backups
// (summary and the backup dialogs), where the XML store lives, what closing the window does, and the
// program's folders and version. Most buttons start the window's own actions.
//
// Threads: GUI thread only. The backup folder is read on the page's listing thread; the backups, the
// export and the restore scheduling run as background tasks.
#include <QString>
#include <QWidget>
#include <memory>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSettings;
class QTableWidget;
class QVBoxLayout;

namespace quillan {

class BackupDialogs;
class ListingThread;
class Shell;

// The summary of the local backups (newest first): "Último respaldo: … · {n} respaldo(s) guardados · {MB}
// MB", or the text for none. Raises what reading the folder raises.
[[nodiscard]] QString backup_summary(const QStringList& backups_newest_first);
// Whole MiB of a byte count, a half rounded to the even neighbour.
[[nodiscard]] qint64 whole_mib(qint64 bytes);

class ConfigPage : public QWidget {
    Q_OBJECT
public:
    explicit ConfigPage(Shell& shell, QWidget* parent = nullptr);
    ~ConfigPage() override;

    void refresh_config();
    // True while the backup summary of the last refresh is still being read.
    [[nodiscard]] bool backup_summary_pending() const;

    QTableWidget* cfg_table = nullptr;
    QLabel* backup_info = nullptr;
    QComboBox* close_pref = nullptr;
    QPlainTextEdit* cfg = nullptr;

    QPushButton* add_rfc_button = nullptr;
    QPushButton* change_rfc_button = nullptr;
    QPushButton* renew_button = nullptr;
    QPushButton* backup_button = nullptr;
    QPushButton* restore_button = nullptr;
    QPushButton* portable_button = nullptr;
    QPushButton* import_button = nullptr;
    QPushButton* open_backups_button = nullptr;
    QPushButton* update_button = nullptr;
    QPushButton* open_store_button = nullptr;
    QLabel* store_label = nullptr;
    BackupDialogs* dialogs = nullptr;

private:
    QWidget* build_rfc_group();
    QWidget* build_backup_group();
    QWidget* build_preferences_group();
    // "Buscar actualización", the interactive update check, at the top of the preferences group.
    void add_update_row(QVBoxLayout* group);
    void fill_rfc_table();
    void read_close_preference();
    void store_close_preference(int index);
    void open_backup_folder();

    Shell& shell_;
    std::unique_ptr<QSettings> settings_;
    ListingThread* listing_ = nullptr;
};

}  // namespace quillan
