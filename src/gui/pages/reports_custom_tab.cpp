/*
 * Builds one tab of the reports page, where the user detects the fields present in a selection's
 * XML files, ticks and renames them, previews the rows and writes the report as Excel or CSV.
 * Filters and ticked fields are read from the widgets on the GUI thread and copied into a task,
 * whose result comes back through a callback that fills a table or saves a file. Named templates
 * store a set of ticked fields, their labels and the row mode. A generation also shares a small
 * block of atomics with its task, and the tab's pointer to that block marks a generation as
 * running.
 */
#include "gui/pages/reports_custom_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "gui/generated_file.h"
#include "gui/pages/reports_page.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"

namespace quillan {

// What a generation shares between its task and the tab: the task writes the counts after every file,
// the tab's timer reads them, and the cancel button sets the flag the task checks between files.
struct CustomGenerationState {
    // Files read so far, written from the builder's progress callback.
    std::atomic_int done{0};
    // Stays 0 until the task has read the selection, and show_progress leaves the bar in its busy
    // state for as long as it is 0.
    std::atomic_int total{0};
    // Set from the cancel button, the tab's destructor or the task itself when its thread is asked
    // to stop; nothing sets it back, so each generation gets a new state.
    std::atomic_bool cancel{false};
};

namespace {

const QString TITLE = QStringLiteral("Reporte personalizado");
const QString TEMPLATE_TITLE = QStringLiteral("Plantilla");
const QString PREVIEW_TITLE = QStringLiteral("Vista previa");
// Column 1 of the fields table keeps the field key under this role; filtering, templates and the
// selection read the key from here and not from the shown text.
constexpr int KEY_ROLE = Qt::UserRole;
constexpr int PROGRESS_TICK_MS = 100;
// QProgressBar replaces %v with the current value and %m with the maximum, so 120 files of 400
// reads "Leyendo XML: 120 de 400".
const QString PROGRESS_FORMAT = QString::fromUtf8("Leyendo XML: %v de %m");

// The outcome of a generation task.
struct CustomGenerationOutcome {
    // Filled only when the generation was not cancelled.
    reports::GeneratedFile file;
    bool cancelled = false;
    // Number of paths in the selection, used to draw the full bar while the file is being saved.
    int files = 0;
    QStringList unreadable_lines;
};

// Takes the account, the dates and the included kinds from the filters; detection, preview and
// generation all select their rows through here, so they agree on what the report covers.
std::vector<reports::CfdiRow> selection_rows(UnitOfWork& db, const ReportFilters& filters) {
    return reports::select_report_rows(db, filters.account.rfc, filters.date_from, filters.date_to, filters.include);
}

// The XML paths of the filters' selection, read on the task's own unit of work.
QStringList selection_paths(UnitOfWork& db, const ReportFilters& filters) {
    return reports::custom_report_paths(selection_rows(db, filters));
}

// The existing XML files of rows [from, from + count), so that detection and the preview look at the disk
// only for the first files they need, not for every CFDI of a large selection.
QStringList paths_of_slice(const std::vector<reports::CfdiRow>& rows, std::size_t from, std::size_t count) {
    // Both ends are clamped to the row count, so a slice may run past the end: with 10 rows, from
    // 8 and count 5 gives rows 8 and 9, and from 12 gives an empty slice.
    const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(std::min(from, rows.size()));
    const auto end = rows.begin() + static_cast<std::ptrdiff_t>(std::min(from + count, rows.size()));
    return reports::custom_report_paths(std::vector<reports::CfdiRow>(begin, end));
}

// The first `limit` existing XML files of the selection.
QStringList first_paths(const std::vector<reports::CfdiRow>& rows, int limit) {
    // Each pass looks at only as many rows as files are still wanted. With a limit of 50, if the
    // first 50 rows yield 30 files, the next pass looks at rows 50 to 69 for the other 20.
    QStringList paths;
    const auto want = static_cast<std::size_t>(limit);
    std::size_t from = 0;
    while (static_cast<std::size_t>(paths.size()) < want && from < rows.size()) {
        const std::size_t count = want - static_cast<std::size_t>(paths.size());
        paths << paths_of_slice(rows, from, count);
        // Advances by the rows looked at, not by the files found; otherwise rows without a file
        // would be visited again and the loop might not end.
        from += count;
    }
    return paths;
}

// The first rows of the report, reading files in slices until the limit is reached or the selection ends
// (an unreadable file gives no row; every other gives at least one).
reports::CustomReportData preview_data(const std::vector<reports::CfdiRow>& rows, const reports::CustomFields& selected,
                                       const QString& repeat, int limit) {
    // Building from no paths gives a table with its headers and no data, so the preview has its
    // columns even when no file can be read.
    reports::CustomReportData out = reports::build_custom_report({}, selected, repeat, limit);  // the headers
    const auto want = static_cast<std::size_t>(limit);
    std::size_t from = 0;
    while (out.table.data.size() < want && from < rows.size()) {
        // Counts the report rows still missing and takes that many CFDI rows. When a file repeats
        // into several report rows, fewer files are needed than this, and the limit passed below
        // covers that case.
        const std::size_t count = want - out.table.data.size();
        const QStringList paths = paths_of_slice(rows, from, count);
        // Advanced before the check for an empty slice, so that the continue below still moves
        // forward.
        from += count;
        if (paths.isEmpty()) continue;
        // The limit is what is left, not the full one: with 20 wanted and 15 already collected,
        // this call is asked for 5.
        reports::CustomReportData part = reports::build_custom_report(paths, selected, repeat, static_cast<int>(count));
        for (auto& row : part.table.data) out.table.data.push_back(std::move(row));
        // Counts and unreadable files are added up over the slices, because each call reports only
        // on its own paths.
        out.files_read += part.files_read;
        out.unreadable.insert(out.unreadable.end(), part.unreadable.begin(), part.unreadable.end());
    }
    return out;
}

QPushButton* button(const QString& text, QWidget* parent) { return new QPushButton(text, parent); }

}  // namespace

}  // namespace quillan

