// The account dialogs driven through their real widgets, with every box answered by a scripted Prompts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <deque>
#include <functional>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/process_log.h"
#include "gui/dialogs/edit_efirma_dialog.h"
#include "gui/dialogs/first_rfc_dialog.h"
#include "gui/dialogs/rfc_chooser.h"
#include "gui/prompts.h"
#include "platform/files.h"
#include "security/accounts.h"
#include "security/efirma.h"
#include "support/accounts_fixture.h"
#include "support/temp_env.h"
#include "support/test_efirma.h"

namespace quillan {
namespace {

// One recorded call. The kind is the name of the Prompts method, and text holds the message, or
// the label for an input box and the filter for a file picker.
struct Shown {
    QString kind, title, text;
};

// Records every box; file pickers answer from a queue (empty answer = cancelled).
class ScriptedPrompts : public Prompts {
public:
    std::vector<Shown> shown;
    // Consumed from the front, one entry per open_file call, so a test must queue its answers in
    // the order in which it clicks. The other pickers do not read this queue.
    std::deque<QString> files;

    void information(QWidget*, const QString& t, const QString& x) override { add("information", t, x); }
    void warning(QWidget*, const QString& t, const QString& x) override { add("warning", t, x); }
    void critical(QWidget*, const QString& t, const QString& x) override { add("critical", t, x); }
    QMessageBox::StandardButton question(QWidget*, const QString& t, const QString& x, QMessageBox::StandardButtons,
                                         QMessageBox::StandardButton) override {
        add("question", t, x);
        // Answers No, so an action that asks for confirmation does not go ahead in these tests.
        return QMessageBox::No;
    }
    std::optional<QString> get_text(QWidget*, const QString& t, const QString& l, const QString&, bool) override {
        add("get_text", t, l);
        return std::nullopt;
    }
    std::optional<QString> get_item(QWidget*, const QString& t, const QString& l, const QStringList&, int) override {
        add("get_item", t, l);
        return std::nullopt;
    }
    QString open_file(QWidget*, const QString& t, const QString&, const QString& filter) override {
        add("open_file", t, filter);
        // An exhausted queue acts like a cancelled picker, so a test that does not care about the
        // answer need not queue one.
        if (files.empty()) return QString();
        QString f = files.front();
        files.pop_front();
        return f;
    }
    QStringList open_files(QWidget*, const QString& t, const QString&, const QString& f) override {
        add("open_files", t, f);
        return {};
    }
    QString save_file(QWidget*, const QString& t, const QString&, const QString& f) override {
        add("save_file", t, f);
        return {};
    }
    QString existing_directory(QWidget*, const QString& t, const QString&) override {
        add("existing_directory", t, QString());
        return {};
    }

private:
    void add(const char* kind, const QString& t, const QString& x) {
        shown.push_back({QString::fromLatin1(kind), t, x});
    }
};

// Runs `fn` on the next modal dialog of type D once its exec() has started; closes any stray modal so a
// failing test cannot hang.
template <class D>
void when_modal(std::function<void(D&)> fn) {
    // Call this before the click that opens the dialog. The click blocks inside exec(), whose
    // event loop then fires the zero timer and runs the function. The function is captured by
    // value because when_modal has returned by that time; whatever the function itself captures by
    // reference must still be alive then.
    QTimer::singleShot(0, [fn] {
        if (auto* d = qobject_cast<D*>(QApplication::activeModalWidget())) {
            // The function has to end the dialog, normally by a successful save, or exec() keeps
            // running and the click in the test never returns.
            fn(*d);
        } else if (QWidget* w = QApplication::activeModalWidget()) {
            ADD_FAILURE() << "unexpected modal " << w->metaObject()->className();
            // Closing the unexpected dialog ends its exec(), so the test goes on and reports the
            // failure.
            w->close();
        } else {
            ADD_FAILURE() << "no modal dialog";
        }
    });
}

// Gives each test its own data folder, database, test e.firma and scripted message boxes. Dialogs
// are driven by setting their fields and clicking their buttons, most of them without being shown.
class AccountsDialogsTest : public ::testing::Test {
protected:
    AccountsDialogsTest() {
        // The data folder has to be ready before the UnitOfWork is created on the next line.
        env_.prepare_data_folder();
        db_ = std::make_unique<UnitOfWork>();
        auto prompts = std::make_unique<ScriptedPrompts>();
        // The raw pointer is taken before the move, since install takes ownership. It lets tests
        // go on queueing answers and reading the recorded boxes.
        prompts_ = prompts.get();
        previous_ = Prompts::install(std::move(prompts));
    }
    ~AccountsDialogsTest() override {
        // Puts back the Prompts that was active before, so the scripted one does not reach another
        // test. The database is then closed while env_, and with it the folder, still exists.
        Prompts::install(std::move(previous_));
        db_.reset();
    }
    // Writes straight into the fields, including the two path fields that are read-only for the
    // user, and so bypasses the file pickers.
    void fill(FirstRfcDialog& d, const QString& rfc, const QString& name, const QString& cer, const QString& key,
              const QString& password) {
        d.rfc_edit->setText(rfc);
        d.name_edit->setText(name);
        d.cer_edit->setText(cer);
        d.key_edit->setText(key);
        d.password_edit->setText(password);
    }
    void fill_valid(FirstRfcDialog& d) {
        // The RFC goes in as lower case on purpose: saving must store it in upper case, which the
        // first-run test checks against e_.rfc.
        fill(d, e_.rfc.toLower(), QStringLiteral("Juana Pérez"), e_.cer, e_.key, e_.passphrase);
    }
    std::int64_t account_count() { return *db_->scalar_int("SELECT COUNT(*) FROM rfc_accounts"); }
    // Writes the row directly, without the e.firma checks of add_rfc, so several accounts can
    // share one certificate. The commit comes before the row is read back as an RfcAccount.
    RfcAccount insert(const QString& rfc, const QString& name, const QString& cer, int active = 1) {
        const std::int64_t id = test::insert_account(*db_, rfc, name, cer, active != 0);
        db_->commit();
        return *find_rfc_account(*db_, id);
    }
    // Needs at least one recorded box, because back() on an empty vector is undefined. Where a box
    // might not have appeared, assert that the list is not empty first.
    const Shown& last() const { return prompts_->shown.back(); }

