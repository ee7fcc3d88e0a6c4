/*
 * Shows the working RFC's CFDI in a sortable table and acts on the current row or on the whole
 * filtered set. The filter widgets are turned into a CfdiFilter, the listing is read with it, and
 * apply_listing then stores that filter together with the rows it produced. The export queries
 * again with the stored filter, while the PDF and XML actions take the UUID from the table and
 * look the record up in the database. Rows move when the user sorts, so a table row number must
 * not be used as an index into the stored rows.
 */
#include "gui/pages/comprobantes_page.h"

#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/display.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "gui/generated_file.h"
#include "gui/page_registry.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "gui/worker_thread.h"
#include "ingest/xml_store.h"
#include "platform/desktop.h"
#include "reports/cfdi_pdf.h"
#include "reports/local_reports.h"
#include "reports/writers.h"
#include "security/accounts.h"

namespace quillan {

namespace {

const QString PDF_TITLE = QStringLiteral("Generar PDF");
// Must stay the position of "UUID" in headers() and of the UUID cell in fill_table; the selection
// actions read the CFDI's identity from this column.
constexpr int UUID_COLUMN = 2;

// The position of each title is the column number that fill_table writes to, and the size of the
// list sets the table's column count, so a new column has to be added in both places.
const QStringList& headers() {
    static const QStringList h = {
        QStringLiteral("Fecha"),      QStringLiteral("Tipo"),       QStringLiteral("UUID"),
        QStringLiteral("RFC emisor"), QStringLiteral("Emisor"),     QStringLiteral("RFC receptor"),
        QStringLiteral("Receptor"),   QStringLiteral("Total"),      QStringLiteral("Estado local"),
        QStringLiteral("Estado SAT"), QStringLiteral("Cancelable"), QStringLiteral("Última validación")};
    return h;
}

QTableWidgetItem* text_item(const QString& text) { return new QTableWidgetItem(text); }

// The currency code is trimmed and upper-cased before the lookup, so " usd" and "USD" are treated
// alike. A code found in FOREIGN_FREE leaves the amount bare; another one is written after it, as
// in "amount USD".
QString total_text(const reports::CfdiRow& row) {
    const QString code = row.moneda.trimmed().toUpper();
    return FOREIGN_FREE.contains(code) ? money(row.total) : money(row.total) + QLatin1Char(' ') + code;
}

// A time that local_time cannot give reads "Pendiente". Rows without a SAT status arrive here with
// an empty string.
QString checked_text(const QString& checked_at) {
    const auto local = local_time(checked_at);
    return local ? local->toString(QStringLiteral("dd/MM/yyyy HH:mm")) : QStringLiteral("Pendiente");
}

// A refresh started by the user's filters: errors end where the window's refresher puts them.
void log_refresh_error(const std::exception& e) {
    // The caller is already handling an error inside a Qt slot, and exceptions must not leave a
    // slot, so a failure to log is dropped.
    try {
        log_event(QStringLiteral("UI"),
                  QStringLiteral("Error refrescando Comprobantes: %1: %2").arg(error_kind(e), error_message(e)),
                  QStringLiteral("ERROR"));
    } catch (...) {
    }
}

}  // namespace

ComprobantesPage::ComprobantesPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    listing_ = new ListingThread(shell_.workers(), QStringLiteral("cfdi_listing"), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 12);
    layout->addWidget(section_title(QStringLiteral("Comprobantes"),
                                    QStringLiteral("Consulte, filtre y exporte los CFDI guardados en este equipo. "
                                                   "Doble clic para generar el PDF.")));
    // Both builders append their row to layout(), so the vertical layout has to be installed by
    // now. They also create the widgets and the menu that the connections further down use.
    build_filters();
    build_actions();

    summary_label = new QLabel(this);
    summary_label->setStyleSheet(QStringLiteral("font-weight: 600; color: #334155;"));
    layout->addWidget(summary_label);

