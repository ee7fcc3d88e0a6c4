// `quillan update check [--install]`: asks the update service for a newer build of this channel and, with
// --install, downloads and checks its installer and starts it where it can run. A failed query, a refused
// signature or a failed download end with the error text and exit code 1.
#include "cli/commands.h"
#include "core/build_info.h"
#include "security/bootstrap.h"
#include "support/update_catalogue.h"
#include "support/update_install.h"

namespace quillan::cli {

namespace {

const QString USAGE = QStringLiteral("uso: quillan update check [--install]");

std::string utf8(const QString& s) { return s.toStdString(); }

int update_check(QStringList args) {
    const bool install = args.removeAll(QStringLiteral("--install")) > 0;
    if (!Options(args, {}).positional().isEmpty()) throw UsageError(USAGE);
    load_configuration();
    const support::UpdateAnswer answer = support::query_update(20);
    const support::UpdateOffer offer = support::read_offer(answer.payload);
    const bool newer = support::offer_is_newer(offer);
    ordered_json out = {{"current_version", utf8(build_info::APP_VERSION)},
                        {"channel", utf8(build_info::UPDATE_CHANNEL)},
                        {"latest_version", utf8(offer.latest_version)},
                        {"update_available", offer.update_available},
                        {"newer", newer},
                        {"mandatory", offer.mandatory},
                        {"release_notes", utf8(offer.release_notes)},
                        {"verified", answer.verified}};
    if (!install || !newer) {
        print_json(out);
        return EXIT_OK;
    }
    const QString installer = support::download_update(offer);
    out["installer"] = utf8(installer);
    bool started = false;
    if (support::can_run_installer()) {
        support::launch_installer(installer);
        started = true;
    } else {
        out["message"] = "El instalador publicado es para Windows y no se puede ejecutar en este sistema.";
    }
    out["started"] = started;
    print_json(out);
    return exit_code(started);
}

int cmd_update(const QStringList& args) {
    if (args.isEmpty() || args.front() != QStringLiteral("check")) throw UsageError(USAGE);
    return update_check(args.mid(1));
}

const Registrar reg(QStringLiteral("update"), cmd_update, QStringLiteral("update check [--install]"));

}  // namespace

}  // namespace quillan::cli
