#pragma once
// The support actions of the window: the diagnostic package, the error report dialog and the legal centre.
// The help page calls them with its Shell; Main exposes them as its own actions (main_diagnostics.cpp).
//
// Threads: GUI thread. The package and the report are made as background tasks; their outcome boxes
// open when the task has ended.
#include <QString>

#include "support/legal.h"

class QAbstractButton;
class QWidget;

namespace quillan {

class Shell;

// Makes a diagnostic package and tells where it is ("Diagnóstico generado", with "Abrir carpeta").
// `button` stays disabled while the package is made.
void export_tester_diagnostics(Shell& shell, QAbstractButton* button = nullptr);

// Opens the modal error report dialog.
void error_report_dialog(Shell& shell);

// Opens the legal centre modally on a document (the first one when the slug is not in the list).
void open_legal_center(QWidget* parent, const QString& slug = support::DEFAULT_LEGAL_SLUG);

// The outcome box of a package or a report: the text, "Archivo:\n{path}\n\n{send_line}" as detail, and
// "Abrir carpeta", which opens the file's folder.
void show_generated_file(Shell& shell, QWidget* parent, const QString& title, const QString& text, const QString& path,
                         const QString& send_line);

}  // namespace quillan