    table = new QTableWidget(0, static_cast<int>(headers().size()), this);
    table->setObjectName(QStringLiteral("cfdi_table"));
    table->setHorizontalHeaderLabels(headers());
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setAlternatingRowColors(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The user can reorder the rows by clicking a header. This is why the actions identify a CFDI
    // by its UUID cell and not by its row number.
    table->setSortingEnabled(true);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { actions_menu->popup(table->viewport()->mapToGlobal(pos)); });
    connect(table, &QTableWidget::cellDoubleClicked, this, [this](int, int) { generate_cfdi_pdf(); });
    layout->addWidget(table, 1);

    // Connected once the initial selections are made, so building the page queries nothing.
    const auto refresh = [this] {
        // Errors of the read itself arrive through listing_failed; this catches what is thrown on
        // the GUI thread while the filter is collected and the read is started.
        try {
            refresh_cfdi();
        } catch (const std::exception& e) {
            log_refresh_error(e);
        }
    };
    // A change in a combo refreshes at once. The search text waits for Enter or the button, so
    // typing does not start a query per keystroke.
    for (QComboBox* combo : {direction_combo, type_combo, year_combo, month_combo}) {
        connect(combo, &QComboBox::currentIndexChanged, this, refresh);
    }
    connect(search_edit, &QLineEdit::returnPressed, this, refresh);
    connect(search_button, &QPushButton::clicked, this, refresh);
    connect(export_button, &QPushButton::clicked, this, [this] { export_cfdi(); });
}

// Each combo keeps the filter value as item data and the Spanish label as text; current_filter
// reads only the data, so labels can be reworded freely.
void ComprobantesPage::build_filters() {
    auto* row = new QHBoxLayout();
    rfc_combo = new QComboBox(this);
    rfc_combo->setVisible(false);
    shell_.register_rfc_combo(rfc_combo);
    row->addWidget(rfc_combo);

    direction_combo = new QComboBox(this);
    // The enum is stored as an int, and current_filter casts it back to pages::Direction.
    direction_combo->addItem(QStringLiteral("Emitidos y recibidos"), static_cast<int>(pages::Direction::Ambos));
    direction_combo->addItem(QStringLiteral("Emitidos (ventas)"), static_cast<int>(pages::Direction::Emitidos));
    direction_combo->addItem(QStringLiteral("Recibidos (compras)"), static_cast<int>(pages::Direction::Recibidos));
    row->addWidget(direction_combo);

    type_combo = new QComboBox(this);
    type_combo->addItem(QStringLiteral("Todos los tipos"), QString());
    type_combo->addItem(QStringLiteral("Ingreso"), QStringLiteral("I"));
    type_combo->addItem(QStringLiteral("Egreso (nota de crédito)"), QStringLiteral("E"));
    type_combo->addItem(QStringLiteral("Pago"), QStringLiteral("P"));
    type_combo->addItem(QStringLiteral("Nómina"), QStringLiteral("N"));
    type_combo->addItem(QStringLiteral("Traslado"), QStringLiteral("T"));
    row->addWidget(type_combo);

    year_combo = new QComboBox(this);
    // The value 0 means no restriction by year; open_current_rfc_xml_folder also tests for it.
    year_combo->addItem(QStringLiteral("Todos los años"), 0);
    const int this_year = Clock::today().year();
    for (int year = this_year + 1; year >= 2018; --year) year_combo->addItem(QString::number(year), year);
    year_combo->setCurrentIndex(year_combo->findData(this_year));
    row->addWidget(year_combo);

    month_combo = new QComboBox(this);
    month_combo->addItem(QStringLiteral("Todos los meses"), 0);
    for (int m = 1; m <= 12; ++m) month_combo->addItem(MONTHS.at(m - 1), m);
    row->addWidget(month_combo);
    row->addStretch();
    // The cast holds because the constructor installs a QVBoxLayout before calling this.
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
}

