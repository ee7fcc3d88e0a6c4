/*
 * Builds the help page: program details on the left, buttons for the legal documents and support
 * tools on the right, and a privacy note below. The constructor assembles everything once, and
 * afterwards the page only reacts to clicks, passing each one to a shared dialog, an export or the
 * desktop. The details come from the build information and the configuration, and pass through
 * value_label, which keeps them as plain text unless a row needs a link.
 */
#include "gui/pages/help_page.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/build_info.h"
#include "core/config.h"
#include "gui/diagnostics_actions.h"
#include "gui/page_registry.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "platform/desktop.h"

namespace quillan {

namespace {

// Makes the value side of a form row. Plain text is the default, so characters such as < or & in a
// configured value appear literally; rich is for text already escaped and built with link. Rich
// labels open their links outside the program, while plain ones only let the mouse select text for
// copying.
QLabel* value_label(const QString& text, QWidget* parent, bool rich = false) {
    auto* label = new QLabel(parent);
    label->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("font-weight: normal; color: #1f2937;"));
    if (rich) {
        label->setOpenExternalLinks(true);
        label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    } else {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    return label;
}

// Both parts are escaped, so a quote in the address cannot end the href attribute early and an &
// becomes &amp;. The two-argument form of arg substitutes in one pass, which matters for
// percent-encoded addresses: with chained calls, the "%2" inside "%2F" would be taken for the
// second placeholder.
QString link(const QString& href, const QString& text) {
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(href.toHtmlEscaped(), text.toHtmlEscaped());
}

QGroupBox* about_group(QWidget* parent) {
    auto* group = new QGroupBox(QStringLiteral("Acerca de CFDI Quillan PRO"), parent);
    auto* form = new QFormLayout(group);
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(9);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* icon = new QLabel(group);
    icon->setFixedSize(88, 88);
    const QPixmap pixmap(config::app_icon_file());
    // If the icon cannot be loaded the label keeps its fixed size and stays blank, so the rows
    // below do not move. Otherwise the image is fitted with its proportions kept: 200 by 100
    // becomes 88 by 44.
    if (!pixmap.isNull()) {
        icon->setPixmap(pixmap.scaled(88, 88, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    // A row given only a widget spans both columns of the form.
    form->addRow(icon);
    form->addRow(QStringLiteral("Versión"),
                 value_label(build_info::APP_VERSION + QStringLiteral(" · ") + build_info::RELEASE_CHANNEL, group));
    form->addRow(QStringLiteral("Compilación"),
                 value_label(build_info::BUILD_NUMBER + QStringLiteral(" · ") + build_info::BUILD_DATE, group));
    form->addRow(QStringLiteral("Marca"), value_label(QStringLiteral("Tovik"), group));
    form->addRow(QStringLiteral("Derechos"), value_label(config::maker_rights(), group));
    form->addRow(QStringLiteral("Aviso"),
                 value_label(QStringLiteral("Software independiente. No es un servicio oficial del Servicio de "
                                            "Administración Tributaria (SAT)."),
                             group));
    form->addRow(QStringLiteral("Domicilio"), value_label(config::maker_address(), group));
    // The address is used twice, with the mailto: prefix as the target and bare as the visible
    // text. The suffix is escaped separately because the whole label is rendered as rich text.
    const QString email = config::support_email();
    form->addRow(QStringLiteral("Soporte"),
                 value_label(link(QStringLiteral("mailto:") + email, email) +
                                 QStringLiteral(" · atención inicial en máximo 72 horas").toHtmlEscaped(),
                             group, true));
    const QString site = config::maker_site();
    form->addRow(QStringLiteral("Sitio"), value_label(link(site, site), group, true));
    return group;
}

}  // namespace

// The shell is kept by reference and used by the click handlers, so it must outlive the page.
HelpPage::HelpPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 12);
    layout->setSpacing(12);

    // 1.
    layout->addWidget(section_title(
        QStringLiteral("Ayuda y soporte"),
        QStringLiteral("Información del programa, documentos legales y herramientas para soporte técnico.")));

    // 2.
    auto* columns = new QHBoxLayout;
    columns->setSpacing(14);
    // Both columns have a stretch of 1 and so share the spare width evenly.
    columns->addWidget(about_group(this), 1);

    auto* right = new QVBoxLayout;
    right->setSpacing(12);
    auto* legal = new QGroupBox(QStringLiteral("Contratos y privacidad"), this);
    auto* legal_layout = new QVBoxLayout(legal);
    legal_layout->setSpacing(8);
    // Pairs each button text with the slug that open_legal_center receives. Adding a document
    // takes one more entry here, with a slug that center recognizes and that no other entry uses,
    // since the slug is also the key in legal_buttons.
    const std::pair<const char*, const char*> documents[] = {
        {"Contrato de licencia (EULA)", "licencia-de-uso"},
        {"Aviso de privacidad", "aviso-de-privacidad"},
        {"Términos y condiciones", "terminos-y-condiciones"},
        {"Cancelaciones y devoluciones", "cancelaciones-y-devoluciones"},
        {"Política de soporte", "politica-de-soporte"},
        {"Componentes de terceros", "terceros"},
    };
    for (const auto& [label, slug_text] : documents) {
        // Slugs are plain ASCII, so Latin-1 decoding is enough; the labels contain accents and
        // need fromUtf8.
        const QString slug = QString::fromLatin1(slug_text);
        auto* button = new QPushButton(QString::fromUtf8(label), legal);
        // The slug is captured by value because the loop variable is gone by the time a click
        // arrives.
        connect(button, &QPushButton::clicked, this, [this, slug] { open_legal_center(shell_.window_widget(), slug); });
        legal_layout->addWidget(button);
        legal_buttons[slug] = button;
    }
    right->addWidget(legal);

    auto* support_group = new QGroupBox(QStringLiteral("Soporte técnico"), this);
    auto* support_layout = new QVBoxLayout(support_group);
    support_layout->setSpacing(8);
    report_button = primary(new QPushButton(QStringLiteral("Reportar un problema"), support_group));
    report_button->setToolTip(
        QStringLiteral("Genera un archivo para enviar a soporte con la descripción del problema."));
    connect(report_button, &QPushButton::clicked, this, [this] { error_report_dialog(shell_); });
    support_layout->addWidget(report_button);
    diagnostic_button = new QPushButton(QStringLiteral("Generar archivo de diagnóstico"), support_group);
    diagnostic_button->setToolTip(
        QStringLiteral("ZIP con versión, sistema y registros sin contraseñas ni archivos de "
                       "e.firma."));
    // The export receives the button as well as the shell, and the member is read at click time,
    // after it has been assigned.
    connect(diagnostic_button, &QPushButton::clicked, this,
            [this] { export_tester_diagnostics(shell_, diagnostic_button); });
    support_layout->addWidget(diagnostic_button);
    data_folder_button = new QPushButton(QStringLiteral("Abrir carpeta de datos"), support_group);
    // The folder is looked up on each click, and the result of opening it is deliberately
    // discarded, so a failure shows no message from here.
    connect(data_folder_button, &QPushButton::clicked, this, [] { (void)platform::open_path(config::base_dir()); });
    support_layout->addWidget(data_folder_button);
    right->addWidget(support_group);
    // The stretch takes up the leftover height, keeping both groups at the top beside the taller
    // details column.
    right->addStretch(1);
    columns->addLayout(right, 1);
    layout->addLayout(columns);

    // 3.
    note_label = new QLabel(QStringLiteral("El diagnóstico no incluye archivos CER/KEY, contraseñas ni su base de "
                                           "datos; los RFC y UUID de los registros se ocultan. Nunca envíe su e.firma "
                                           "ni su contraseña a soporte."),
                            this);
    note_label->setWordWrap(true);
    note_label->setStyleSheet(
        QStringLiteral("QLabel { background: #eff6ff; border: 1px solid #bfdbfe; border-radius: 8px; "
                       "padding: 10px; color: #1d4ed8; }"));
    layout->addWidget(note_label);
    layout->addStretch(1);
}

// Returns a page without a parent; the caller must give it one or delete it.
QWidget* build_help(Shell& shell) { return new HelpPage(shell); }

}  // namespace quillan

// Ties the page id to its builder for the page registry.
QUILLAN_PAGE(help_page) { return {quillan::PageId::Ayuda, quillan::build_help, {}}; }
