/*
 * Lists the working RFC's stored retention documents and brings in new ones from a folder, a ZIP
 * file or the SAT's service. Each action asks the shell for the current account when it starts, so
 * the page keeps no account of its own. An import chooses its path on the GUI thread, runs as a
 * background task on copied strings and then reloads the table; the service dialog gets the same
 * reload as a callback. The constructor leaves the table empty: rows appear only once the refresh
 * function has run, and the registration at the end hands that function to the window.
 */
#include "gui/pages/retentions_page.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/db.h"
#include "core/display.h"
#include "core/errors.h"
#include "gui/dialogs/retention_ws_dialog.h"
#include "gui/page_registry.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "platform/desktop.h"
#include "retentions/retention_import.h"
#include "retentions/retention_list.h"
#include "retentions/retention_zip.h"
#include "security/accounts.h"

namespace quillan {

namespace {

const QString PAGE_TITLE = QStringLiteral("Retenciones");

// Turns the counters into their final text while still on the task's thread. The result then
// travels as a plain QVariantMap, and both on_done callbacks read it back under the same "message"
// key.
QVariant counters_variant(const retentions::RetentionCounters& c) {
    return QVariantMap{{QStringLiteral("message"), retentions::counters_message(c)}};
}

}  // namespace

RetentionsPage::RetentionsPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 12);
    layout->addWidget(section_title(QStringLiteral("Retenciones e Información de Pagos"),
                                    QStringLiteral("CFDI de Retenciones emitidos o recibidos por el RFC de trabajo.")));

    auto* row = new QHBoxLayout;
    summary = new QLabel(QStringLiteral("Retenciones almacenadas: 0"), this);
    summary->setStyleSheet(QStringLiteral("font-weight: 600; color: #334155;"));
    row->addWidget(summary);
    row->addStretch();
    download_button = primary(new QPushButton(QStringLiteral("↓ Descargar del SAT"), this));
    folder_button = new QPushButton(QStringLiteral("Importar desde carpeta"), this);
    zip_button = new QPushButton(QStringLiteral("Importar ZIP"), this);
    open_button = new QPushButton(QStringLiteral("Abrir carpeta"), this);
    for (QPushButton* b : {download_button, folder_button, zip_button, open_button}) row->addWidget(b);
    layout->addLayout(row);

    // The eleven columns are tied to refresh_retentions by position: 0 to 7 are texts, 8 and 9
    // amounts, 10 the file name. A new column has to be added in the count, in the labels and
    // there.
    table = new QTableWidget(0, 11, this);
    table->setObjectName(QStringLiteral("retention_table"));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Fecha"), QStringLiteral("UUID"), QStringLiteral("Clave retención"),
         QStringLiteral("Descripción"), QStringLiteral("RFC emisor"), QStringLiteral("Emisor"),
         QStringLiteral("RFC receptor"), QStringLiteral("Receptor"), QStringLiteral("Total operación"),
         QStringLiteral("Total retenido"), QStringLiteral("XML")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(table, 1);

    connect(download_button, &QPushButton::clicked, this, &RetentionsPage::open_retention_webservice);
    // A lambda is needed because clicked passes a bool while the import expects the button to hand
    // to its task.
    connect(folder_button, &QPushButton::clicked, this, [this] { import_retentions_folder(folder_button); });
    connect(zip_button, &QPushButton::clicked, this, [this] { import_retentions_zip(zip_button); });
    connect(open_button, &QPushButton::clicked, this, &RetentionsPage::open_retentions_folder);
}

// Rebuilds the whole table from the database. Without a working RFC the list stays empty, so the
// rows of the previous one disappear and the summary shows 0.
void RetentionsPage::refresh_retentions() {
    std::vector<retentions::RetentionRow> rows;
    if (const std::optional<RfcAccount> account = shell_.current_rfc_account()) {
        rows = retentions::list_retentions(shell_.window_db(), account->rfc);
        shell_.window_db().rollback();  // no read left open
    }
    // With sorting on, setting an item in the sort column moves its row at once, and the next
    // setItem with the same r would write into another document's row.
    table->setSortingEnabled(false);
    table->setRowCount(static_cast<int>(rows.size()));
    int r = 0;
    for (const retentions::RetentionRow& row : rows) {
        // Cuts an ISO time after the seconds: 2024-05-31T10:20:30.123 becomes 2024-05-31T10:20:30,
        // which is 19 characters. Shorter text stays whole. The loop below relies on this array
        // having exactly eight entries.
        const QString texts[] = {row.fecha_exp.left(19), row.uuid,          row.cve_retenc,   row.desc_retenc,
                                 row.rfc_emisor,         row.nombre_emisor, row.rfc_receptor, row.nombre_receptor};
        for (int c = 0; c < 8; ++c) table->setItem(r, c, new QTableWidgetItem(texts[c]));
        // Amounts sort by value in these items; as plain text "1000" would come before "900".
        table->setItem(r, 8, new NumericItem(row.monto_tot_operacion));
        table->setItem(r, 9, new NumericItem(row.monto_tot_ret));
        // Only the file name is shown, not its folder. A document without a stored path still gets
        // an item, with empty text.
        table->setItem(r, 10,
                       new QTableWidgetItem(row.xml_path.isEmpty() ? QString() : QFileInfo(row.xml_path).fileName()));
        ++r;
    }
    // Switching sorting back on sorts the filled table at once by the header's current column, so
    // row numbers no longer follow the order of `rows`.
    table->setSortingEnabled(true);
    // The fixed English locale groups thousands with commas whatever the system's settings are:
    // 12345 is shown as 12,345.
    summary->setText(QStringLiteral("Retenciones almacenadas: %1")
                         .arg(QLocale(QLocale::English).toString(static_cast<qlonglong>(rows.size()))));
    table->resizeColumnsToContents();
}