void ComprobantesPage::build_actions() {
    auto* row = new QHBoxLayout();
    search_edit = new QLineEdit(this);
    search_edit->setPlaceholderText(QStringLiteral("Buscar UUID, RFC, nombre, serie o folio"));
    search_edit->setClearButtonEnabled(true);
    row->addWidget(search_edit, 1);
    search_button = primary(new QPushButton(QStringLiteral("Buscar"), this));
    row->addWidget(search_button);
    export_button = new QPushButton(QStringLiteral("Exportar a Excel"), this);
    row->addWidget(export_button);
    actions_button = new QPushButton(QStringLiteral("Más acciones ▾"), this);
    row->addWidget(actions_button);
    static_cast<QVBoxLayout*>(layout())->addLayout(row);

    // One menu serves both the button and the table's context menu, so an action added here
    // appears in both.
    actions_menu = new QMenu(this);
    actions_menu->addAction(QStringLiteral("Generar PDF del seleccionado"), this, [this] { generate_cfdi_pdf(); });
    actions_menu->addAction(QStringLiteral("Abrir XML del seleccionado"), this, [this] { open_selected_xml(); });
    actions_menu->addAction(QStringLiteral("Copiar UUID"), this, [this] { copy_selected_uuid(); });
    actions_menu->addSeparator();
    actions_menu->addAction(QStringLiteral("Validar estado en el SAT (100 CFDI)"), this,
                            [this] { validate_with_sat(); });
    actions_menu->addAction(QStringLiteral("Abrir carpeta de XML"), this, [this] { open_current_rfc_xml_folder(); });
    // The point (0, height) is the button's lower left corner, so the menu drops down from it.
    connect(actions_button, &QPushButton::clicked, this,
            [this] { actions_menu->popup(actions_button->mapToGlobal(QPoint(0, actions_button->height()))); });
}

// Reads the widgets, so it belongs to the GUI thread. The result is a plain copy that can be
// handed to another thread, and it is empty when no RFC is selected, which the refreshes take as
// nothing to do.
std::optional<pages::CfdiFilter> ComprobantesPage::current_filter() {
    const auto account = shell_.current_rfc_account();
    if (!account || account->rfc.isEmpty()) return std::nullopt;
    pages::CfdiFilter filter;
    filter.rfc_owner = account->rfc;
    filter.direction = static_cast<pages::Direction>(direction_combo->currentData().toInt());
    filter.tipo = type_combo->currentData().toString();
    filter.year = year_combo->currentData().toInt();
    filter.month = month_combo->currentData().toInt();
    filter.text = search_edit->text().trimmed();
    return filter;
}

void ComprobantesPage::refresh_cfdi() {
    const auto filter = current_filter();
    if (!filter) return;
    // The filter is copied into both callbacks. The first runs on the listing thread and must not
    // touch widgets; the second stores the filter that was actually read, even if the user has
    // changed a combo in the meantime.
    listing_->run<pages::CfdiListing>(
        [filter = *filter](UnitOfWork& db) { return pages::list_cfdi(db, filter); },
        [this, filter = *filter](pages::CfdiListing listing) { apply_listing(filter, std::move(listing)); },
        [this](const QString& kind, const QString& message) { listing_failed(kind, message); });
}

bool ComprobantesPage::refresh_pending() const { return listing_->pending(); }

void ComprobantesPage::refresh_now() {
    const auto filter = current_filter();
    if (!filter) return;
    // Comes before the read, so that a background result still on its way cannot replace the newer
    // rows applied below.
    listing_->supersede();
    UnitOfWork& db = shell_.window_db();
    pages::CfdiListing listing;
    try {
        listing = pages::list_cfdi(db, *filter);
        db.rollback();  // no read transaction stays open on the window's connection
    } catch (...) {
        // The read transaction is closed on failure too, before the error goes on to the caller.
        db.rollback();
        throw;
    }
    apply_listing(*filter, std::move(listing));
}

// The one place where the table, the summary, the stored filter and the stored rows change, so
// they describe the same listing. The rows are moved out last because the table and the summary
// still read them.
void ComprobantesPage::apply_listing(const pages::CfdiFilter& filter, pages::CfdiListing listing) {
    last_query_ = filter;
    fill_table(listing);
    summary_label->setText(pages::cfdi_summary(filter, listing));
    shown_rows_ = std::move(listing.rows);
}

