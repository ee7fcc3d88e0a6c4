// The custom request of the "Descargar del SAT" page and the offer of packages already downloaded.
#include "gui/pages/sat_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QPushButton>
#include <QTimer>
#include <QVariantMap>

#include "core/clock.h"
#include "core/config.h"
#include "core/display.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "gui/pages/sat_page_shared.h"
#include "gui/prompts.h"
#include "gui/sat_cycle.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "sat/planner.h"
#include "sat/request_text.h"
#include "sat/sync.h"
#include "sat/verification.h"
#include "security/accounts.h"

namespace quillan {

using sat::DownloadRequest;
using sat_page::is_failure;
using sat_page::status_payload;
using sat_page::TITLE_DOWNLOAD;
using sat_page::verifiable_id;

// Works from the cheapest check to the dearest: the dates, then earlier requests in the window's
// database, then the e.firma, and only then the background task that talks to the SAT. Each early
// return leaves before anything is sent. The form is read once at the top, so the question, the
// search and the request all concern the same values.
void SatPage::create_sat() {
    const QString direction = type_combo->currentText();
    const QDate from = from_edit->date();
    const QDate to = to_edit->date();
    const std::int64_t rfc_id = shell_.working_rfc_id();
    // Equal dates pass, as they describe a request for a single day: 5 March to 5 March is
    // accepted, 5 March to 4 March is not.
    if (to < from) {
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("SAT"),
                                 QStringLiteral("La fecha final no puede ser anterior a la inicial."));
        return;
    }
    try {
        // A start date that is not accepted arrives as a ValidationError, whose text is shown as
        // it is. Other exceptions are not caught here and leave this method.
        sat::check_first_day(from);
    } catch (const ValidationError& e) {
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("SAT"), e.message());
        return;
    }
    const std::vector<DownloadRequest> matches =
        sat::matching_requests(shell_.window_db(), rfc_id, direction, from, to);
    if (!matches.empty()) {
        std::optional<DownloadRequest> existing;
        for (const DownloadRequest& match : matches) {
            // Matches without a SAT id, or with a local marker in its place, cannot be verified
            // and are passed over. With two matches of which only the second has a SAT id, the box
            // still counts two but offers the second for review. If none qualifies, the review
            // button is left out.
            if (verifiable_id(match.sat_request_id)) {
                existing = match;
                break;  // newest first
            }
        }
        ChoiceBox box;
        box.title = QStringLiteral("Evitar solicitud SAT duplicada");
        box.icon = QMessageBox::Warning;
        box.text = QStringLiteral("Ya hay %1 solicitud(es) para el mismo tipo y periodo.\n").arg(matches.size());
        if (existing)
            box.text += QStringLiteral("Estado de la más reciente: ") + status_style(existing->status).label +
                        QLatin1Char('\n');
        box.text += QStringLiteral("Crear otra puede agotar el límite de solicitudes del SAT.");
        // The two indexes must follow the order in which the buttons are added. With a request to
        // review they are review 0, create 1 and cancel 2; without one, create 0 and cancel 1, and
        // review is -1 for "no such button". The test for review >= 0 below keeps that -1 from
        // matching a choice.
        const int review = existing ? 0 : -1;
        if (existing) box.buttons.emplace_back(QStringLiteral("Revisar la existente"), QMessageBox::AcceptRole);
        box.buttons.emplace_back(QStringLiteral("Crear una nueva de todos modos"), QMessageBox::DestructiveRole);
        box.buttons.emplace_back(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
        const int create = existing ? 1 : 0;
        // Cancel is added last in both cases, so pressing Enter never creates a duplicate request.
        box.default_button = static_cast<int>(box.buttons.size()) - 1;
        const Choice choice = shell_.prompts().choose(shell_.window_widget(), box);
        if (review >= 0 && choice.button == review) {
            _verify_request_async(existing->id);
            return;
        }
        // Only the explicit button goes on; cancelling and any other outcome end here.
        if (choice.button != create) return;
    }
    if (!shell_.efirma_ready(true)) return;

    // The id is read here and copied into the task, whose body works with copied values and the
    // UnitOfWork it receives, without touching the page or the shell.
    const std::int64_t user_id = shell_.current_user().id;
    TaskOptions options;
    options.buttons = {create_button};
    // Reads the map that the task body below returns. A missing key gives an empty string or list,
    // and an empty outcome stands for a request that was newly sent.
    options.on_done = [this, rfc_id, direction](const QVariant& result) {
        const QVariantMap map = result.toMap();
        const QString status = map.value(QStringLiteral("status")).toString();
        const QString message = map.value(QStringLiteral("message")).toString();
        const QString outcome = map.value(QStringLiteral("outcome")).toString();
        const QStringList packages = map.value(QStringLiteral("packages")).toStringList();
        // A refusal also carries STATUS_ERROR, so it has to be looked at before the failure test,
        // which could otherwise answer with a plain warning and skip the offer. A refusal without
        // packages falls through to that test.
        if (outcome == QLatin1String("refused") && !packages.isEmpty()) {
            offer_kept_packages(rfc_id, direction, message, packages);
            return;
        }
        if (is_failure(status)) {
            shell_.prompts().warning(shell_.window_widget(), TITLE_DOWNLOAD, sat::explain_sat_error(message, status));
            return;
        }
        shell_.toast(outcome == QLatin1String("reused")
                         ? message
                         : QStringLiteral("Solicitud enviada al SAT. Se descargará automáticamente cuando esté lista."),
                     QString(), {}, 8000, QStringLiteral("ok"));
        // The cycle is the timer's context object, so the call is dropped if the cycle is
        // destroyed within the four seconds.
        QTimer::singleShot(4000, &shell_.sat_cycle(), &SatCycle::auto_cycle);
    };
    options.sat_errors = true;
    shell_.run_task(
        QStringLiteral("Enviando solicitud al SAT"),
        [rfc_id, direction, from, to, user_id](UnitOfWork& db) -> QVariant {
            // Through the planner: an identical request still open is followed instead, and criteria already
            // spent at the SAT are not sent again.
            sat::PlannedRequest plan = sat::send_planned(db, rfc_id, direction, from, to, user_id);
            // Starts from the row's own status and message. A refusal replaces both, a reused
            // request keeps its real status and replaces only the message, and a new one is left
            // as it is, without an outcome. A reused request whose status is a failure is thus
            // still reported as one.
            QVariantMap payload = status_payload(plan.row);
            if (plan.outcome == sat::PlanOutcome::Refused) {
                payload[QStringLiteral("status")] = sat::STATUS_ERROR;
                payload[QStringLiteral("outcome")] = QStringLiteral("refused");
                payload[QStringLiteral("packages")] = plan.packages;
                payload[QStringLiteral("message")] = plan.message;
            } else if (plan.outcome == sat::PlanOutcome::Reused) {
                payload[QStringLiteral("outcome")] = QStringLiteral("reused");
                payload[QStringLiteral("message")] = plan.message;
            }
            return payload;
        },
        options);
}