// QVariant can carry these types between a task and its callback only once they are declared as
// metatypes. The macro has to stand at global scope and before the first fromValue or value call
// that uses the type, which is why the namespace is closed and opened again around it.
Q_DECLARE_METATYPE(quillan::reports::DetectedFields)
Q_DECLARE_METATYPE(quillan::reports::CustomReportData)
Q_DECLARE_METATYPE(quillan::CustomGenerationOutcome)

namespace quillan {

// Creates the widgets, connects them and then loads the template names. The load comes last
// because it fills the template combo and may write a warning to the page's output area, so that
// area must exist before this tab is built.
CustomReportTab::CustomReportTab(Shell& shell, ReportsPage& page, QWidget* parent)
    : QWidget(parent), shell_(shell), page_(page) {
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout();
    top->addWidget(new QLabel(TEMPLATE_TITLE, this));
    template_combo = new QComboBox(this);
    template_combo->setMinimumWidth(230);
    top->addWidget(template_combo);
    load_button = button(QStringLiteral("Cargar plantilla"), this);
    save_button = button(QStringLiteral("Guardar plantilla"), this);
    delete_button = danger(button(QStringLiteral("Eliminar plantilla"), this));
    top->addWidget(load_button);
    top->addWidget(save_button);
    top->addWidget(delete_button);
    top->addStretch();
    detect_button = primary(button(QStringLiteral("Detectar campos XML"), this));
    top->addWidget(detect_button);
    layout->addLayout(top);

    auto* format = new QGroupBox(QStringLiteral("Formato del reporte"), this);
    auto* format_row = new QHBoxLayout(format);
    format_row->addWidget(new QLabel(QStringLiteral("Detalle"), format));
    mode_combo = new QComboBox(format);
    // The visible text is the mode's choice and the item data is its repeat element;
    // current_repeat_element reads the data, and apply_template finds the item by its text.
    for (const reports::RowMode& mode : reports::ROW_MODES()) mode_combo->addItem(mode.choice, mode.repeat_element);
    mode_combo->setCurrentIndex(0);
    format_row->addWidget(mode_combo);
    format_row->addSpacing(16);
    format_row->addWidget(new QLabel(QStringLiteral("Buscar"), format));
    search_edit = new QLineEdit(format);
    search_edit->setPlaceholderText(QStringLiteral("Buscar campo..."));
    search_edit->setClearButtonEnabled(true);
    format_row->addWidget(search_edit, 1);
    format_row->addSpacing(16);
    select_all = new QCheckBox(QStringLiteral("Seleccionar todos"), format);
    format_row->addWidget(select_all);
    layout->addWidget(format);

    splitter = new QSplitter(Qt::Horizontal, this);
    auto* fields_group = new QGroupBox(QStringLiteral("Campos disponibles del XML"), splitter);
    auto* fields_layout = new QVBoxLayout(fields_group);
    // The columns are addressed by number throughout: 0 is the tick, 1 the field key and 2 the
    // label used in the report.
    fields_table = new QTableWidget(0, 3, fields_group);
    fields_table->setHorizontalHeaderLabels(
        {QStringLiteral("Usar"), QStringLiteral("Campo"), QStringLiteral("Nombre en reporte")});
    fields_table->horizontalHeader()->setStretchLastSection(true);
    fields_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    fields_table->setColumnWidth(1, 280);
    fields_table->verticalHeader()->setVisible(false);
    fields_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // These triggers apply to the whole table, but only the label column can be edited, because
    // fill_fields leaves the editable flag off the other two.
    fields_table->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                                  QAbstractItemView::SelectedClicked);
    fields_layout->addWidget(fields_table);