void RetentionsPage::open_retention_webservice() {
    const std::optional<RfcAccount> account = shell_.current_rfc_account();
    if (!account) {
        shell_.prompts().warning(this, QStringLiteral("Retenciones SAT"),
                                 QStringLiteral("Seleccione un RFC de trabajo."));
        return;
    }
    QPointer<RetentionsPage> self(this);
    // Each call makes a new dialog. Assigning it to the QPointer only changes which one is tracked
    // and does not delete the earlier one. The dialog belongs to the window and not to this page,
    // so its callback checks that the page still exists.
    dialog = new RetentionWsDialog(
        shell_, *account,
        [self] {
            if (self) self->refresh_retentions();
        },
        shell_.window_widget());
    // show() returns at once, so new documents can reach the table only through the callback
    // above.
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void RetentionsPage::import_retentions_folder(QPushButton* button) {
    const std::optional<RfcAccount> account = shell_.current_rfc_account();
    if (!account) {
        shell_.prompts().warning(this, PAGE_TITLE, QStringLiteral("Seleccione un RFC."));
        return;
    }
    const QString folder = shell_.prompts().existing_directory(
        this, QStringLiteral("Seleccionar carpeta con XML de retenciones"), QString());
    // An empty path means that the user cancelled; no task starts and no message appears.
    if (folder.isEmpty()) return;
    // The import stays with the RFC that was current at the click, even if the user switches to
    // another while it runs. The refresh afterwards shows whichever RFC is current by then.
    const QString rfc = account->rfc;
    TaskOptions options;
    options.buttons = {button};
    QPointer<RetentionsPage> self(this);
    options.on_done = [self](const QVariant& result) {
        if (!self) return;
        self->shell_.toast(
            QStringLiteral("Retenciones importadas. ") + result.toMap().value(QStringLiteral("message")).toString(),
            QString(), {}, 9000, QStringLiteral("ok"));
        self->refresh_retentions();
    };
    shell_.run_task(
        QStringLiteral("Importando retenciones"),
        [folder, rfc](UnitOfWork& db) {
            return counters_variant(retentions::import_retentions_from_folder(db, folder, rfc));
        },
        std::move(options));
}

// Follows the same steps as the folder import: account, path, task, toast, reload. A change to one
// of the two usually belongs in the other as well.
void RetentionsPage::import_retentions_zip(QPushButton* button) {
    const std::optional<RfcAccount> account = shell_.current_rfc_account();
    if (!account) {
        shell_.prompts().warning(this, PAGE_TITLE, QStringLiteral("Seleccione un RFC."));
        return;
    }
    // The second filter lets the user pick a file of any extension, so the chosen name does not
    // prove that it is a ZIP.
    const QString file = shell_.prompts().open_file(this, QStringLiteral("Seleccionar ZIP con CFDI de retenciones"),
                                                    QString(), QStringLiteral("ZIP (*.zip);;Todos (*.*)"));
    if (file.isEmpty()) return;
    const QString rfc = account->rfc;
    TaskOptions options;
    options.buttons = {button};
    QPointer<RetentionsPage> self(this);
    options.on_done = [self](const QVariant& result) {
        if (!self) return;
        self->shell_.toast(
            QStringLiteral("ZIP procesado. ") + result.toMap().value(QStringLiteral("message")).toString(), QString(),
            {}, 9000, QStringLiteral("ok"));
        self->refresh_retentions();
    };
    shell_.run_task(
        QStringLiteral("Importando retenciones"),
        [file, rfc](UnitOfWork& db) { return counters_variant(retentions::import_retentions_zip(db, file, rfc)); },
        std::move(options));
}

// Without a working RFC the button does nothing and shows no box, unlike the imports.
void RetentionsPage::open_retentions_folder() {
    const std::optional<RfcAccount> account = shell_.current_rfc_account();
    if (!account) return;
    try {
        const QString folder = retentions::retention_folder(account->rfc);
        // Creates the folder at first use, before the desktop is asked to open it; mkpath also
        // succeeds when it already exists.
        if (!QDir().mkpath(folder)) throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(folder));
        // When the desktop cannot open the folder, the box shows its path so that the user can go
        // there by hand.
        if (!platform::open_path(folder)) shell_.prompts().information(this, PAGE_TITLE, folder);
    } catch (const std::exception& e) {
        shell_.prompts().warning(this, PAGE_TITLE, error_message(e));
    }
}

}  // namespace quillan

QUILLAN_PAGE(retentions_page) {
    return {quillan::PageId::Retenciones,
            [](quillan::Shell& shell) -> QWidget* { return new quillan::RetentionsPage(shell); },
            [](QWidget& page) {
                // qobject_cast gives null for a widget of another class, and the refresh is then
                // skipped.
                if (auto* p = qobject_cast<quillan::RetentionsPage*>(&page)) p->refresh_retentions();
            }};
}