// Runs when create_sat's task ends in a refusal that names packages. Only the first button starts
// the import, as a second background task; closing the box leaves everything as it was.
void SatPage::offer_kept_packages(std::int64_t rfc_id, const QString& direction, const QString& message,
                                  const QStringList& packages) {
    ChoiceBox box;
    box.title = TITLE_DOWNLOAD;
    box.icon = QMessageBox::Warning;
    box.text = message;
    box.buttons = {{QStringLiteral("Importar de nuevo esos paquetes"), QMessageBox::AcceptRole},
                   {QStringLiteral("Cerrar"), QMessageBox::RejectRole}};
    box.default_button = 0;
    if (shell_.prompts().choose(shell_.window_widget(), box).button != 0) return;
    TaskOptions options;
    options.on_done = [this](const QVariant& result) {
        const QVariantMap map = result.toMap();
        shell_.prompts().information(shell_.window_widget(), TITLE_DOWNLOAD,
                                     QStringLiteral("Paquetes importados de nuevo: %1 | Nuevos: %2 | Ya existían: %3")
                                         .arg(map.value(QStringLiteral("packages")).toInt())
                                         .arg(map.value(QStringLiteral("imported")).toInt())
                                         .arg(map.value(QStringLiteral("duplicates")).toInt()));
        // The message box blocks until it is closed, so the refresh follows once the user has seen
        // the totals.
        shell_.refresh_all();
    };
    shell_.run_task(
        QStringLiteral("Importando paquetes ya descargados"),
        [rfc_id, direction, packages](UnitOfWork& db) -> QVariant {
            // The totals are summed over the packages the import reports, and their count comes
            // from that list and not from the one offered. Two packages with 3 new and 1
            // duplicate, and 0 new and 4 duplicates, give 2, 3 and 5.
            int imported = 0;
            int duplicates = 0;
            const std::vector<sat::PackageStats> done = sat::import_offered_packages(db, rfc_id, direction, packages);
            for (const sat::PackageStats& p : done) {
                imported += p.imported;
                duplicates += p.duplicates;
            }
            return QVariantMap{{QStringLiteral("packages"), static_cast<int>(done.size())},
                               {QStringLiteral("imported"), imported},
                               {QStringLiteral("duplicates"), duplicates}};
        },
        options);
}

}  // namespace quillan
