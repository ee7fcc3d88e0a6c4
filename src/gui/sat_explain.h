#pragma once
// Connects the task runner's error box to the SAT's own failure explanations.

namespace quillan {

// Installs sat::explain_sat_error as the task runner's SAT error explainer. Idempotent; call once before the
// first task runs (the window does it when it is built).
void install_sat_error_explainer();

}  // namespace quillan
