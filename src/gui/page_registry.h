#pragma once
// The pages of the main window, one table built from one file per page.
//
// Adding a page: write src/gui/pages/<name>_page.cpp with its builder (and refresher, if the page has one)
// and end the file, at file scope outside any namespace, with
//
//     QUILLAN_PAGE(<name>_page) {
//         return {PageId::Comprobantes, build_cfdi, refresh_cfdi};
//     }
//
// The argument of QUILLAN_PAGE must be the file's name without ".cpp", and that name goes into the page
// list of src/gui/CMakeLists.txt: the build collects every listed page's entry into the table. The window
// knows a page by its PageId, whose order is the tabs' order; its Spanish title comes from page_title();
// pages that do not exist yet are simply absent. A builder returns the page widget; it may keep the Shell to talk to
// the window, set the object name of each of its tables to the table's key (a column chooser is installed under it),
// register its working-RFC combo box and fill in ShellHooks. A refresher recomputes a page when it is stale.
#include <QString>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace quillan {

class Shell;

enum class PageId {
    Inicio,         // "Inicio"
    Sat,            // "Descargar del SAT"
    Comprobantes,   // "Comprobantes"
    Retenciones,    // "Retenciones"
    Pagos,          // "Pagos (PPD)"
    Nomina,         // "Nómina"
    Alertas,        // "Alertas fiscales"
    Estado,         // "Estado ante el SAT"
    Reportes,       // "Reportes"
    Diot,           // "DIOT (beta)"
    Importar,       // "Importar XML"
    Recuperar,      // "Recuperar descargas"
    Configuracion,  // "Configuración y respaldos"
    Ayuda,          // "Ayuda y soporte"
};

// The page's title: its tab text, its sidebar entry and what go_module finds it by.
[[nodiscard]] QString page_title(PageId id);
// The page a title names exactly, if any.
[[nodiscard]] std::optional<PageId> page_id_of(const QString& title);

struct PageEntry {
    PageId id = PageId::Inicio;
    std::function<QWidget*(Shell&)> build;
    std::function<void(QWidget&)> refresh;  // empty: the page has no refresher
};

// Every page file's page_entry, in tab order.
[[nodiscard]] std::vector<PageEntry> registered_pages();

}  // namespace quillan

#define QUILLAN_PAGE(name)            \
    namespace quillan::page_entries { \
    ::quillan::PageEntry name();      \
    }                                 \
    ::quillan::PageEntry quillan::page_entries::name()