    auto* preview_group = new QGroupBox(QStringLiteral("Vista previa / columnas seleccionadas"), splitter);
    auto* preview_layout = new QVBoxLayout(preview_group);
    preview_table = new QTableWidget(0, 0, preview_group);
    preview_table->horizontalHeader()->setStretchLastSection(true);
    preview_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    preview_layout->addWidget(preview_table, 1);
    auto* actions = new QHBoxLayout();
    preview_button = button(QStringLiteral("Vista previa"), preview_group);
    excel_button = primary(button(QStringLiteral("Generar Excel"), preview_group));
    csv_button = button(QStringLiteral("Generar CSV"), preview_group);
    actions->addWidget(preview_button);
    actions->addWidget(excel_button);
    actions->addWidget(csv_button);
    actions->addStretch();
    preview_layout->addLayout(actions);
    auto* progress_row = new QHBoxLayout();
    progress_bar = new QProgressBar(preview_group);
    progress_bar->setTextVisible(true);
    cancel_button = button(QStringLiteral("Cancelar"), preview_group);
    progress_row->addWidget(progress_bar, 1);
    progress_row->addWidget(cancel_button);
    preview_layout->addLayout(progress_row);
    progress_bar->hide();
    cancel_button->hide();
    splitter->addWidget(fields_group);
    splitter->addWidget(preview_group);
    splitter->setSizes({650, 650});
    layout->addWidget(splitter, 1);

    // The bar is polled from the GUI thread, so the task only writes atomics and never touches a
    // widget.
    progress_timer_ = new QTimer(this);
    progress_timer_->setInterval(PROGRESS_TICK_MS);
    connect(progress_timer_, &QTimer::timeout, this, &CustomReportTab::show_progress);

