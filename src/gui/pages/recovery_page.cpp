/*
 * Brings into the local records downloads that were requested from the SAT elsewhere, by request
 * ID, by package ID or from a ZIP file. Each button's handler checks its input and reads the
 * working RFC and user on the GUI thread, then gives the shell a task that works with the unit of
 * work it receives. The task returns its outcome as a QVariant map, which the handler's on_done
 * turns into a toast. The page keeps no results of its own.
 */
#include "gui/pages/recovery_page.h"

#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantMap>

#include "core/display.h"
#include "core/errors.h"
#include "gui/page_registry.h"
#include "gui/pages/sat_page.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "sat/adopt.h"
#include "sat/package_import.h"
#include "sat/verification.h"

namespace quillan {

namespace {

QLabel* hint(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #64748b;"));
    return label;
}

// Tasks return a QVariant, so the counters travel as a map. The keys must stay the same as those
// stats_text reads, since a missing key would silently show as 0.
QVariant stats_payload(const sat::PackageStats& stats) {
    return QVariantMap{{QStringLiteral("imported"), stats.imported},
                       {QStringLiteral("duplicates"), stats.duplicates},
                       {QStringLiteral("bad"), stats.bad}};
}

// With the lead "ZIP importado." and 12 imported, 3 duplicates and 1 bad, the text is "ZIP
// importado. XML nuevos: 12 · Duplicados: 3 · No procesados: 1". The lead is inserted first, so it
// must not contain place markers such as %2, which the later arg calls would replace.
QString stats_text(const QString& lead, const QVariant& payload) {
    const QVariantMap map = payload.toMap();
    return QStringLiteral("%1 XML nuevos: %2 · Duplicados: %3 · No procesados: %4")
        .arg(lead)
        .arg(map.value(QStringLiteral("imported")).toInt())
        .arg(map.value(QStringLiteral("duplicates")).toInt())
        .arg(map.value(QStringLiteral("bad")).toInt());
}

}  // namespace

RecoveryPage::RecoveryPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 12);
    layout->setSpacing(12);

    // 1.
    layout->addWidget(
        section_title(QStringLiteral("Recuperar descargas"),
                      QStringLiteral("¿Hizo una solicitud al SAT desde otro equipo o programa? Recupérela "
                                     "aquí sin crear una nueva (evita el límite de solicitudes del SAT).")));

    // 2.
    auto* group = new QGroupBox(QStringLiteral("Recuperar descarga hecha en otro equipo / programa"), this);
    // Five columns: labels in 0, inputs across 1 to 3, buttons in 4. Only the middle three
    // stretch, so extra width goes to the inputs and the buttons stay aligned.
    auto* grid = new QGridLayout(group);
    grid->addWidget(new QLabel(QStringLiteral("Tipo original"), group), 0, 0);
    type_combo = new QComboBox(group);
    // The chosen text is handed to adopt_external_request as the direction, so the items are the
    // sat constants themselves and not separate captions.
    type_combo->addItems({sat::DIRECTION_RECIBIDOS, sat::DIRECTION_EMITIDOS, sat::DIRECTION_RECUPERADA});
    grid->addWidget(type_combo, 0, 1);

    grid->addWidget(new QLabel(QStringLiteral("ID solicitud SAT"), group), 1, 0);
    request_edit = new QLineEdit(group);
    request_edit->setPlaceholderText(QStringLiteral("UUID / ID de solicitud SAT"));
    grid->addWidget(request_edit, 1, 1, 1, 3);
    recover_button = primary(new QPushButton(QStringLiteral("↻ Recuperar por ID de solicitud"), group));
    connect(recover_button, &QPushButton::clicked, this, &RecoveryPage::recover_sat_request);
    grid->addWidget(recover_button, 1, 4);

    grid->addWidget(new QLabel(QStringLiteral("ID paquete SAT"), group), 2, 0);
    package_edit = new QLineEdit(group);
    package_edit->setPlaceholderText(QStringLiteral("ID de paquete SAT (opcional)"));
    grid->addWidget(package_edit, 2, 1, 1, 3);
    package_button = new QPushButton(QStringLiteral("⇩ Descargar por ID de paquete"), group);
    connect(package_button, &QPushButton::clicked, this, &RecoveryPage::recover_sat_package);
    grid->addWidget(package_button, 2, 4);

    grid->addWidget(
        hint(QStringLiteral("No se crea una solicitud nueva. La solicitud recuperada aparecerá en Descargar "
                            "del SAT y se revisará automáticamente cada 3 minutos hasta descargar sus XML."),
             group),
        3, 0, 1, 4);
    zip_button = new QPushButton(QStringLiteral("📦 Importar ZIP de otro equipo"), group);
    connect(zip_button, &QPushButton::clicked, this, &RecoveryPage::import_external_sat_zip);
    grid->addWidget(zip_button, 3, 4);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);
    grid->setColumnStretch(3, 1);
    layout->addWidget(group);

    // 3.
    layout->addWidget(hint(QStringLiteral("Consejo: en cualquier tabla haga clic derecho sobre los encabezados para "
                                          "mostrar u ocultar columnas."),
                           this));
    // 4.
    layout->addStretch(1);
}

