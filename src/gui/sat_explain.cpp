#include "gui/sat_explain.h"

#include "gui/task_runner.h"
#include "sat/requests.h"

namespace quillan {

void install_sat_error_explainer() {
    set_sat_error_explainer([](const QString& message, const QString& status) {
        return sat::explain_sat_error(message, status);
    });
}

namespace {
// Wherever this file is linked in, the explanation is there from the start.
const bool installed = (install_sat_error_explainer(), true);
}  // namespace

}  // namespace quillan
