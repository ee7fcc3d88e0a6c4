#pragma once
// "Tovik · Contratos, términos y privacidad": the legal documents shipped with the program, shown as
// HTML that follows no links, with a button to the published web version (support/legal.h).
#include <QDialog>

#include "support/legal.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTextBrowser;

namespace quillan {

class LegalCenterDialog : public QDialog {
    Q_OBJECT
public:
    // An initial slug that is not in the list selects the first document.
    explicit LegalCenterDialog(QWidget* parent = nullptr, const QString& initial_slug = support::DEFAULT_LEGAL_SLUG);

    // The slug of the document chosen in the combo.
    [[nodiscard]] QString current_slug() const;
    // Shows the document: its HTML from the start, or the text that says why it cannot be shown.
    void load_document(const QString& slug);
    // "Abrir versión web".
    void open_web_version();

    QComboBox* document_combo = nullptr;
    QTextBrowser* viewer = nullptr;
    QPushButton* web_button = nullptr;
    QPushButton* close_button = nullptr;
};

}  // namespace quillan