// Registers the request under the working RFC and tries one verification straight away, so the
// toast can already tell its state. The ID is trimmed because pasted text often carries spaces,
// and a blank one stops here before any task starts.
void RecoveryPage::recover_sat_request() {
    const QString id = request_edit->text().trimmed();
    if (id.isEmpty()) {
        shell_.prompts().warning(
            shell_.window_widget(), QStringLiteral("Recuperar SAT"),
            QStringLiteral("Capture el ID de solicitud SAT mostrado por el otro programa o equipo."));
        return;
    }
    // The RFC, the user and the direction are fixed now and captured by value; changing the
    // selection while the task runs does not affect it.
    const std::int64_t rfc_id = shell_.working_rfc_id();
    const std::int64_t user_id = shell_.current_user().id;
    const QString direction = type_combo->currentText();
    TaskOptions options;
    options.buttons = {recover_button};
    options.on_done = [this](const QVariant& result) {
        const QVariantMap map = result.toMap();
        // The field is cleared on completion and not at the start, so the ID stays visible while
        // the task is running.
        request_edit->clear();
        const QString outcome = map.value(QStringLiteral("created")).toBool() ? QStringLiteral("recuperada")
                                                                              : QStringLiteral("ya registrada");
        shell_.toast(
            QStringLiteral("Solicitud %1: %2. Puede seguir su avance en Descargar del SAT.")
                .arg(outcome, status_style(map.value(QStringLiteral("status")).toString()).label),
            QStringLiteral("Ver"), [this] { shell_.open_page(PageId::Sat); }, 10000, QStringLiteral("ok"));
    };
    // Set for the two tasks that contact the SAT; the ZIP import works from a local file and
    // leaves it at its default.
    options.sat_errors = true;
    shell_.run_task(
        QStringLiteral("Recuperando solicitud SAT"),
        [rfc_id, id, user_id, direction](UnitOfWork& db) -> QVariant {
            // Outside the try block on purpose: if the request cannot be registered there is
            // nothing to report, and the exception ends the task. Only the verification after it
            // may fail without failing the recovery.
            auto [row, created] = sat::adopt_external_request(db, rfc_id, id, user_id, direction);
            try {
                (void)sat::verify_request(db, row);
            } catch (const std::exception&) {
                // The row records a failed verification; a busy one is left to the verification running.
                try {
                    // Undoes what the failed verification left pending before the same unit of
                    // work is used again below. This relies on the adopted row surviving the
                    // rollback. An error in the rollback itself is swallowed so that the row can
                    // still be read.
                    db.rollback();
                } catch (...) {
                }
            }
            // Read again by ID, because the status may have changed during the verification,
            // whether it succeeded or failed; the toast shows the stored state.
            const sat::DownloadRequest now = sat::load_request(db, row.id);
            return QVariantMap{{QStringLiteral("created"), created},
                               {QStringLiteral("status"), now.status},
                               {QStringLiteral("message"), now.sat_message}};
        },
        options);
}

// Downloads a single package directly, without adopting a request first. Unlike the request field,
// the package ID stays in place after the download.
void RecoveryPage::recover_sat_package() {
    const QString id = package_edit->text().trimmed();
    if (id.isEmpty()) {
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("Recuperar paquete"),
                                 QStringLiteral("Capture el ID de paquete SAT."));
        return;
    }
    const std::int64_t rfc_id = shell_.working_rfc_id();
    const std::int64_t user_id = shell_.current_user().id;
    TaskOptions options;
    options.buttons = {package_button};
    options.on_done = [this](const QVariant& result) {
        shell_.toast(stats_text(QStringLiteral("Paquete descargado."), result), QString(), {}, 10000,
                     QStringLiteral("ok"));
    };
    options.sat_errors = true;
    shell_.run_task(
        QStringLiteral("Descargando paquete SAT"),
        [rfc_id, id, user_id](UnitOfWork& db) -> QVariant {
            // Only the counters are passed on to the toast; the rest of the download's result is
            // dropped here.
            return stats_payload(sat::download_package_by_id(db, rfc_id, id, user_id).stats);
        },
        options);
}

// The file is chosen before the task is created, since a dialog has to run on the GUI thread and
// the task needs just the path.
void RecoveryPage::import_external_sat_zip() {
    const QString path =
        shell_.prompts().open_file(shell_.window_widget(), QStringLiteral("Seleccionar ZIP descargado en otro equipo"),
                                   QDir::homePath(), QStringLiteral("ZIP SAT (*.zip);;Todos (*.*)"));
    // An empty path means the dialog was cancelled, so it ends quietly, with no warning.
    if (path.isEmpty()) return;
    const std::int64_t rfc_id = shell_.working_rfc_id();
    const std::int64_t user_id = shell_.current_user().id;
    TaskOptions options;
    options.buttons = {zip_button};
    options.on_done = [this](const QVariant& result) {
        shell_.toast(stats_text(QStringLiteral("ZIP importado."), result), QString(), {}, 10000, QStringLiteral("ok"));
    };
    shell_.run_task(
        QStringLiteral("Importando ZIP"),
        [rfc_id, path, user_id](UnitOfWork& db) -> QVariant {
            return stats_payload(sat::import_external_zip(db, rfc_id, path, user_id).stats);
        },
        options);
}

}  // namespace quillan

// The last entry, the refresh function, is empty: the page holds only input fields and has no
// stored data to reload.
QUILLAN_PAGE(recovery_page) {
    return {quillan::PageId::Recuperar,
            [](quillan::Shell& shell) -> QWidget* { return new quillan::RecoveryPage(shell); },
            {}};
}
