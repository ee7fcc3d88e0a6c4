#pragma once
// Applying the restore that the previous run scheduled, as the very first step of a start: before the
// configuration, the settings, the application key or the database are touched.
//
// The current data is never deleted: every top-level item of the data folder is moved aside into
// "backups/antes_de_restaurar_{stamp}" and the backup's items are moved in. Each move is written to a
// journal in the base folder (forced to disk) before it is made, so a start after a crash or a power loss
// half-way finds the journal and settles the restore before anything else runs: finished when every move
// had been made, otherwise undone. The marker is removed only once the restore is settled.
//
// The caller holds the single-instance lock for the whole step (and keeps it for the rest of the start):
// two starts can never work on one marker.
#include <QString>
#include <functional>
#include <optional>

namespace quillan::backup {

struct RestoreOutcome {
    bool ok = false;
    QString message;
};

// Progress for the window shown meanwhile: a text, and done/total when the step can count (total 0
// otherwise). Called on the thread that runs apply_pending.
using RestoreProgress = std::function<void(const QString& text, qint64 done, qint64 total)>;

// Whether a start has restore work to do: a scheduled restore or one interrupted half-way.
[[nodiscard]] bool restore_waiting();

// The start-up step. Nothing when no restore was pending and no earlier outcome waits in
// "restore_result.json"; otherwise the outcome to show the user.
[[nodiscard]] std::optional<RestoreOutcome> apply_pending(const RestoreProgress& progress = {});

// What the tests use to interrupt a restore at each of its steps.
namespace restore_testing {
// Called at every durable step of a restore, numbered from 1 in the order they happen: "inicio" once the
// journal exists, "antes_de_mover" and "movido" around each move, "confirmado" once every move is made,
// "marca" once the marker is gone, and "deshacer" before each step of an undo. An exception thrown by the
// hook fails the restore at that point (from "deshacer": that undo step fails).
using StepHook = std::function<void(const QString& step, int number)>;
void set_step_hook(StepHook hook);
// How long to wait for the database to be released by a closing instance (45 s unless set).
void set_wait_seconds(int seconds);
}  // namespace restore_testing

}  // namespace quillan::backup
