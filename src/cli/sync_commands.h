#pragma once
// `quillan sat cycle` and `quillan sat sync`: the automatic cycle's verification and the daily
// synchronisation for one RFC, for a computer where the window is not open (a scheduled task).
#include <QStringList>

namespace quillan::cli {

// --rfc RFC: verifies that RFC's pending requests (at most 10, newest first); prints reviewed, ok, errors.
int sat_cycle(const QStringList& args);
// --rfc RFC: today's synchronisation when it is switched on and has not run today; prints what it sent
// or reused.
int sat_sync(const QStringList& args);

}  // namespace quillan::cli
