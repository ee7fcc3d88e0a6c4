#pragma once
// The start-up steps shared by the desktop program and the command line.
#include <QByteArray>

namespace quillan {

// Creates the folder tree and loads (or creates) the application key, then holds it for the process.
// Raises ValidationError with the refusal text when the key cannot be loaded.
void load_configuration();

// Creates missing tables and indexes, then migrates legacy plain key files in a fresh connection.
void initialize_database();

}  // namespace quillan