// The table and summary keep the previous listing; the failure goes only to the log. An error
// while logging is dropped, since nothing above this callback is there to handle it.
void ComprobantesPage::listing_failed(const QString& kind, const QString& message) {
    try {
        log_event(QStringLiteral("UI"), QStringLiteral("Error refrescando Comprobantes: %1: %2").arg(kind, message),
                  QStringLiteral("ERROR"));
    } catch (...) {
    }
}

void ComprobantesPage::fill_table(const pages::CfdiListing& listing) {
    // With sorting on, placing an item in the sorted column can move its row at once, and the
    // remaining cells of that record would then land in another row.
    table->setSortingEnabled(false);
    table->clearContents();
    table->setRowCount(static_cast<int>(listing.rows.size()));
    int r = 0;
    for (const reports::CfdiRow& row : listing.rows) {
        // Statuses are looked up by the CFDI's id. A record without one shows "Sin validar", an
        // empty cancelable cell and "Pendiente".
        const auto status = listing.statuses.find(row.id);
        const bool has_status = status != listing.statuses.end();
        // The first 19 characters hold the date and time to the second: "2024-03-05T10:20:30"
        // becomes "2024-03-05 10:20:30". With the year first, sorting the column as text also
        // sorts it by date.
        table->setItem(r, 0, text_item(row.fecha.left(19).replace(QLatin1Char('T'), QLatin1Char(' '))));
        table->setItem(r, 1, text_item(row.tipo));
        table->setItem(r, 2, text_item(row.uuid));
        table->setItem(r, 3, text_item(row.rfc_emisor));
        table->setItem(r, 4, text_item(row.nombre_emisor));
        table->setItem(r, 5, text_item(row.rfc_receptor));
        table->setItem(r, 6, text_item(row.nombre_receptor));
        // The item receives the amount as well as its text. Compared as plain text, "1000" would
        // come before "900".
        table->setItem(r, 7, new NumericItem(row.total, total_text(row)));
        table->setItem(r, 8, text_item(row.estado));
        auto* sat = text_item(has_status ? status->second.estado : QStringLiteral("Sin validar"));
        // Spaces and letter case are ignored, so "Cancelado" and "CANCELADO" are both shown in
        // bold red.
        if (has_status &&
            status->second.estado.trimmed().compare(QStringLiteral("CANCELADO"), Qt::CaseInsensitive) == 0) {
            sat->setForeground(QColor(QStringLiteral("#dc2626")));
            sat->setFont(QFont(QStringLiteral("Segoe UI"), 9, QFont::Bold));
        }
        table->setItem(r, 9, sat);
        table->setItem(r, 10, text_item(has_status ? status->second.es_cancelable : QString()));
        table->setItem(r, 11, text_item(checked_text(has_status ? status->second.checked_at : QString())));
        ++r;
    }
    // Turning sorting back on sorts immediately by the header's current column, so from here on
    // table rows need not follow the order of listing.rows.
    table->setSortingEnabled(true);
    table->resizeColumnsToContents();
}

void ComprobantesPage::warn(const QString& title, const QString& text) {
    shell_.prompts().warning(shell_.window_widget(), title, text);
}

