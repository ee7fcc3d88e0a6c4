/*
 * Wraps sat::explain_sat_error in a callable, so the task runner itself needs no SAT header.
 */
#include "gui/sat_explain.h"

#include "gui/task_runner.h"
#include "sat/requests.h"

namespace quillan {

void install_sat_error_explainer() {
    set_sat_error_explainer(
        [](const QString& message, const QString& status) { return sat::explain_sat_error(message, status); });
}

}  // namespace quillan