    // Goes through a lambda because clicked sends a bool, while detect_custom_fields takes an
    // optional callback.
    connect(detect_button, &QPushButton::clicked, this, [this] { detect_custom_fields(); });
    connect(search_edit, &QLineEdit::textChanged, this, &CustomReportTab::filter_custom_fields);
    connect(select_all, &QCheckBox::toggled, this, &CustomReportTab::toggle_custom_all);
    connect(preview_button, &QPushButton::clicked, this, &CustomReportTab::preview_custom_report);
    connect(excel_button, &QPushButton::clicked, this, [this] { generate_custom_report(QStringLiteral("xlsx")); });
    connect(csv_button, &QPushButton::clicked, this, [this] { generate_custom_report(QStringLiteral("csv")); });
    connect(cancel_button, &QPushButton::clicked, this, &CustomReportTab::cancel_custom_generation);
    connect(save_button, &QPushButton::clicked, this, &CustomReportTab::save_custom_template);
    connect(load_button, &QPushButton::clicked, this, &CustomReportTab::load_custom_template);
    connect(delete_button, &QPushButton::clicked, this, &CustomReportTab::delete_custom_template);

    // The page is built before the window can show a box: a templates file set aside is reported in the
    // output area and, once the event loop runs, in a toast.
    const QString warning = refresh_custom_templates();
    if (!warning.isEmpty()) {
        report_templates_warning(warning, false);
        QPointer<CustomReportTab> self(this);
        QTimer::singleShot(0, this, [self, warning] {
            if (self) self->shell_.toast(warning, QString(), {}, 10000, QStringLiteral("warn"));
        });
    }
}

// The task holds its own reference to the shared state, so the flag stays valid for it after the
// tab is destroyed.
CustomReportTab::~CustomReportTab() {
    // A generation still running stops at its next file; its outcome is no longer delivered here.
    if (generation_) generation_->cancel = true;
}

void CustomReportTab::log(const QString& line) { page_.output->appendPlainText(line); }

void CustomReportTab::log(const QStringList& lines) {
    for (const QString& line : lines) log(line);
}

void CustomReportTab::warn(const QString& title, const QString& text) {
    shell_.prompts().warning(shell_.window_widget(), title, text);
}

// An empty warning does nothing, so callers can pass the result of a load or save straight in. The
// box is left out only during construction, when no window can show it yet.
void CustomReportTab::report_templates_warning(const QString& warning, bool box) {
    if (warning.isEmpty()) return;
    log(warning);
    if (box) warn(TEMPLATE_TITLE, warning);
}

// ---- templates ----

QString CustomReportTab::refresh_custom_templates() {
    // Clearing the combo loses the current choice, so its text is remembered and looked up again
    // after the refill.
    const QString previous = template_combo->currentText();
    const reports::TemplatesLoad loaded = reports::load_templates();
    template_combo->clear();
    for (const auto& [name, chosen] : loaded.templates) template_combo->addItem(name);  // a map: sorted
    // Gives -1 when the remembered template no longer exists; the combo then keeps the choice it
    // made by itself while being filled.
    const int index = template_combo->findText(previous);
    if (index >= 0) template_combo->setCurrentIndex(index);
    return loaded.warning;
}

// Saves the ticked rows with their edited labels, together with the current row mode. Rows hidden
// by the search count too if they are ticked.
void CustomReportTab::save_custom_template() {
    const reports::CustomFields selected = selected_custom_fields();
    if (selected.empty()) {
        warn(TEMPLATE_TITLE, QStringLiteral("Seleccione campos primero."));
        return;
    }
    const auto name = shell_.prompts().get_text(shell_.window_widget(), QStringLiteral("Guardar plantilla"),
                                                QStringLiteral("Nombre de la plantilla:"));
    // A dismissed prompt gives no value and a blank name is treated the same way: nothing is saved
    // and no message appears.
    if (!name || name->trimmed().isEmpty()) return;
    try {
        const QString warning = reports::save_template(*name, selected, current_repeat_element());
        report_templates_warning(warning, true);
        // Reloads the names so that the new template appears in the combo; the reload can bring a
        // warning of its own.
        report_templates_warning(refresh_custom_templates(), true);
    } catch (const std::exception& e) {
        warn(TEMPLATE_TITLE, error_text(e));
        return;
    }
    shell_.prompts().information(shell_.window_widget(), TEMPLATE_TITLE, QStringLiteral("Plantilla guardada."));
}

