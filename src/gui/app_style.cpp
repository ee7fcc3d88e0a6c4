/*
 * Supplies the GUI with two constants: the Qt style sheet as one string, and the table of sidebar
 * groups with the page that belongs to each button. The style sheet reaches widgets by class, by
 * dynamic property and by object name, so a widget gets one of the special looks only when it
 * carries the matching property or name. Both constants are built during static initialisation, so
 * the initialiser of a global in another source file must not count on them being ready.
 */
#include "gui/app_style.h"

namespace quillan {

// The broad QWidget rule paints a background everywhere, so labels and sidebar children are set
// back to transparent. Where several rules match, the more specific one wins, then the later one:
// :pressed must follow :hover, since a pressed button is usually hovered too. "QFrame#Sidebar
// QWidget" outranks a bare "QFrame#RfcCard", which is why the card is also listed with its sidebar
// ancestor; without that it would turn transparent there. Property selectors such as
// primary="true" are evaluated when a widget is polished, so a property changed later needs a new
// polish to show.
const QString APP_STYLE = QStringLiteral(R"(
QMainWindow, QWidget { background: #f5f7fb; color: #1f2937; font-family: "Segoe UI"; font-size: 10pt; }
QDialog { background: #f8fafc; }
QLabel, QCheckBox, QRadioButton { background: transparent; }
QGroupBox { background: white; border: 1px solid #dbe3ee; border-radius: 10px; margin-top: 12px; padding: 13px; font-weight: 650; color: #334155; }
QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 4px; color: #334155; }
QPushButton { background: white; color: #0f172a; border: 1px solid #cbd5e1; border-radius: 8px; padding: 8px 14px; font-weight: 600; min-height: 20px; }
QPushButton:hover { background: #f1f5f9; border-color: #94a3b8; }
QPushButton:pressed { background: #e2e8f0; }
QPushButton:disabled { background: #f1f5f9; color: #94a3b8; }
QPushButton[primary="true"] { background: #0284c7; color: white; border: 1px solid #0284c7; }
QPushButton[primary="true"]:hover { background: #0369a1; border-color: #0369a1; }
QPushButton[primary="true"]:pressed { background: #075985; border-color: #075985; }
QPushButton[primary="true"]:disabled { background: #94a3b8; color: #e2e8f0; border-color: #94a3b8; }
QPushButton[danger="true"] { background: white; color: #b91c1c; border: 1px solid #fca5a5; }
QPushButton[danger="true"]:hover { background: #fef2f2; }
QPushButton[link="true"] { background: transparent; border: none; color: #0369a1; text-decoration: underline; font-weight: 600; padding: 2px 4px; }
QLineEdit, QComboBox, QDateEdit, QSpinBox, QDoubleSpinBox { background: white; border: 1px solid #cbd5e1; border-radius: 7px; padding: 6px; }
QLineEdit:focus, QComboBox:focus, QDateEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus { border: 2px solid #38bdf8; }
QTableWidget, QTableView { background: white; border: 1px solid #dbe3ee; border-radius: 8px; gridline-color: #edf2f7; selection-background-color: #e0f2fe; selection-color: #0f172a; alternate-background-color: #f8fafc; }
QHeaderView::section { background: #f1f5f9; font-weight: bold; color: #334155; padding: 7px; border: none; border-right: 1px solid #e2e8f0; }
QTabBar::tab { background: white; padding: 9px 16px; color: #334155; }
QTabBar::tab:selected { font-weight: bold; color: #0284c7; border-bottom: 3px solid #0284c7; }
QTextEdit, QPlainTextEdit, QTextBrowser { background: white; border: 1px solid #dbe3ee; border-radius: 8px; }
QToolTip { background: #0f172a; color: white; padding: 6px; border: none; }
QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #94a3b8; border-radius: 4px; background: white; }
QCheckBox::indicator:checked { background: #0284c7; border-color: #0284c7; }
QFrame#Sidebar { background: #0f172a; }
QFrame#Sidebar QWidget { background: transparent; }
QFrame#Sidebar QLabel { color: #cbd5e1; }
QFrame#Sidebar QLabel#Brand { color: white; font-size: 13pt; font-weight: 800; }
QFrame#Sidebar QLabel#SideGroup { color: #64748b; font-size: 8pt; font-weight: 800; padding: 9px 10px 2px 10px; }
QFrame#Sidebar QPushButton { background: transparent; color: #cbd5e1; text-align: left; border: none; border-radius: 7px; padding: 6px 10px; font-weight: 600; min-height: 18px; }
QFrame#Sidebar QPushButton:hover { background: #1e293b; color: white; }
QFrame#Sidebar QPushButton:checked { background: #0284c7; color: white; }
QFrame#Sidebar QLineEdit { background: #1e293b; color: white; border: 1px solid #334155; }
QScrollArea#SideScroll { background: transparent; border: none; }
QScrollArea#SideScroll QScrollBar:vertical { width: 6px; background: transparent; }
QScrollArea#SideScroll QScrollBar::handle:vertical { background: #334155; border-radius: 3px; }
QFrame#Sidebar QFrame#RfcCard, QFrame#RfcCard { background: #1e293b; border-radius: 9px; }
QFrame#RfcCard QLabel#RfcCode { color: white; font-weight: 800; font-size: 11pt; }
QFrame#RfcCard QPushButton { color: #7dd3fc; text-decoration: underline; background: transparent; border: none; padding: 0; }
QFrame#RfcCard QPushButton:hover { color: white; background: transparent; }
QFrame#Toast { background: #0f172a; border-radius: 10px; }
QFrame#Toast QLabel { color: white; background: transparent; }
QFrame#Toast QPushButton { background: #0284c7; color: white; border: none; padding: 5px 12px; }
QFrame#Attention { background: white; border: 1px solid #dbe3ee; border-radius: 10px; }
QStatusBar { background: white; border-top: 1px solid #e2e8f0; color: #475569; }
)");

// Each entry is a group label followed by its buttons, and each button ties a text to a PageId, so
// a text can be reworded without changing the page it stands for. PageId::Sat belongs to the
// download button, not to the whole SAT group. The first group has an empty label because Inicio
// stands alone. The symbols are ordinary characters inside the text, not icons, so they take the
// colour and size of the button's font. No page is listed twice.
const std::vector<NavGroup> NAV_ITEMS = {
    {QString(), {{QStringLiteral("⌂   Inicio"), PageId::Inicio}}},
    {QStringLiteral("SAT"),
     {{QStringLiteral("↓   Descargar del SAT"), PageId::Sat},
      {QStringLiteral("↺   Recuperar descargas"), PageId::Recuperar},
      {QStringLiteral("+   Importar XML"), PageId::Importar}}},
    {QStringLiteral("MIS COMPROBANTES"),
     {{QStringLiteral("▤   Comprobantes"), PageId::Comprobantes},
      {QStringLiteral("▥   Retenciones"), PageId::Retenciones},
      {QStringLiteral("$   Pagos (PPD)"), PageId::Pagos},
      {QStringLiteral("☰   Nómina"), PageId::Nomina}}},
    {QStringLiteral("CONTROL"),
     {{QStringLiteral("!   Alertas fiscales"), PageId::Alertas},
      {QStringLiteral("✓   Estado ante el SAT"), PageId::Estado}}},
    {QStringLiteral("REPORTES"),
     {{QStringLiteral("▦   Reportes"), PageId::Reportes}, {QStringLiteral("▧   DIOT (beta)"), PageId::Diot}}},
    {QStringLiteral("SISTEMA"),
     {{QStringLiteral("⚙   Configuración y respaldos"), PageId::Configuracion},
      {QStringLiteral("?   Ayuda y soporte"), PageId::Ayuda}}},
};

}  // namespace quillan