    // The order of these members matters: e_ writes its files below the folder of env_, so env_
    // must be constructed first and destroyed last.
    test::TempEnv env_;
    test::TestEfirma e_ = test::make_test_efirma(env_.path(QStringLiteral("home/fiel")));
    std::unique_ptr<UnitOfWork> db_;
    // Not owned. It is valid from the constructor until the destructor puts the previous Prompts
    // back.
    ScriptedPrompts* prompts_ = nullptr;
    std::unique_ptr<Prompts> previous_;
    QWidget parent_;
};

TEST_F(AccountsDialogsTest, FirstRunAndAddingTexts) {
    // Without a parent the dialog shows the first-run texts; with one, as further down, it shows
    // the texts for adding another RFC.
    FirstRfcDialog first(*db_);
    EXPECT_EQ(first.windowTitle(), QStringLiteral("CFDI Quillan PRO · Registro de RFC"));
    EXPECT_TRUE(first.isModal());
    EXPECT_EQ(first.size(), QSize(700, 380));
    QStringList labels;
    // Labels are gathered by their text from the whole widget tree, so the test does not depend on
    // the layout or on member names.
    for (QLabel* l : first.findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("Registre su RFC y su e.firma")));
    EXPECT_TRUE(
        labels.contains(QStringLiteral("Último paso: registre el RFC con el que trabajará. La e.firma es "
                                       "necesaria para descargar sus facturas del "
                                       "SAT; se guarda cifrada en este equipo y nunca se envía a Tovik.")));
    for (const char* text :
         {"RFC *", "Nombre / Razón social *", "Certificado CER *", "Llave privada KEY *", "Contraseña e.firma *"}) {
        EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
    }
    EXPECT_EQ(first.rfc_edit->placeholderText(), QStringLiteral("Ej. AAA010101AAA"));
    // 13 is the length of a personal RFC, the longer of the two valid forms.
    EXPECT_EQ(first.rfc_edit->maxLength(), 13);
    EXPECT_EQ(first.name_edit->placeholderText(), QStringLiteral("Razón social o nombre"));
    EXPECT_TRUE(first.cer_edit->isReadOnly());
    EXPECT_EQ(first.cer_edit->placeholderText(), QStringLiteral("Seleccione el archivo .cer"));
    EXPECT_TRUE(first.key_edit->isReadOnly());
    EXPECT_EQ(first.key_edit->placeholderText(), QStringLiteral("Seleccione el archivo .key"));
    EXPECT_EQ(first.password_edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(first.password_edit->placeholderText(), QStringLiteral("Contraseña de la e.firma"));
    EXPECT_EQ(first.cer_button->text(), QStringLiteral("Seleccionar .CER"));
    EXPECT_EQ(first.key_button->text(), QStringLiteral("Seleccionar .KEY"));
    EXPECT_EQ(first.exit_button->text(), QStringLiteral("Salir"));
    EXPECT_EQ(first.save_button->text(), QStringLiteral("Guardar RFC y continuar"));
    EXPECT_TRUE(first.save_button->isDefault());
    EXPECT_TRUE(first.save_button->property("primary").toBool());
    // Saves a picture for looking at by hand when the environment variable is set; no check
    // depends on it.
    if (qEnvironmentVariableIsSet("QUILLAN_GRAB")) first.grab().save(QStringLiteral("/tmp/first_rfc_dialog.png"));

    FirstRfcDialog adding(*db_, &parent_);
    // Cleared so that the texts of the first dialog cannot satisfy the checks on the second.
    labels.clear();
    for (QLabel* l : adding.findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("Agregar RFC")));
    EXPECT_TRUE(
        labels.contains(QStringLiteral("Capture el RFC y su e.firma. Se valida que el certificado, la llave "
                                       "y la contraseña correspondan.")));
}

TEST_F(AccountsDialogsTest, SaveChecksInOrder) {
    // Real certificate and key contents under other extensions: the refusal must come from the
    // file name, not from the contents.
    const QString pem_named = test::write_test_file(env_.path(QStringLiteral("fiel.pem")), platform::read_file(e_.cer));
    const QString txt_key = test::write_test_file(env_.path(QStringLiteral("fiel.txt")), platform::read_file(e_.key));
    const QString rfc = e_.rfc, name = QStringLiteral("Juana"), pass = e_.passphrase;
    enum Focus { NONE, RFC_FIELD, NAME_FIELD, PASSWORD_FIELD };
    // Each case has one bad field and valid values in the rest, so the message can be traced to
    // that field. The two malformed RFCs have 11 characters, one short of the minimum of 12. One
    // key path is a folder, which exists but must still be refused as a file. A focus of NONE
    // means that the test makes no check on the focus.
    struct Case {
        QString rfc, name, cer, key, password, title, message;
        Focus focus;
    } cases[] = {
        {QStringLiteral("   "), name, e_.cer, e_.key, pass, QStringLiteral("RFC"), QStringLiteral("Capture el RFC."),
         RFC_FIELD},
        {QStringLiteral("AAA01010AAA"), name, e_.cer, e_.key, pass, QStringLiteral("RFC"),
         QStringLiteral("El formato del RFC no parece válido.\n\nDebe contener 12 caracteres para persona moral o 13 "
                        "para persona física."),
         RFC_FIELD},
        {QStringLiteral("AAAA0101011"), name, e_.cer, e_.key, pass, QStringLiteral("RFC"),
         QStringLiteral("El formato del RFC no parece válido.\n\nDebe contener 12 caracteres para persona moral o 13 "
                        "para persona física."),
         RFC_FIELD},
        {rfc, QStringLiteral("  "), e_.cer, e_.key, pass, QStringLiteral("RFC"),
         QStringLiteral("Capture el nombre o razón social."), NAME_FIELD},
        {rfc, name, QString(), e_.key, pass, QStringLiteral("e.firma"),
         QStringLiteral("Seleccione un archivo .CER válido."), NONE},
        {rfc, name, env_.path(QStringLiteral("no.cer")), e_.key, pass, QStringLiteral("e.firma"),
         QStringLiteral("Seleccione un archivo .CER válido."), NONE},
        {rfc, name, pem_named, e_.key, pass, QStringLiteral("e.firma"),
         QStringLiteral("El certificado seleccionado debe tener extensión .cer."), NONE},
        {rfc, name, e_.cer, QString(), pass, QStringLiteral("e.firma"),
         QStringLiteral("Seleccione un archivo .KEY válido."), NONE},
        {rfc, name, e_.cer, e_.folder, pass, QStringLiteral("e.firma"),
         QStringLiteral("Seleccione un archivo .KEY válido."), NONE},
        {rfc, name, e_.cer, txt_key, pass, QStringLiteral("e.firma"),
         QStringLiteral("La llave seleccionada debe tener extensión .key."), NONE},
        {rfc, name, e_.cer, e_.key, QString(), QStringLiteral("e.firma"),
         QStringLiteral("Capture la contraseña de la e.firma."), PASSWORD_FIELD},
    };
    for (const Case& c : cases) {
        // A new dialog per case, so neither text nor focus carries over from the one before.
        FirstRfcDialog d(*db_, &parent_);
        fill(d, c.rfc, c.name, c.cer, c.key, c.password);
        d.save_button->click();
        // Stops here if no box appeared, since last() would otherwise read from an empty list.
        ASSERT_FALSE(prompts_->shown.empty());
        EXPECT_EQ(last().kind, QStringLiteral("warning"));
        EXPECT_EQ(last().title, c.title);
        EXPECT_EQ(last().text, c.message);
        QWidget* expected = c.focus == RFC_FIELD        ? d.rfc_edit
                            : c.focus == NAME_FIELD     ? d.name_edit
                            : c.focus == PASSWORD_FIELD ? static_cast<QWidget*>(d.password_edit)
                                                        : nullptr;
        if (expected) {
            // focusWidget() gives the child that last received setFocus inside the dialog, so this
            // works although the window is never shown.
            EXPECT_EQ(d.focusWidget(), expected) << c.message.toStdString();
        }
        // Rejected is also the initial result of a dialog, so this says that it was not accepted,
        // not that it was closed.
        EXPECT_EQ(d.result(), QDialog::Rejected);
        EXPECT_EQ(d.created_rfc_id, 0);
    }
    EXPECT_EQ(account_count(), 0);
}

TEST_F(AccountsDialogsTest, FilePickersFillOrKeepTheField) {
    FirstRfcDialog d(*db_);
    // The answers are for three clicks: a certificate, a cancel and a key. The cancel must leave
    // the certificate already chosen in place.
    prompts_->files = {e_.cer, QString(), e_.key};
    d.cer_button->click();
    EXPECT_EQ(last().title, QStringLiteral("Seleccione certificado CER"));
    EXPECT_EQ(last().text, QStringLiteral("Certificado SAT (*.cer);;Todos los archivos (*.*)"));
    EXPECT_EQ(d.cer_edit->text(), e_.cer);
    d.cer_button->click();  // cancelled
    EXPECT_EQ(d.cer_edit->text(), e_.cer);
    d.key_button->click();
    EXPECT_EQ(last().title, QStringLiteral("Seleccione llave privada KEY"));
    EXPECT_EQ(last().text, QStringLiteral("Llave SAT (*.key);;Todos los archivos (*.*)"));
    EXPECT_EQ(d.key_edit->text(), e_.key);
}

TEST_F(AccountsDialogsTest, EnterInRfcMovesToNameWithoutSaving) {
    FirstRfcDialog d(*db_);
    // Shown so that the visibility check at the end can tell whether Enter closed the dialog.
    d.show();
    d.rfc_edit->setFocus();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // The save button is the default one, so a Return that the field passed on to the dialog would
    // press it. With this empty form that would bring up a warning, which is why the list of boxes
    // must stay empty.
    QApplication::sendEvent(d.rfc_edit, &press);
    EXPECT_EQ(d.focusWidget(), d.name_edit);
    EXPECT_TRUE(prompts_->shown.empty());
    EXPECT_TRUE(d.isVisible());
}

TEST_F(AccountsDialogsTest, FirstRunSavesSilentlyAndAddingReportsTheAction) {
    FirstRfcDialog first(*db_);
    fill_valid(first);
    first.save_button->click();
    EXPECT_EQ(first.result(), QDialog::Accepted);
    EXPECT_TRUE(prompts_->shown.empty());  // the first run goes straight to the window
    ASSERT_GT(first.created_rfc_id, 0);
    // The RFC was typed in lower case, so this also checks that it was stored in upper case.
    EXPECT_EQ(find_rfc_account(*db_, first.created_rfc_id)->rfc, e_.rfc);

    // upper-case extensions pass; the RFC exists already, so it is "actualizó"
    const QString upper_cer = test::write_test_file(env_.path(QStringLiteral("FIEL.CER")), platform::read_file(e_.cer));
    const QString upper_key = test::write_test_file(env_.path(QStringLiteral("FIEL.KEY")), platform::read_file(e_.key));
    FirstRfcDialog again(*db_, &parent_);
    fill(again, e_.rfc, QStringLiteral("Juana"), upper_cer, upper_key, e_.passphrase);
    again.save_button->click();
    EXPECT_EQ(again.result(), QDialog::Accepted);
    // Saving an RFC that is already registered updates its row and keeps the id, so whatever
    // refers to the account stays attached.
    EXPECT_EQ(again.created_rfc_id, first.created_rfc_id);
    // One box in total: the first run added none and this save added one.
    ASSERT_EQ(prompts_->shown.size(), 1u);
    EXPECT_EQ(last().kind, QStringLiteral("information"));
    EXPECT_EQ(last().title, QStringLiteral("RFC guardado"));
    EXPECT_EQ(last().text, QStringLiteral("El RFC PELJ800101AB1 se actualizó correctamente."));

    test::TestEfirma other =
        test::make_test_efirma(env_.path(QStringLiteral("home/otra")), QStringLiteral("EJE010101AB2"));
    FirstRfcDialog added(*db_, &parent_);
    fill(added, other.rfc, QStringLiteral("Empresa"), other.cer, other.key, other.passphrase);
    added.save_button->click();
    EXPECT_EQ(last().text, QStringLiteral("El RFC EJE010101AB2 se registró correctamente."));
    // Three saves leave two accounts, because the second one updated the first account.
    EXPECT_EQ(account_count(), 2);
}

TEST_F(AccountsDialogsTest, FailedSaveLogsWithoutThePassphraseAndStaysOpen) {
    // A distinctive value, so that finding it in the log file could not be a coincidence.
    const QString wrong = QStringLiteral("Clave-Equivocada-913");
    FirstRfcDialog d(*db_, &parent_);
    fill(d, e_.rfc, QStringLiteral("Juana"), e_.cer, e_.key, wrong);
    d.save_button->click();
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_EQ(last().title, QStringLiteral("No fue posible guardar el RFC"));
    EXPECT_EQ(
        last().text,
        QStringLiteral("No fue posible abrir la llave .key. Verifique el archivo y la contraseña de la e.firma."));

    // a failure that is not a validation: the generic text
    db_->exec("CREATE TRIGGER no_insert BEFORE INSERT ON rfc_accounts BEGIN SELECT RAISE(ABORT, 'rechazado'); END");
    // Committed so that the rollback of the failing save does not take the trigger away with it.
    db_->commit();
    // The same dialog is used again, which shows that a failed save leaves it usable.
    fill(d, e_.rfc, QStringLiteral("Juana"), e_.cer, e_.key, e_.passphrase);
    d.save_button->click();
    EXPECT_EQ(last().text, QStringLiteral("La operación fue revertida de forma segura. Si el problema continúa, genere "
                                          "un diagnóstico desde Ayuda."));
    EXPECT_EQ(account_count(), 0);
    // The files of the e.firma must not stay behind in the RFC's folder when its row could not be
    // inserted.
    EXPECT_TRUE(QDir(QDir(config::cert_dir()).filePath(e_.rfc)).entryList(QDir::Files).isEmpty());

    std::vector<ordered_json> events = recent(10);
    // One event for each failed save, newest first: index 1 is the wrong passphrase and index 0
    // the rejected insert.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["kind"], "RFC");
    EXPECT_EQ(events[1]["level"], "ERROR");
    EXPECT_EQ(events[1]["message"],
              "Error guardando PELJ800101AB1: ValidationError: No fue posible abrir la llave .key. Verifique "
              "el archivo "
              "y la contraseña de la e.firma.");
    // Just the start is compared, because the rest of the message comes from the database.
    EXPECT_TRUE(QString::fromStdString(events[0]["message"].get<std::string>())
                    .startsWith(QStringLiteral("Error guardando PELJ800101AB1: IntegrityError: ")));
    // Searches the raw log file, not the parsed events, for both the wrong passphrase and the
    // correct one.
    QByteArray log = platform::read_file(config::process_log_file());
    EXPECT_FALSE(log.contains(wrong.toUtf8()));
    EXPECT_FALSE(log.contains(e_.passphrase.toUtf8()));
}

TEST_F(AccountsDialogsTest, RenewalDialog) {
    // Registers a certificate close to its end date, so that the dialog has the POR_VENCER state
    // to show.
    RfcAccount account = add_rfc(*db_, e_.rfc, QStringLiteral("Juana"), e_.cer_expiring_10, e_.key, e_.passphrase);
    EditEfirmaDialog d(*db_, account, &parent_);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Actualizar e.firma · PELJ800101AB1"));
    EXPECT_EQ(d.size(), QSize(640, 280));
    EXPECT_EQ(d.rfc_label->text(), QStringLiteral("PELJ800101AB1 · Juana"));
    // The date is read from the same certificate instead of being written out, so the test holds
    // on whatever day it runs.
    EXPECT_EQ(d.current_label->text(),
              QStringLiteral("POR_VENCER · ") + efirma_date(certificate_info(e_.cer_expiring_10).valid_to));
    EXPECT_EQ(d.password_edit->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(d.cer_edit->isReadOnly());
    EXPECT_TRUE(d.key_edit->isReadOnly());
    QStringList labels;
    for (QLabel* l : d.findChildren<QLabel*>()) labels << l->text();
    for (const char* text : {"RFC", "Certificado actual", "Nuevo .cer", "Nueva .key", "Contraseña de la nueva e.firma",
                             "Se validarán RFC, vigencia, contraseña y correspondencia CER/KEY. No se perderán "
                             "solicitudes ni XML."}) {
        EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
    }
    if (qEnvironmentVariableIsSet("QUILLAN_GRAB")) d.grab().save(QStringLiteral("/tmp/edit_efirma_dialog.png"));

    // pickers: the answer replaces the field, a cancel empties it
    prompts_->files = {e_.cer_pem, QString(), e_.cer_pem, e_.key_pem};
    d.cer_button->click();
    EXPECT_EQ(last().title, QStringLiteral("Nuevo .cer"));
    EXPECT_EQ(last().text, QStringLiteral("Certificados (*.cer)"));
    d.cer_button->click();
    EXPECT_TRUE(d.cer_edit->text().isEmpty());
    d.cer_button->click();
    d.key_button->click();
    EXPECT_EQ(last().title, QStringLiteral("Nueva .key"));
    EXPECT_EQ(last().text, QStringLiteral("Llaves (*.key)"));
    EXPECT_EQ(d.key_edit->text(), e_.key_pem);

    d.password_edit->setText(QStringLiteral("mala"));
    d.buttons->button(QDialogButtonBox::Save)->click();
    EXPECT_EQ(last().kind, QStringLiteral("warning"));
    EXPECT_EQ(last().title, QStringLiteral("No se pudo actualizar la e.firma"));
    EXPECT_EQ(
        last().text,
        QStringLiteral("No fue posible abrir la llave .key. Verifique el archivo y la contraseña de la e.firma."));
    // The dialog stays unaccepted after the wrong passphrase, and the second attempt below changes
    // nothing but that field.
    EXPECT_EQ(d.result(), QDialog::Rejected);

    d.password_edit->setText(e_.passphrase);
    d.buttons->button(QDialogButtonBox::Save)->click();
    EXPECT_EQ(last().kind, QStringLiteral("information"));
    EXPECT_EQ(last().title, QStringLiteral("e.firma actualizada"));
    EXPECT_EQ(last().text, QStringLiteral("Se guardó la nueva e.firma sin cambiar el RFC ni su historial."));
    EXPECT_EQ(d.result(), QDialog::Accepted);
    // Read again from the database, since the local account still holds the values from before the
    // renewal. Contents are compared, not paths, because the stored file need not be the one that
    // was picked.
    RfcAccount renewed = *find_rfc_account(*db_, account.id);
    EXPECT_EQ(platform::read_file(renewed.cer_path), platform::read_file(e_.cer_pem));
    EXPECT_EQ(renewed.name, QStringLiteral("Juana"));

    // The path is changed in a copy alone, not in the database. The dialog must still open and say
    // that the certificate cannot be read.
    RfcAccount broken = account;
    broken.cer_path = env_.path(QStringLiteral("no_existe.cer"));
    EXPECT_EQ(EditEfirmaDialog(*db_, broken).current_label->text(), QStringLiteral("No se puede leer"));
}

TEST_F(AccountsDialogsTest, ChooserListsActiveAccountsAndChooses) {
    // Beta is inserted before Alfa, so the expected list shows sorting and not insertion order.
    // The third account is inactive and must not appear, which leaves two items.
    RfcAccount b = insert(QStringLiteral("BBB010101BB2"), QStringLiteral("Beta"), e_.cer);
    RfcAccount a = insert(QStringLiteral("AAA010101AA1"), QStringLiteral("Alfa"), e_.cer);
    insert(QStringLiteral("CCC010101CC3"), QStringLiteral("Inactiva"), e_.cer, 0);
    User admin = ensure_admin(*db_);

    RfcChooser chooser(*db_, admin, b.id);
    EXPECT_EQ(chooser.windowTitle(), QStringLiteral("Seleccionar RFC de trabajo"));
    EXPECT_EQ(chooser.size(), QSize(650, 410));
    ASSERT_EQ(chooser.list->count(), 2);
    EXPECT_EQ(chooser.list->item(0)->text(), QStringLiteral("AAA010101AA1  ·  Alfa"));
    EXPECT_EQ(chooser.list->item(1)->text(), QStringLiteral("BBB010101BB2  ·  Beta"));
    // The preselection follows the account id that was passed in, here the second item of the
    // sorted list.
    EXPECT_EQ(chooser.list->currentItem(), chooser.list->item(1));
    QStringList labels;
    for (QLabel* l : chooser.findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("Seleccione el RFC de trabajo")));
    EXPECT_TRUE(labels.contains(QStringLiteral("Toda la aplicación trabajará únicamente con el RFC seleccionado.")));
    EXPECT_TRUE(
        labels.contains(QStringLiteral("El RFC seleccionado se aplicará a Comprobantes, Descarga SAT, "
                                       "Monitor, Reportes, DIOT e Importación. Puede "
                                       "cambiarlo después sin cerrar sesión.")));
    EXPECT_EQ(chooser.add_button->text(), QStringLiteral("+ Agregar RFC"));
    EXPECT_EQ(chooser.renew_button->text(), QStringLiteral("Renovar e.firma"));
    EXPECT_EQ(chooser.cancel_button->text(), QStringLiteral("Cancelar"));
    EXPECT_EQ(chooser.work_button->text(), QStringLiteral("Trabajar con este RFC"));
    EXPECT_TRUE(chooser.work_button->property("primary").toBool());
    if (qEnvironmentVariableIsSet("QUILLAN_GRAB")) chooser.grab().save(QStringLiteral("/tmp/rfc_chooser.png"));

    chooser.work_button->click();
    EXPECT_EQ(chooser.result(), QDialog::Accepted);
    EXPECT_EQ(chooser.rfc_id, b.id);

    // an unknown current id selects the first item; a double click chooses it
    RfcChooser other(*db_, admin, 9999);
    EXPECT_EQ(other.list->currentItem(), other.list->item(0));
    // Emits the signal directly instead of simulating the mouse. It must choose the account with
    // no click on the work button.
    emit other.list->itemDoubleClicked(other.list->item(0));
    EXPECT_EQ(other.rfc_id, a.id);

    RfcChooser none(*db_, admin, b.id);
    // Clearing the selection leaves the current item of the list set, so the chooser has to look
    // at the selection; going by the current item would accept an account that is not highlighted.
    none.list->clearSelection();
    none.work_button->click();
    EXPECT_EQ(last().title, QStringLiteral("RFC"));
    EXPECT_EQ(last().text, QStringLiteral("Seleccione un RFC."));
    none.renew_button->click();
    EXPECT_EQ(last().text, QStringLiteral("Seleccione un RFC."));
    EXPECT_EQ(none.result(), QDialog::Rejected);
    // rfc_id stays 0 until an account is chosen, so a caller can tell that there was no choice.
    EXPECT_EQ(none.rfc_id, 0);
}

TEST_F(AccountsDialogsTest, ChooserAddsAnRfcAndChoosesIt) {
    User admin = ensure_admin(*db_);
    User plain = admin;
    // The role changes in this copy only; the stored user remains an administrator.
    plain.role = QStringLiteral("consulta");
    RfcChooser refused(*db_, plain, 0);
    // No when_modal is scheduled here, so the refusal has to come before the add dialog opens, or
    // its exec() would wait with nobody to close it.
    refused.add_button->click();
    EXPECT_EQ(last().title, QStringLiteral("RFC"));
    EXPECT_EQ(last().text, QStringLiteral("Se requieren permisos administrativos para agregar un RFC."));

    // An empty list with no current account must still allow adding the first one.
    RfcChooser chooser(*db_, admin, 0);
    EXPECT_EQ(chooser.list->count(), 0);
    QString title;
    // Scheduled before the click on the add button. The captured title is a local of this test and
    // outlives the call, because the click returns only after the dialog has closed.
    when_modal<FirstRfcDialog>([&](FirstRfcDialog& d) {
        title = d.windowTitle();
        fill_valid(d);
        d.save_button->click();
    });
    chooser.add_button->click();
    EXPECT_EQ(title, QStringLiteral("Agregar RFC + e.firma"));
    // Adding an account also chooses it and accepts the chooser, without a further click on the
    // work button.
    EXPECT_EQ(chooser.result(), QDialog::Accepted);
    ASSERT_TRUE(find_rfc_account_by_rfc(*db_, e_.rfc));
    EXPECT_EQ(chooser.rfc_id, find_rfc_account_by_rfc(*db_, e_.rfc)->id);
    // This box appears in adding mode and not on the first run, so it shows that the chooser
    // opened the dialog with a parent.
    EXPECT_EQ(last().text, QStringLiteral("El RFC PELJ800101AB1 se registró correctamente."));
}

TEST_F(AccountsDialogsTest, ChooserRenewsTheSelectedAccount) {
    RfcAccount account = add_rfc(*db_, e_.rfc, QStringLiteral("Juana"), e_.cer, e_.key, e_.passphrase);
    RfcChooser chooser(*db_, ensure_admin(*db_), account.id);
    QString title;
    // Fills in the PEM variants of the certificate and the key, so the renewal brings files
    // different from the ones registered above.
    when_modal<EditEfirmaDialog>([&](EditEfirmaDialog& d) {
        title = d.windowTitle();
        d.cer_edit->setText(e_.cer_pem);
        d.key_edit->setText(e_.key_pem);
        d.password_edit->setText(e_.passphrase);
        d.buttons->button(QDialogButtonBox::Save)->click();
    });
    chooser.renew_button->click();
    EXPECT_EQ(title, QStringLiteral("Actualizar e.firma · PELJ800101AB1"));
    // The renewed certificate is stored under another path, so the account row must point to the
    // new file. The path held in the local account is the old one.
    EXPECT_NE(find_rfc_account(*db_, account.id)->cer_path, account.cer_path);
    EXPECT_EQ(chooser.list->item(0)->text(), QStringLiteral("PELJ800101AB1  ·  Juana"));
    EXPECT_TRUE(chooser.result() != QDialog::Accepted);  // renewing does not choose
}

}  // namespace
}  // namespace quillan
