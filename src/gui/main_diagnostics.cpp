// The window's support actions: each one the help page's buttons also reach through the Shell.
#include "gui/diagnostics_actions.h"
#include "gui/main_window.h"

namespace quillan {

void Main::export_tester_diagnostics() { quillan::export_tester_diagnostics(*this); }

void Main::error_report_dialog() { quillan::error_report_dialog(*this); }

void Main::open_legal_center(const QString& slug) { quillan::open_legal_center(this, slug); }

}  // namespace quillan