// Exports the filter of the last applied listing, not the widgets as they stand: search text typed
// but not yet searched for has no effect. The time in the proposed name, down to the second, keeps
// successive exports apart.
void ComprobantesPage::export_cfdi() {
    const QString name = QStringLiteral("CFDI_general_") +
                         Clock::now_local().toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".xlsx");
    // The task can finish after the page has been destroyed. The callbacks hold this guarded
    // pointer, which becomes null then, and check it before using the page.
    QPointer<ComprobantesPage> self(this);
    const auto save = [self, name](const QByteArray& workbook) {
        if (!self) return;
        try {
            (void)write_generated_file(self->shell_, workbook, name, QStringLiteral("Excel (*.xlsx)"),
                                       QStringLiteral("Reporte CFDI"));
        } catch (const std::exception& e) {
            self->warn(QStringLiteral("Exportar"), error_text(e));
        }
    };
    const auto no_rows = [this] {
        shell_.prompts().information(shell_.window_widget(), QStringLiteral("Exportar"),
                                     QStringLiteral("No hay CFDI con los filtros actuales."));
    };
    // The filter is unset until a first listing has been applied. Before that no rows are held
    // either, so the user gets the message that there is nothing to export.
    if (!last_query_) {
        if (shown_rows_.empty()) return no_rows();
        try {
            save(reports::xlsx(reports::general(shown_rows_), QStringLiteral("CFDI")));
        } catch (const std::exception& e) {
            warn(QStringLiteral("Exportar"), error_text(e));
        }
        return;
    }

    // Every match, which may be the whole archive: read and built on the task's own connection.
    const pages::CfdiFilter filter = *last_query_;
    TaskOptions options;
    options.buttons = {export_button};
    options.on_done = [self, save](const QVariant& result) {
        if (!self) return;
        // An invalid QVariant is how the task below reports that nothing matched; a workbook
        // arrives as a valid QByteArray.
        if (!result.isValid()) {
            self->shell_.prompts().information(self->shell_.window_widget(), QStringLiteral("Exportar"),
                                               QStringLiteral("No hay CFDI con los filtros actuales."));
            return;
        }
        save(result.toByteArray());
    };
    options.on_error = [self](const QString& message) {
        if (self) self->warn(QStringLiteral("Exportar"), message);
    };
    shell_.run_task(
        QStringLiteral("Exportando CFDI"),
        [filter](UnitOfWork& db) -> QVariant {
            const auto rows = pages::cfdi_list_query(db, filter).all();
            if (rows.empty()) return QVariant();
            return reports::xlsx(reports::general(rows), QStringLiteral("CFDI"));
        },
        std::move(options));
}

std::optional<reports::CfdiRow> ComprobantesPage::_selected_cfdi_for_pdf() {
    const int row = table->currentRow();
    if (row < 0) {
        warn(PDF_TITLE, QStringLiteral("Seleccione un CFDI en la tabla de Comprobantes."));
        return std::nullopt;
    }
    // The UUID is read from the visible cell, which stays right after sorting. The record is then
    // fetched again, because it may have been removed since the table was filled.
    const QTableWidgetItem* cell = table->item(row, UUID_COLUMN);
    const QString uuid = cell ? cell->text().trimmed() : QString();
    if (uuid.isEmpty()) {
        warn(PDF_TITLE, QStringLiteral("No se pudo identificar el UUID del CFDI seleccionado."));
        return std::nullopt;
    }
    std::optional<reports::CfdiRow> found;
    // Without a working RFC the search is skipped, and the result stays empty and ends in the same
    // "not found" warning.
    if (const auto account = shell_.current_rfc_account()) {
        found = pages::find_cfdi(shell_.window_db(), account->rfc, uuid);
        // Ends the read so that no transaction stays open on the window's connection.
        shell_.window_db().rollback();
    }
    if (!found) warn(PDF_TITLE, QStringLiteral("El CFDI seleccionado ya no se encuentra en la base local."));
    return found;
}