// Reads the templates file again instead of keeping its contents in memory, since the combo holds
// only the names.
void CustomReportTab::load_custom_template() {
    const QString name = template_combo->currentText();
    if (name.isEmpty()) return;
    reports::CustomTemplate chosen;
    try {
        const reports::TemplatesLoad loaded = reports::load_templates();
        if (!loaded.warning.isEmpty()) {
            // The file was set aside: there is nothing to load, and the table stays as the user left it.
            report_templates_warning(loaded.warning, true);
            report_templates_warning(refresh_custom_templates(), true);
            return;
        }
        const auto it = loaded.templates.find(name);
        if (it != loaded.templates.end()) chosen = it->second;
    } catch (const std::exception& e) {
        warn(TEMPLATE_TITLE, error_text(e));
        return;
    }
    // With no rows there is nothing to tick, so detection runs first and the template is applied
    // from its callback once the table is filled. If detection fails, the callback does not run
    // and the template is not applied.
    if (fields_table->rowCount() == 0) {
        QPointer<CustomReportTab> self(this);
        detect_custom_fields([self, chosen] {
            if (self) self->apply_template(chosen);
        });
        return;
    }
    apply_template(chosen);
}

// Makes the table match the template: rows whose key is in it are ticked and take its label, and
// the others are unticked but keep the label they had. Template fields with no row in the table
// are skipped, so a template may name fields the current files lack.
void CustomReportTab::apply_template(const reports::CustomTemplate& chosen) {
    std::map<QString, QString> names;
    // If a key appears twice in the template, emplace keeps the first label.
    for (const reports::CustomField& field : chosen.fields) names.emplace(field.key, field.label);
    for (int row = 0; row < fields_table->rowCount(); ++row) {
        const QString key = fields_table->item(row, 1)->data(KEY_ROLE).toString();
        const auto it = names.find(key);
        fields_table->item(row, 0)->setCheckState(it != names.end() ? Qt::Checked : Qt::Unchecked);
        if (it != names.end()) fields_table->item(row, 2)->setText(it->second);
    }
    // The stored repeat element is turned into its visible choice and searched by text; when it is
    // not found, the first mode is used.
    const int mode = mode_combo->findText(reports::row_mode_choice(chosen.repeat_element));
    mode_combo->setCurrentIndex(mode >= 0 ? mode : 0);
}

void CustomReportTab::delete_custom_template() {
    const QString name = template_combo->currentText();
    if (name.isEmpty()) return;
    // Any answer other than Yes leaves the template in place.
    const auto answer = shell_.prompts().question(shell_.window_widget(), QStringLiteral("Eliminar plantilla"),
                                                  QStringLiteral("¿Eliminar '%1'?").arg(name));
    if (answer != QMessageBox::Yes) return;
    try {
        QString warning;
        reports::delete_template(name, &warning);
        report_templates_warning(warning, true);
        report_templates_warning(refresh_custom_templates(), true);
    } catch (const std::exception& e) {
        warn(TEMPLATE_TITLE, error_text(e));
    }
}

// ---- fields ----

void CustomReportTab::detect_custom_fields(std::function<void()> then) {
    ReportFilters filters;
    try {
        filters = page_._report_filters();
    } catch (const std::exception& e) {
        warn(TITLE, error_text(e));
        return;
    }
    TaskOptions options;
    // The load button is included because loading a template into an empty table starts a
    // detection of its own.
    options.buttons = {detect_button, load_button};
    QPointer<CustomReportTab> self(this);
    options.on_done = [self, then = std::move(then)](const QVariant& result) {
        // The task can outlive the tab, so each callback checks its guarded pointer before
        // touching a widget.
        if (!self) return;
        const auto detected = result.value<reports::DetectedFields>();
        self->fill_fields(detected.fields);
        self->log(reports::detected_message(detected));
        self->log(reports::unreadable_log_lines(detected.unreadable));
        if (then) then();
    };
    options.on_error = [self](const QString& message) {
        if (self) self->warn(TITLE, message);
    };
    shell_.run_task(
        QStringLiteral("Detectando campos XML"),
        [filters](UnitOfWork& db) {
            // Stops looking for files on disk once the detection limit is met, however large the
            // selection is.
            const QStringList paths = first_paths(selection_rows(db, filters), reports::DETECT_LIMIT);
            return QVariant::fromValue(reports::detect_fields(paths, reports::DETECT_LIMIT));
        },
        std::move(options));
}

