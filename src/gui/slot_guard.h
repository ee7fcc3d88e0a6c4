#pragma once
// Slots (timers, actions, buttons) run their bodies through guard_slot: an error a body raises is logged at
// ERROR and told to the user instead of unwinding into the event loop and ending the program.
#include <QString>
#include <functional>

namespace quillan {

class Shell;

// interactive: a box titled `what` (the user asked for it); otherwise a notice (automatic work).
void guard_slot(Shell& shell, const QString& what, bool interactive, const std::function<void()>& body);

}  // namespace quillan
