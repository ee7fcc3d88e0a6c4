/*
 * Shows the program's legal documents in a read-only viewer, one at a time. The combo holds a
 * title for the user and a slug as item data, and that slug is the key for both loading the local
 * text and opening the web address. Changing the selection reloads the viewer through
 * load_document(), which puts a message in the viewer if the text is absent or cannot be read.
 */
#include "gui/dialogs/legal_center_dialog.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "core/errors.h"
#include "gui/prompts.h"

namespace quillan {

LegalCenterDialog::LegalCenterDialog(QWidget* parent, const QString& initial_slug) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Tovik · Contratos, términos y privacidad"));
    setModal(true);
    resize(925, 690);
    setMinimumSize(580, 410);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(10);

    auto* heading = new QLabel(QStringLiteral("Documentación legal · CFDI Quillan PRO"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    layout->addWidget(heading);
    auto* subtitle = new QLabel(QStringLiteral("Versión local de consulta. Para compras, revisa también la versión "
                                               "vigente publicada por Tovik."),
                                this);
    subtitle->setWordWrap(true);
    subtitle->setStyleSheet(QStringLiteral("color: #64748b;"));
    layout->addWidget(subtitle);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Documento:"), this));
    document_combo = new QComboBox(this);
    // The slug travels as user data, so findData() and current_slug() keep working if a title is
    // reworded.
    for (const support::LegalDocument& d : support::legal_documents()) document_combo->addItem(d.title, d.slug);
    document_combo->setMinimumWidth(360);
    row->addWidget(document_combo);
    row->addStretch(1);
    layout->addLayout(row);

    viewer = new QTextBrowser(this);
    viewer->setReadOnly(true);
    // With link opening on, a click could replace the text while the combo still named the earlier
    // document.
    viewer->setOpenLinks(false);
    viewer->setOpenExternalLinks(false);
    viewer->setStyleSheet(
        QStringLiteral("QTextBrowser { background: white; border: 1px solid #dbe3ee; "
                       "border-radius: 8px; padding: 8px; }"));
    layout->addWidget(viewer, 1);

    auto* footer = new QHBoxLayout;
    web_button = new QPushButton(QStringLiteral("Abrir versión web"), this);
    web_button->setToolTip(
        QStringLiteral("Abre en el navegador la ruta legal web. Consulta la versión publicada en "
                       "el sitio web."));
    connect(web_button, &QPushButton::clicked, this, &LegalCenterDialog::open_web_version);
    footer->addWidget(web_button);
    footer->addStretch(1);
    close_button = new QPushButton(QStringLiteral("Cerrar"), this);
    connect(close_button, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(close_button);
    layout->addLayout(footer);

    const int initial = document_combo->findData(initial_slug);
    // findData() gives -1 for an unknown slug, which becomes index 0.
    document_combo->setCurrentIndex(initial >= 0 ? initial : 0);
    // Connected after the initial selection so that it does not trigger a load. The explicit call
    // below is needed because selecting index 0, already current once the combo is filled, emits
    // no signal.
    connect(document_combo, &QComboBox::currentIndexChanged, this, [this] { load_document(current_slug()); });
    load_document(current_slug());
}

QString LegalCenterDialog::current_slug() const { return document_combo->currentData().toString(); }

void LegalCenterDialog::load_document(const QString& slug) {
    try {
        const std::optional<QString> html = support::read_legal_document(slug);
        // An absent document comes back as an empty optional, while a read error arrives as an
        // exception; each has its own text.
        if (!html) {
            viewer->setPlainText(QStringLiteral("Este documento no está incluido en la compilación."));
        } else {
            viewer->setHtml(*html);
        }
    } catch (const std::exception& e) {
        // Set as plain text so that characters such as "<" in the error are not taken for HTML.
        viewer->setPlainText(QStringLiteral("No se pudo abrir el documento: ") + error_text(e));
    }
    viewer->moveCursor(QTextCursor::Start);
    viewer->verticalScrollBar()->setValue(0);
}

void LegalCenterDialog::open_web_version() {
    const QString slug = current_slug();
    // A slug outside the known list ends here without a message, before any address is built from
    // it.
    if (!support::is_legal_slug(slug)) return;
    // A false result means the address could not be handed to the system; true does not prove that
    // the page loaded.
    if (!QDesktopServices::openUrl(QUrl(support::legal_web_url(slug)))) {
        Prompts::instance().warning(this, QStringLiteral("Documentación legal"),
                                    QStringLiteral("No se pudo abrir el navegador."));
    }
}

}  // namespace quillan
