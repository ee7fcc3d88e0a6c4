#pragma once
// The one save step of every file the program generates: ask where, write the bytes, offer to open.
// GUI thread only.
#include <QByteArray>
#include <QString>
#include <optional>

namespace quillan {

class Shell;

// The save dialog "Guardar archivo", proposing the name inside the exports folder. Nothing when cancelled.
[[nodiscard]] std::optional<QString> choose_save_path(Shell& shell, const QString& suggested_name,
                                                      const QString& file_filter);

// The "{title}: {file} guardado." toast with its "Abrir" action.
void ask_open_generated(Shell& shell, const QString& path, const QString& title);

// Asks where to save, writes `content` there (creating the folder, replacing a file of that name) and
// offers to open it. Returns the path, or nothing when the user cancelled (then nothing is written).
// Write errors (FileError) reach the caller.
std::optional<QString> write_generated_file(Shell& shell, const QByteArray& content, const QString& suggested_name,
                                            const QString& file_filter, const QString& title);

}  // namespace quillan
