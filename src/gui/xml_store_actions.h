#pragma once
// The XML store's window actions: the working RFC's store folder, the one-time reorganisation of that
// folder into year / month / Emitidas|Recibidas (run by the window 8 s after it opens and 3 s after every
// change of the working RFC; once per session for an RFC whose run left errors) and the "Abrir almacén XML" action of
// the sidebar, the home page and the reorganisation's toast.
//
// Threads: GUI thread only; the reorganisation itself runs as a background task with its own session.
#include <QSet>
#include <QString>
#include <memory>

namespace quillan {

class Shell;

class XmlStoreActions {
public:
    explicit XmlStoreActions(Shell& shell) : shell_(shell) {}

    // XML_DIR / working RFC, created if missing; empty when no working RFC is selected.
    [[nodiscard]] QString current_rfc_xml_folder();
    // Starts the reorganisation of the working RFC unless there is none, its folder is already in the
    // current layout, a reorganisation is running, or one already failed for it in this session.
    void migrate_xml_layout();
    // Opens the working RFC's folder (XML_DIR itself without one) in the file manager.
    void open_xml_store();

    [[nodiscard]] bool running() const { return running_; }

private:
    Shell& shell_;
    bool running_ = false;
    QSet<QString> failed_;  // RFCs whose run this session raised or left rows unmoved
};

// Creates the window's actions and plugs them into its hooks (the layout check and the sidebar button).
// The returned object lives as long as the hooks hold it.
std::shared_ptr<XmlStoreActions> install_xml_store_actions(Shell& shell);

}  // namespace quillan
