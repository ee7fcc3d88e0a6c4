#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QThread>

#include "core/config.h"
#include "core/process_log.h"
#include "gui/toast.h"
#include "gui/xml_store_actions.h"
#include "ingest/xml_store.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

const QString RFC = QStringLiteral("EKU9003173C9");

using XmlStoreWindow = ShellTest;

// Lets the background task finish and its continuation run on this (GUI) thread.
void wait_until_idle(const XmlStoreActions& actions) {
    QDeadlineTimer deadline(60000);
    while (actions.running() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    QCoreApplication::processEvents();
}

QString old_file(const QString& relative) {
    const QString path = QDir(config::xml_dir()).filePath(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<x/>");
    return path;
}

TEST_F(XmlStoreWindow, ReorganisesOnceThenTellsTheUserWithAnActionToOpenTheStore) {
    const auto id = add_account(RFC, QStringLiteral("Escuela Kemper Urgate"));
    add_cfdi({{QStringLiteral("rfc_owner"), RFC},
              {QStringLiteral("uuid"), QStringLiteral("AAA")},
              {QStringLiteral("fecha"), QStringLiteral("2024-03-15T10:00:00")},
              {QStringLiteral("rfc_emisor"), RFC},
              {QStringLiteral("rfc_receptor"), QStringLiteral("XIA190128J61")},
              {QStringLiteral("xml_path"), old_file(RFC + QStringLiteral("/2024/03/AAA.xml"))}});
    // A second row whose direction folder is blocked by a plain file: this run has one error.
    const QString blocker = old_file(RFC + QStringLiteral("/2024/04-Abril/Recibidas"));
    add_cfdi({{QStringLiteral("rfc_owner"), RFC},
              {QStringLiteral("uuid"), QStringLiteral("BBB")},
              {QStringLiteral("fecha"), QStringLiteral("2024-04-15T10:00:00")},
              {QStringLiteral("rfc_emisor"), QStringLiteral("XIA190128J61")},
              {QStringLiteral("rfc_receptor"), RFC},
              {QStringLiteral("xml_path"), old_file(RFC + QStringLiteral("/2024/04/BBB.xml"))}});

    auto w = make_main(id);
    auto actions = install_xml_store_actions(*w);
    EXPECT_EQ(actions->current_rfc_xml_folder(), QDir(config::xml_dir()).filePath(RFC));

    w->hooks().xml_layout_check();
    EXPECT_TRUE(actions->running());
    w->hooks().xml_layout_check();  // a trigger while it runs starts nothing more
    wait_until_idle(*actions);
    EXPECT_FALSE(ingest::xml_layout_current(RFC));  // one row failed: the next session tries again
    EXPECT_TRUE(
        QFileInfo::exists(QDir(config::xml_dir()).filePath(RFC + QStringLiteral("/2024/03-Marzo/Emitidas/AAA.xml"))));
    EXPECT_FALSE(w->toast_frame->isHidden());
    EXPECT_EQ(w->toast_frame->message_label->text(),
              QStringLiteral("Su almacén XML ahora está organizado por año, mes, emitidas y recibidas (1 archivos)."));
    EXPECT_EQ(w->toast_frame->action_button->text(), QStringLiteral("Abrir almacén"));

    // Not this session: a failing run would otherwise walk every row again at every trigger.
    const auto events_after_failure = recent(50).size();
    QFile::remove(blocker);
    w->hooks().xml_layout_check();
    EXPECT_FALSE(actions->running());
    EXPECT_EQ(recent(50).size(), events_after_failure);
    EXPECT_FALSE(ingest::xml_layout_current(RFC));

    // The next session's check tidies the rest.
    w.reset();
    w = make_main(id);
    actions = install_xml_store_actions(*w);
    w->hooks().xml_layout_check();
    EXPECT_TRUE(actions->running());
    wait_until_idle(*actions);
    EXPECT_TRUE(ingest::xml_layout_current(RFC));
    const auto events = recent(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["kind"], "XML_ALMACEN");
    EXPECT_TRUE(json_qstring(events[0]["message"])
                    .startsWith(QStringLiteral("Almacén XML organizado en Emitidas/Recibidas para EKU9003173C9: ")));

    // Once flagged, a trigger does nothing.
    w->hooks().xml_layout_check();
    EXPECT_FALSE(actions->running());
}

}  // namespace
}  // namespace quillan::test