void ComprobantesPage::generate_cfdi_pdf() {
    const auto row = _selected_cfdi_for_pdf();
    if (!row) return;
    reports::PreparedPdf prepared;
    try {
        // Prepared before the dialog opens, so a CFDI that cannot be rendered is reported before
        // the user has chosen a file name.
        prepared = reports::prepare_cfdi_pdf(*row);
    } catch (const std::exception& e) {
        warn(PDF_TITLE, error_text(e));
        return;
    }
    QDir().mkpath(config::export_dir());
    QString path = shell_.prompts().save_file(
        shell_.window_widget(), QStringLiteral("Guardar representación impresa tipo SAT"),
        reports::proposed_pdf_path(prepared.data.uuid), QStringLiteral("Documento PDF (*.pdf)"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return;
    // The user may type a name without the extension, so it is handled after the dialog; printing
    // and the toast's "Abrir PDF" then use the same final path.
    path = reports::with_pdf_extension(path);
    try {
        reports::print_pdf(reports::cfdi_pdf_html(prepared.data, prepared.qr_image), path);
    } catch (const std::exception& e) {
        shell_.prompts().critical(shell_.window_widget(), PDF_TITLE,
                                  QStringLiteral("No fue posible generar el PDF.\n\n") + error_kind(e) +
                                      QStringLiteral(": ") + error_message(e));
        return;
    }
    // The action can run long after this method has returned, so it holds its own copy of the
    // path.
    shell_.toast(
        QStringLiteral("PDF generado correctamente."), QStringLiteral("Abrir PDF"),
        [path] { (void)platform::open_path(path); }, 9000, QStringLiteral("ok"));
}

void ComprobantesPage::open_selected_xml() {
    // Shares the lookup with the PDF action, so a missing selection is reported under the "Generar
    // PDF" title here too.
    const auto row = _selected_cfdi_for_pdf();
    if (!row) return;
    // The path comes from the database, and the file may have been moved or deleted since, so the
    // disk is checked before opening.
    if (row->xml_path.isEmpty() || !QFileInfo(row->xml_path).isFile()) {
        warn(QStringLiteral("XML"), QStringLiteral("No se localizó el archivo XML de este CFDI."));
        return;
    }
    if (!platform::open_path(row->xml_path)) {
        warn(QStringLiteral("XML"), QStringLiteral("Ninguna aplicación del sistema abrió ") +
                                        QDir::toNativeSeparators(row->xml_path) + QLatin1Char('.'));
    }
}

// Copies straight from the table without a database lookup, and does nothing when no row is
// current.
void ComprobantesPage::copy_selected_uuid() {
    const int row = table->currentRow();
    const QTableWidgetItem* cell = row >= 0 ? table->item(row, UUID_COLUMN) : nullptr;
    if (!cell) return;
    QGuiApplication::clipboard()->setText(cell->text());
    shell_.toast(QStringLiteral("UUID copiado al portapapeles."), QString(), {}, 2500);
}

void ComprobantesPage::open_current_rfc_xml_folder() {
    const QString title = QStringLiteral("Carpeta XML");
    const auto account = shell_.current_rfc_account();
    if (!account || account->rfc.isEmpty()) {
        warn(title, QStringLiteral("No hay un RFC de trabajo seleccionado."));
        return;
    }
    try {
        QString folder = ingest::rfc_xml_folder(account->rfc);
        const int year = year_combo->currentData().toInt();
        const int month = month_combo->currentData().toInt();
        if (year > 0) {
            folder = QDir(folder).filePath(QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0')));
            if (month > 0) folder = QDir(folder).filePath(ingest::month_dir_name(month));
        }
        // mkpath also succeeds when the folder already exists, so a period without any XML opens
        // as an empty folder. The error thrown here is shown by the handler below.
        if (!QDir().mkpath(folder)) {
            throw FileError(QStringLiteral("No se pudo crear la carpeta ") + QDir::toNativeSeparators(folder));
        }
        // Where no application opens folders, the path is shown so the user can go there.
        if (!platform::open_path(folder)) {
            shell_.prompts().information(shell_.window_widget(), title, QDir::toNativeSeparators(folder));
        }
    } catch (const std::exception& e) {
        warn(title, QStringLiteral("No se pudo abrir la carpeta.\n\n") + error_kind(e) + QStringLiteral(": ") +
                        error_message(e));
    }
}

void ComprobantesPage::validate_with_sat() {
    // The hook may be unset, in which case the user gets a notice instead of a call to an empty
    // function.
    const auto& start = shell_.hooks().start_cfdi_status_monitor;
    if (!start) {
        shell_.toast(QStringLiteral("La validación contra el SAT no está disponible en esta versión."), QString(), {},
                     4000, QStringLiteral("warn"));
        return;
    }
    // The 100 matches the number of CFDI that the menu entry announces; change both together.
    start(true, 100);
}

QWidget* build_cfdi(Shell& shell) { return new ComprobantesPage(shell); }

// A widget of another type is ignored, because the cast then gives null.
void refresh_cfdi(QWidget& page) {
    if (auto* p = qobject_cast<ComprobantesPage*>(&page)) p->refresh_cfdi();
}

}  // namespace quillan

QUILLAN_PAGE(comprobantes_page) { return {quillan::PageId::Comprobantes, quillan::build_cfdi, quillan::refresh_cfdi}; }
