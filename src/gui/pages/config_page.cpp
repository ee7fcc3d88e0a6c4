/*
 * Builds the settings page in three groups: RFC and e.firma, backups, and updates with
 * preferences. The constructor lays out the widgets and reads the close preference; the RFC table,
 * the backup line and the program details stay blank until refresh_config runs. That refresh fills
 * the table on the GUI thread and measures the backups on the listing thread, whose text arrives
 * later. Most buttons pass straight to the Shell or to BackupDialogs, so little work is done here.
 * The close preference is stored as soon as the user changes it.
 */
#include "gui/pages/config_page.h"

#include <QColor>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "backup/local_backup.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "gui/dialogs/backup_dialogs.h"
#include "gui/flow_layout.h"
#include "gui/page_registry.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/update_check.h"
#include "gui/widgets.h"
#include "gui/worker_thread.h"
#include "platform/desktop.h"
#include "security/accounts.h"
#include "security/efirma.h"

namespace quillan {

namespace {

const QString PAGE_TITLE = QStringLiteral("Configuración y respaldos");
// In pixels. Caps the RFC table both when it is built and when fill_rfc_table fits it to its rows;
// beyond that the table scrolls.
constexpr int CFG_TABLE_MAX_HEIGHT = 170;

struct StatusLabel {
    QString text;
    QString colour;
};

// Turns a certificate status code into the text and colour of the table's e.firma column. A code
// not listed here is shown as it is, in grey, so a new status stays visible until it gets a label.
StatusLabel efirma_label(const QString& code) {
    if (code == EFIRMA_VIGENTE) return {QStringLiteral("Vigente"), QStringLiteral("#16a34a")};
    if (code == EFIRMA_POR_VENCER) return {QStringLiteral("Por vencer"), QStringLiteral("#d97706")};
    if (code == EFIRMA_CADUCADA) return {QStringLiteral("Vencida"), QStringLiteral("#dc2626")};
    if (code == EFIRMA_NO_VIGENTE) return {QStringLiteral("Aún no vigente"), QStringLiteral("#dc2626")};
    if (code == EFIRMA_INVALIDA) return {QStringLiteral("No se puede leer"), QStringLiteral("#dc2626")};
    return {code, QStringLiteral("#64748b")};
}

// The close choices and the value each stores.
const std::vector<std::pair<QString, QString>>& close_choices() {
    // The second value is what goes into the settings, so it must stay the same when a label is
    // reworded. "Preguntarme" has to remain first, because read_close_preference falls back to
    // index 0.
    static const std::vector<std::pair<QString, QString>> choices = {
        {QStringLiteral("Preguntarme"), QString()},
        {QStringLiteral("Seguir en segundo plano"), QStringLiteral("tray")},
        {QStringLiteral("Cerrar por completo"), QStringLiteral("quit")}};
    return choices;
}

// A left-aligned button row; it wraps rather than widen the page when the window is narrow.
FlowLayout* button_row(std::initializer_list<QWidget*> widgets) {
    auto* row = new FlowLayout(8);
    for (QWidget* w : widgets) row->addWidget(w);
    return row;
}

QLabel* note(const QString& text, const QString& colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; font-weight: normal;").arg(colour));
    return label;
}

}  // namespace

// Rounds bytes to whole MiB, with exact halves going to the even number. For 1.5 MiB the whole
// part is 1, which is odd, so the result is 2; for 2.5 MiB it is 2, already even, and stays 2.
// Anything above a half goes up: 2.6 MiB gives 3.
qint64 whole_mib(qint64 bytes) {
    constexpr qint64 MIB = 1024 * 1024;
    const qint64 whole = bytes / MIB;
    const qint64 rest = bytes % MIB;
    if (rest * 2 > MIB || (rest * 2 == MIB && whole % 2 == 1)) return whole + 1;
    return whole;
}

// Takes the first path as the latest backup, so the list has to come with the newest in front. The
// size is the sum over the whole list, rounded once at the end so that rounding errors do not add
// up.
QString backup_summary(const QStringList& backups) {
    if (backups.isEmpty()) {
        return QStringLiteral("Todavía no hay respaldos. Se creará uno automáticamente en unos minutos.");
    }
    qint64 total = 0;
    for (const QString& path : backups) total += QFileInfo(path).size();
    // A fixed locale keeps the digit grouping the same on every computer: 1234 is written "1,234"
    // whatever the system's regional settings.
    const QLocale english(QLocale::English);
    return QStringLiteral("Último respaldo: %1 · %2 respaldo(s) guardados · %3 MB")
        .arg(QFileInfo(backups.front()).lastModified().toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm")),
             english.toString(static_cast<qlonglong>(backups.size())),
             english.toString(static_cast<qlonglong>(whole_mib(total))));
}

ConfigPage::ConfigPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    settings_ = config::settings();
    // Has to exist before build_backup_group, which connects its buttons to this object.
    dialogs = new BackupDialogs(shell_, this);
    listing_ = new ListingThread(shell_.workers(), QStringLiteral("config_backups"), this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // With no horizontal bar, content wider than the window could not be reached. The button rows
    // and notes wrap for this reason, and new content should do so too.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* contents = new QWidget(scroll);
    auto* layout = new QVBoxLayout(contents);
    layout->setContentsMargins(20, 16, 20, 12);
    layout->setSpacing(12);
    layout->addWidget(section_title(PAGE_TITLE, QStringLiteral("Sus RFC y su e.firma, los respaldos de sus datos, "
                                                               "las actualizaciones y las preferencias del "
                                                               "programa.")));
    layout->addWidget(build_rfc_group());
    layout->addWidget(build_backup_group());
    layout->addWidget(build_preferences_group());
    layout->addStretch(1);
    scroll->setWidget(contents);

    // Possible only now, because build_backup_group creates these buttons. The button that opens
    // the folder is left out, as it starts no backup operation.
    dialogs->buttons = {backup_button, restore_button, portable_button, import_button};
    read_close_preference();
}

ConfigPage::~ConfigPage() = default;

QWidget* ConfigPage::build_rfc_group() {
    auto* group = new QGroupBox(QStringLiteral("RFC y e.firma"), this);
    auto* layout = new QVBoxLayout(group);
    cfg_table = new QTableWidget(0, 4, group);
    cfg_table->setObjectName(QStringLiteral("cfg_table"));
    cfg_table->setHorizontalHeaderLabels(
        {QStringLiteral("RFC"), QStringLiteral("Nombre"), QStringLiteral("e.firma"), QStringLiteral("Vence")});
    cfg_table->horizontalHeader()->setStretchLastSection(true);
    cfg_table->verticalHeader()->setVisible(false);
    cfg_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    cfg_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Applies until the first refresh, when fill_rfc_table sets a fixed height that is never above
    // this limit.
    cfg_table->setMaximumHeight(CFG_TABLE_MAX_HEIGHT);
    layout->addWidget(cfg_table);

    add_rfc_button = new QPushButton(QStringLiteral("+ Agregar RFC"), group);
    change_rfc_button = new QPushButton(QStringLiteral("Cambiar RFC"), group);
    renew_button = primary(new QPushButton(QStringLiteral("Renovar e.firma"), group));
    layout->addLayout(button_row({add_rfc_button, change_rfc_button, renew_button}));
    connect(add_rfc_button, &QPushButton::clicked, this, [this] { shell_.add_rfc_dialog(); });
    connect(change_rfc_button, &QPushButton::clicked, this, [this] { shell_.change_working_rfc(); });
    connect(renew_button, &QPushButton::clicked, this, [this] { shell_.edit_efirma_config(); });
    return group;
}

QWidget* ConfigPage::build_backup_group() {
    auto* group = new QGroupBox(QStringLiteral("Respaldos"), this);
    auto* layout = new QVBoxLayout(group);
    // Starts empty; refresh_config puts the summary or the reason for a failure here.
    backup_info = note(QString(), QStringLiteral("#334155"), group);
    layout->addWidget(backup_info);

    backup_button = primary(new QPushButton(QStringLiteral("Respaldar ahora"), group));
    restore_button = new QPushButton(QStringLiteral("Restaurar…"), group);
    portable_button = new QPushButton(QStringLiteral("Copia portátil (USB)…"), group);
    portable_button->setToolTip(QStringLiteral(
        "Guarda una copia cifrada con contraseña para llevar a otra computadora o guardar fuera del equipo."));
    import_button = new QPushButton(QStringLiteral("Traer datos de otra PC…"), group);
    open_backups_button = new QPushButton(QStringLiteral("Abrir carpeta"), group);
    layout->addLayout(button_row({backup_button, restore_button, portable_button, import_button, open_backups_button}));
    // The same forced backup as the tray's "Crear respaldo local ahora".
    connect(backup_button, &QPushButton::clicked, this, [this] { shell_.backup(); });
    connect(restore_button, &QPushButton::clicked, dialogs, &BackupDialogs::restore_backup_dialog);
    connect(portable_button, &QPushButton::clicked, dialogs, &BackupDialogs::export_portable_dialog);
    connect(import_button, &QPushButton::clicked, dialogs, &BackupDialogs::import_portable_dialog);
    connect(open_backups_button, &QPushButton::clicked, this, &ConfigPage::open_backup_folder);

    layout->addWidget(note(
        QStringLiteral("Cada día se crea un respaldo automático cifrado y se conservan los últimos %1. Los respaldos "
                       "automáticos sólo sirven en esta computadora y este usuario de Windows: para protegerse de una "
                       "falla del equipo o para cambiar de PC, guarde periódicamente una copia portátil con "
                       "contraseña en una USB o en la nube.")
            .arg(backup::KEEP_LOCAL_BACKUPS),
        QStringLiteral("#64748b"), group));
    return group;
}

QWidget* ConfigPage::build_preferences_group() {
    auto* group = new QGroupBox(QStringLiteral("Actualizaciones y preferencias"), this);
    auto* layout = new QVBoxLayout(group);
    add_update_row(layout);

    open_store_button = new QPushButton(QStringLiteral("📂 Abrir almacén XML"), group);
    store_label = note(QStringLiteral("Ubicación: %1").arg(QDir::toNativeSeparators(config::xml_dir())),
                       QStringLiteral("#64748b"), group);
    // Lets the user select the path with the mouse and copy it.
    store_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* store_row = new QHBoxLayout;
    store_row->setSpacing(10);
    store_row->addWidget(open_store_button);
    store_row->addWidget(store_label, 1);
    layout->addLayout(store_row);
    connect(open_store_button, &QPushButton::clicked, this, [this] { shell_.open_xml_store(); });

    auto* close_label = new QLabel(QStringLiteral("Al cerrar la ventana:"), group);
    close_label->setStyleSheet(QStringLiteral("font-weight: normal;"));
    close_pref = new QComboBox(group);
    // The stored value travels as item data, which is what the preference is later saved from and
    // matched against.
    for (const auto& [text, value] : close_choices()) close_pref->addItem(text, value);
    auto* close_row = new QHBoxLayout;
    close_row->setSpacing(8);
    close_row->addWidget(close_label);
    close_row->addWidget(close_pref);
    close_row->addStretch(1);
    layout->addLayout(close_row);
    // Connected after the choices are added: the first item added to an empty combo moves its
    // index from -1 to 0, and that signal would overwrite the saved preference with "Preguntarme".
    connect(close_pref, &QComboBox::currentIndexChanged, this, &ConfigPage::store_close_preference);

    cfg = new QPlainTextEdit(group);
    cfg->setReadOnly(true);
    cfg->setMaximumHeight(110);
    layout->addWidget(cfg);
    return group;
}

void ConfigPage::add_update_row(QVBoxLayout* group) {
    // The layout is already installed on its group box, so parentWidget() gives that box as the
    // button's parent.
    update_button = new QPushButton(QStringLiteral("Buscar actualización"), group->parentWidget());
    group->addLayout(button_row({update_button}));
    connect(update_button, &QPushButton::clicked, this,
            [this] { check_for_updates_interactive(shell_, {}, update_button); });
}

// The RFC table, the program details and the close preference are up to date on return. The backup
// line is not: it changes when the listing thread delivers, and backup_summary_pending tells
// whether that is still to come.
void ConfigPage::refresh_config() {
    fill_rfc_table();

    // The first callback runs on the listing thread, so it captures nothing and only returns text.
    // The other two set the label on the GUI thread.
    listing_->run<QString>(
        [](UnitOfWork&) {
            const QStringList backups = backup::list_backups();
            // Listing an unreadable folder yields nothing; say so instead of "no backups yet".
            const QFileInfo folder(config::backup_dir());
            if (!folder.isDir() || !folder.isReadable()) {
                // Leads to the error callback below, which shows this message in the label in
                // place of the summary.
                throw FileError(QStringLiteral("%1 no es una carpeta legible")
                                    .arg(QDir::toNativeSeparators(folder.absoluteFilePath())));
            }
            return backup_summary(backups);
        },
        [this](QString text) { backup_info->setText(text); },
        [this](const QString&, const QString& message) {
            backup_info->setText(QStringLiteral("No se pudo leer la carpeta de respaldos: %1").arg(message));
        });

    cfg->setPlainText(QStringLiteral("Datos del programa: %1\nExportaciones: %2\nVersión: %3 · Compilación %4")
                          .arg(QDir::toNativeSeparators(config::base_dir()),
                               QDir::toNativeSeparators(config::export_dir()), build_info::APP_VERSION,
                               build_info::BUILD_NUMBER));
    // The close dialog may have remembered a choice since the last refresh.
    read_close_preference();
    // Brings the window's RFC toolbar up to date together with the table on this page.
    shell_.update_rfc_toolbar();
}

bool ConfigPage::backup_summary_pending() const { return listing_->pending(); }

// Rebuilds all rows from the active accounts through the window's unit of work, so it must run on
// the GUI thread. Items already in the table are replaced by setItem, which deletes the old ones.
void ConfigPage::fill_rfc_table() {
    UnitOfWork& db = shell_.window_db();
    const std::vector<RfcAccount> accounts = active_rfc_accounts(db);
    db.rollback();  // no read left open
    const std::int64_t working = shell_.working_rfc_id();
    QFont status_font(QStringLiteral("Segoe UI"), 9);
    status_font.setBold(true);
    cfg_table->setRowCount(static_cast<int>(accounts.size()));
    int r = 0;
    for (const RfcAccount& account : accounts) {
        const CertificateStatus status = certificate_status(account.cer_path);
        const StatusLabel label = efirma_label(status.status);
        // The mark for the working RFC becomes part of the cell's text, so this cell must not be
        // read back as a plain RFC.
        cfg_table->setItem(
            r, 0,
            new QTableWidgetItem(account.id == working ? account.rfc + QStringLiteral("  (en uso)") : account.rfc));
        cfg_table->setItem(r, 1, new QTableWidgetItem(account.name));
        auto* state = new QTableWidgetItem(label.text);
        state->setForeground(QColor(label.colour));
        state->setFont(status_font);
        cfg_table->setItem(r, 2, state);
        // The expiry date is optional; without one the cell shows "-".
        cfg_table->setItem(r, 3,
                           new QTableWidgetItem(status.valid_to ? efirma_date(*status.valid_to) : QStringLiteral("-")));
        ++r;
    }
    cfg_table->resizeColumnsToContents();
    // Sizing to the contents gives the last column a fixed width too; stretch it again so it fills the table.
    cfg_table->horizontalHeader()->setStretchLastSection(false);
    cfg_table->horizontalHeader()->setStretchLastSection(true);
    // As tall as its rows (one at least) up to the limit, so a single RFC does not leave a blank block.
    int height = cfg_table->horizontalHeader()->sizeHint().height() + 2 * cfg_table->frameWidth();
    const int shown_rows = std::max(cfg_table->rowCount(), 1);
    for (int row = 0; row < shown_rows; ++row) {
        // An empty table has no row to measure, so the default row height stands in for the one
        // blank row.
        height +=
            row < cfg_table->rowCount() ? cfg_table->rowHeight(row) : cfg_table->verticalHeader()->defaultSectionSize();
    }
    // For example, a header and frame of 27 pixels with three rows of 30 give 117, which is used
    // as it is; six such rows would give 207 and are cut to 170.
    cfg_table->setFixedHeight(std::min(height, CFG_TABLE_MAX_HEIGHT));
}

// Selects the entry whose value equals the stored one. A missing or unknown value matches none and
// leaves index 0, "Preguntarme".
void ConfigPage::read_close_preference() {
    const QString stored = settings_->value(config::key_close_behavior()).toString();
    int index = 0;
    for (int i = 0; i < close_pref->count(); ++i) {
        if (close_pref->itemData(i).toString() == stored) index = i;
    }
    // Showing the stored choice must not count as the user making one: without the block, the
    // index change would call store_close_preference and write the settings again. Signals return
    // when the method ends.
    const QSignalBlocker block(close_pref);
    close_pref->setCurrentIndex(index);
}

void ConfigPage::store_close_preference(int index) {
    // Qt reports -1 when no entry is selected, and there is no value to store then.
    if (index < 0) return;
    settings_->setValue(config::key_close_behavior(), close_pref->itemData(index).toString());
    // Writes the change out at once instead of leaving it to a later moment, so the choice is kept
    // even if the program ends abruptly.
    settings_->sync();
}

void ConfigPage::open_backup_folder() {
    const QString folder = config::backup_dir();
    // The folder may not exist before the first backup, so it is created first; an existing one
    // counts as success. A failure is reported and nothing is opened.
    if (!QDir().mkpath(folder)) {
        shell_.prompts().warning(this, PAGE_TITLE, QStringLiteral("No se pudo crear la carpeta %1").arg(folder));
        return;
    }
    (void)platform::open_path(folder);
}

}  // namespace quillan

// Registers how the page is built and refreshed. Building alone leaves the RFC table empty, so the
// refresher has to run before the page shows any data.
QUILLAN_PAGE(config_page) {
    return {quillan::PageId::Configuracion,
            [](quillan::Shell& shell) -> QWidget* { return new quillan::ConfigPage(shell); },
            [](QWidget& page) {
                // The refresher receives a plain QWidget; one that is not a ConfigPage is ignored.
                if (auto* p = qobject_cast<quillan::ConfigPage*>(&page)) p->refresh_config();
            }};
}