// Replaces all rows, so earlier ticks and edited labels are lost.
void CustomReportTab::fill_fields(const reports::CustomFields& fields) {
    {
        // Without the blocker, clearing the box would emit toggled and run toggle_custom_all over
        // the old rows.
        const QSignalBlocker quiet(select_all);  // new rows start unticked
        select_all->setChecked(false);
    }
    fields_table->setRowCount(0);
    fields_table->setRowCount(static_cast<int>(fields.size()));
    int row = 0;
    for (const reports::CustomField& field : fields) {
        auto* use = new QTableWidgetItem();
        // These flags allow ticking but not editing.
        use->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        use->setCheckState(Qt::Unchecked);
        fields_table->setItem(row, 0, use);
        auto* key = new QTableWidgetItem(field.key);
        key->setData(KEY_ROLE, field.key);
        key->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        fields_table->setItem(row, 1, key);
        // A new item is editable by default, which is what lets the user rename the column here.
        fields_table->setItem(row, 2, new QTableWidgetItem(field.label));
        ++row;
    }
    // The search box may still hold text from before, so the new rows are filtered right away.
    filter_custom_fields();
}

// Hides the rows whose key and label do not contain the search text, ignoring case: for key
// "Total" and label "Importe", typing "IMP" matches "total importe". An empty search shows every
// row. Hiding does not change ticks, so a hidden ticked row still goes into the report.
void CustomReportTab::filter_custom_fields() {
    const QString needle = search_edit->text().trimmed().toLower();
    for (int row = 0; row < fields_table->rowCount(); ++row) {
        const QString haystack = (fields_table->item(row, 1)->data(KEY_ROLE).toString() + QLatin1Char(' ') +
                                  fields_table->item(row, 2)->text())
                                     .toLower();
        fields_table->setRowHidden(row, !needle.isEmpty() && !haystack.contains(needle));
    }
}

