#pragma once
// Connects the task runner's error box to the SAT's own failure explanations.

namespace quillan {

// Installs sat::explain_sat_error as the task runner's SAT error explainer; the window calls it when it is
// built, before any task runs. Calling it again changes nothing.
void install_sat_error_explainer();

}  // namespace quillan