void CustomReportTab::toggle_custom_all(bool checked) {
    for (int row = 0; row < fields_table->rowCount(); ++row) {
        // Acts on visible rows only, so searching first and then ticking the box selects just the
        // matches: with 5 of 200 rows showing, the other 195 keep their state.
        if (fields_table->isRowHidden(row)) continue;
        fields_table->item(row, 0)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
}

// Collects the ticked rows in table order, hidden ones included. Templates, the preview and the
// generation all take their fields from here.
reports::CustomFields CustomReportTab::selected_custom_fields() const {
    reports::CustomFields out;
    for (int row = 0; row < fields_table->rowCount(); ++row) {
        if (fields_table->item(row, 0)->checkState() != Qt::Checked) continue;
        const QString key = fields_table->item(row, 1)->data(KEY_ROLE).toString();
        const QString name = fields_table->item(row, 2)->text().trimmed();
        // A label the user has blanked out falls back to a name made from the key, so a column is
        // not left without a heading.
        out.push_back({key, name.isEmpty() ? reports::friendly_name(key) : name});
    }
    return out;
}

QString CustomReportTab::current_repeat_element() const { return mode_combo->currentData().toString(); }

// ---- preview ----

void CustomReportTab::preview_custom_report() {
    ReportFilters filters;
    const reports::CustomFields selected = selected_custom_fields();
    try {
        filters = page_._report_filters();
        // Thrown so that an empty selection and a filter error share one warning path; the filters
        // are read first, so their error is the one shown when both apply.
        if (selected.empty()) throw ValidationError(QStringLiteral("Seleccione al menos un campo."));
    } catch (const std::exception& e) {
        warn(PREVIEW_TITLE, error_text(e));
        return;
    }
    const QString repeat = current_repeat_element();
    TaskOptions options;
    options.buttons = {preview_button};
    QPointer<CustomReportTab> self(this);
    options.on_done = [self](const QVariant& result) {
        if (!self) return;
        const auto built = result.value<reports::CustomReportData>();
        self->fill_preview(built.table);
        self->log(reports::unreadable_log_lines(built.unreadable));
    };
    options.on_error = [self](const QString& message) {
        if (self) self->warn(PREVIEW_TITLE, message);
    };
    // The lambda captures copies of the filters, fields and mode, so changes made in the tab while
    // it runs do not affect this preview.
    shell_.run_task(
        QStringLiteral("Vista previa"),
        [filters, selected, repeat](UnitOfWork& db) {
            return QVariant::fromValue(
                preview_data(selection_rows(db, filters), selected, repeat, reports::PREVIEW_LIMIT));
        },
        std::move(options));
}

void CustomReportTab::fill_preview(const reports::ReportTable& table) {
    // Clears the headers as well as the cells, and the column count is set before the labels
    // because labels go only to columns that exist.
    preview_table->clear();
    preview_table->setColumnCount(static_cast<int>(table.headers.size()));
    preview_table->setHorizontalHeaderLabels(table.headers);
    preview_table->setRowCount(static_cast<int>(table.data.size()));
    for (int row = 0; row < static_cast<int>(table.data.size()); ++row) {
        const reports::ReportRow& cells = table.data[static_cast<std::size_t>(row)];
        for (int column = 0; column < static_cast<int>(cells.size()); ++column)
            preview_table->setItem(row, column,
                                   new QTableWidgetItem(reports::cell_text(cells[static_cast<std::size_t>(column)])));
    }
}

// ---- generation ----

void CustomReportTab::generate_custom_report(const QString& fmt) {
    // A non-null pointer means a generation is running or its file is being saved; end_generation
    // is what clears it.
    if (generation_) return;  // one at a time; the buttons are disabled meanwhile
    ReportFilters filters;
    QString stamp;
    const reports::CustomFields selected = selected_custom_fields();
    try {
        filters = page_._report_filters();
        if (selected.empty()) throw ValidationError(QStringLiteral("Seleccione al menos un campo."));
        // mkpath also succeeds when the folder already exists. Checking here reports a folder that
        // cannot be created before any XML is read.
        if (!QDir().mkpath(config::export_dir())) {
            throw FileError(QStringLiteral("No se pudo crear la carpeta ") +
                            QDir::toNativeSeparators(config::export_dir()));
        }
        // Taken at the click, so the stamp marks when the report was asked for and not when it
        // finished.
        stamp = reports::file_stamp(Clock::now_local());
    } catch (const std::exception& e) {
        warn(TITLE, error_text(e));
        return;
    }
    const QString repeat = current_repeat_element();
    // Owned jointly by the tab and the task, so either may let go first.
    auto state = std::make_shared<CustomGenerationState>();
    generation_ = state;
    progress_bar->setRange(0, 0);  // busy until the selection is known
    progress_bar->setValue(0);
    progress_bar->setFormat(PROGRESS_FORMAT);
    progress_bar->show();
    cancel_button->setEnabled(true);
    cancel_button->show();
    progress_timer_->start();

    TaskOptions options;
    options.buttons = {preview_button, excel_button, csv_button, detect_button};
    QPointer<CustomReportTab> self(this);
    options.on_done = [self](const QVariant& result) {
        if (self) self->finish_generation(result);
    };
    options.on_error = [self](const QString& message) {
        if (!self) return;
        // Returns the tab to idle before the warning, so the bar is gone and the pointer cleared
        // when the box opens.
        self->end_generation();
        self->warn(TITLE, message);
    };
    shell_.run_task(
        QStringLiteral("Generando reporte personalizado"),
        [filters, selected, repeat, fmt, stamp, state](UnitOfWork& db) {
            // Looks up every path at once, unlike the preview, because the bar needs the total
            // before reading starts.
            const QStringList paths = selection_paths(db, filters);
            state->total = static_cast<int>(paths.size());
            reports::BuildControl control;
            // A plain pointer into the shared state; it stays valid during the build because this
            // lambda holds a reference to that state.
            control.cancel = &state->cancel;
            // The second argument is ignored, since the total was already stored above.
            control.progress = [state](int done, int) {
                state->done = done;
                // The window is closing: stop like a cancel.
                if (QThread::currentThread()->isInterruptionRequested()) state->cancel = true;
            };
            // No row limit here: the report takes every row the files give.
            const reports::CustomReportData built =
                reports::build_custom_report(paths, selected, repeat, std::nullopt, control);
            CustomGenerationOutcome outcome;
            outcome.files = static_cast<int>(paths.size());
            outcome.unreadable_lines = reports::unreadable_log_lines(built.unreadable);
            // The flag is read again because a cancel may arrive after the builder last looked at
            // it; the output file is then not built at all.
            outcome.cancelled = built.cancelled || state->cancel.load();
            if (!outcome.cancelled) outcome.file = reports::custom_report_output(built.table, fmt, stamp);
            return QVariant::fromValue(outcome);
        },
        std::move(options));
}

// Runs on each timer tick. The first tick that sees a total turns the busy bar into a counted one;
// an empty selection leaves it busy until the task ends.
void CustomReportTab::show_progress() {
    if (!generation_) return;
    const int total = generation_->total.load();
    if (total <= 0) return;
    progress_bar->setRange(0, total);
    progress_bar->setValue(generation_->done.load());
}

// Only asks for the stop: the bar stays visible until the task's outcome arrives. The timer goes
// on updating the value but not the format, so the cancelling text remains, and the next
// generation restores both the format and the button.
void CustomReportTab::cancel_custom_generation() {
    if (!generation_) return;
    generation_->cancel = true;
    cancel_button->setEnabled(false);
    progress_bar->setFormat(QString::fromUtf8("Cancelando…"));
}

void CustomReportTab::finish_generation(const QVariant& result) {
    const auto outcome = result.value<CustomGenerationOutcome>();
    // A cancel pressed after the last file was read still wins: nothing is offered for saving.
    const bool cancelled = outcome.cancelled || (generation_ && generation_->cancel.load());
    // Logged before the cancel check, so files that could not be read are listed even for a
    // cancelled run.
    log(outcome.unreadable_lines);
    if (cancelled) {
        end_generation();
        log(QStringLiteral("Generación del reporte personalizado cancelada; no se guardó ningún archivo."));
        return;
    }
    // Stopped first so that a later tick cannot overwrite the values set below.
    progress_timer_->stop();
    // A range of 0 to 0 would show the busy animation, so with no files the bar becomes 0 to 1 and
    // is drawn full.
    progress_bar->setRange(0, std::max(outcome.files, 1));
    progress_bar->setValue(std::max(outcome.files, 1));
    progress_bar->setFormat(QString::fromUtf8("XML leídos: %v de %m; guardando…"));
    cancel_button->setEnabled(false);
    try {
        // The pointer stays set during the save, so the check at the top of generate_custom_report
        // refuses a second generation until this one has ended.
        const auto path = write_generated_file(shell_, outcome.file.content, outcome.file.suggested_name,
                                               outcome.file.file_filter, outcome.file.title);
        // Called on both the normal and the error path, before any message; missing it on one
        // would leave the tab refusing new generations.
        end_generation();
        // Without a returned path no message about a generated file is logged.
        if (path) log(reports::custom_generated_message(*path));
    } catch (const std::exception& e) {
        end_generation();
        warn(TITLE, error_text(e));
    }
}

// The one way back to idle, used after success, cancel and error. Resetting drops only the tab's
// reference to the shared state, and with the pointer empty show_progress and the cancel handler
// do nothing.
void CustomReportTab::end_generation() {
    generation_.reset();
    progress_timer_->stop();
    progress_bar->hide();
    cancel_button->hide();
}

}  // namespace quillan
