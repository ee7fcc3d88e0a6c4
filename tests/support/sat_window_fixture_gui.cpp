/*
 * Prepares a test in layers: the base fixture, a recorder around its prompts, a registered RFC,
 * the simulator and a sleeper that only notes the waits. Tests then open the window and create
 * requests or documents through the helpers, which share the account, the documents folder and the
 * simulator. TearDown first waits for background work to end, then takes the layers down while
 * what they depend on is still there.
 */
#include "support/sat_window_fixture_gui.h"

#include <QDir>
#include <QFile>

#include "core/clock.h"
#include "sat/resilience.h"
#include "support/cfdi_generator.h"

namespace quillan::test {

namespace {

// Kept outside the recorder because Prompts owns that object once it is installed; the fixture
// reads the list through box_buttons() and empties it in SetUp.
std::vector<QStringList> g_box_buttons;

// The scripted prompts of the test, keeping also the buttons of each custom box.
class ButtonRecorder final : public Prompts {
public:
    // Takes ownership of the prompts it wraps and passes every call on, so the queues and records
    // of the scripted prompts keep working.
    explicit ButtonRecorder(std::unique_ptr<Prompts> inner) : inner_(std::move(inner)) {}
    void information(QWidget* p, const QString& t, const QString& x) override { inner_->information(p, t, x); }
    void warning(QWidget* p, const QString& t, const QString& x) override { inner_->warning(p, t, x); }
    void critical(QWidget* p, const QString& t, const QString& x) override { inner_->critical(p, t, x); }
    QMessageBox::StandardButton question(QWidget* p, const QString& t, const QString& x, QMessageBox::StandardButtons b,
                                         QMessageBox::StandardButton d) override {
        return inner_->question(p, t, x, b, d);
    }
    std::optional<QString> get_text(QWidget* p, const QString& t, const QString& l, const QString& i,
                                    bool password) override {
        return inner_->get_text(p, t, l, i, password);
    }
    std::optional<QString> get_item(QWidget* p, const QString& t, const QString& l, const QStringList& items,
                                    int current) override {
        return inner_->get_item(p, t, l, items, current);
    }
    QString open_file(QWidget* p, const QString& t, const QString& d, const QString& f) override {
        return inner_->open_file(p, t, d, f);
    }
    QStringList open_files(QWidget* p, const QString& t, const QString& d, const QString& f) override {
        return inner_->open_files(p, t, d, f);
    }
    QString save_file(QWidget* p, const QString& t, const QString& path, const QString& f) override {
        return inner_->save_file(p, t, path, f);
    }
    QString existing_directory(QWidget* p, const QString& t, const QString& d) override {
        return inner_->existing_directory(p, t, d);
    }
    Choice choose(QWidget* p, const ChoiceBox& box) override {
        QStringList texts;
        for (const auto& [text, role] : box.buttons) texts << text;
        // Stored before the call is passed on, so the buttons are already there while the inner
        // prompts handle the box.
        g_box_buttons.push_back(texts);
        return inner_->choose(p, box);
    }

private:
    std::unique_ptr<Prompts> inner_;
};

}  // namespace

void SatWindowTest::SetUp() {
    ShellTest::SetUp();
    g_box_buttons.clear();
    // The inner install takes out the prompts in place and returns them, so the recorder can own
    // them; the outer one then puts the recorder in their place.
    Prompts::install(std::make_unique<ButtonRecorder>(Prompts::install(nullptr)));
    const TestEfirma efirma = make_test_efirma(env.path(QStringLiteral("efirma")));
    {
        UnitOfWork uow;
        account = add_rfc(uow, efirma.rfc, QStringLiteral("CONTRIBUYENTE DE PRUEBAS"), efirma.cer, efirma.key,
                          efirma.passphrase);
    }
    docs_dir = env.path(QStringLiteral("sat-documents"));
    QDir().mkpath(docs_dir);
    sim = std::make_unique<SatSimulator>(docs_dir);
    (void)sat::install_timeout_rule();
    // Retries go on at once and their delays collect in sleeps. The lambda holds this fixture's
    // pointer, so TearDown must put the previous sleeper back before the fixture goes away.
    previous_sleeper_ = set_sleeper([this](std::chrono::milliseconds d) { sleeps.push_back(d); });
}

// The window goes only once its tasks and cycle have ended, and the simulator after the window, so
// no work is left talking to a stopped server. A failed assertion in wait_idle leaves only that
// function, and the rest of the cleanup still runs.
void SatWindowTest::TearDown() {
    if (window) wait_idle();
    window.reset();
    set_sleeper(previous_sleeper_);
    sim.reset();
    ShellTest::TearDown();
}

void SatWindowTest::open_window(bool tray, bool shown) {
    std::vector<PageEntry> pages = stand_in_pages({QStringLiteral("Inicio"), QStringLiteral("Comprobantes")});
    for (const PageEntry& page_entry : registered_pages()) {
        if (page_entry.id == PageId::Sat || page_entry.id == PageId::Recuperar) pages.push_back(page_entry);
    }
    window = make_main(account.id, std::move(pages), tray);
    if (shown) window->show();
    page = qobject_cast<SatPage*>(window->page(PageId::Sat));
    ASSERT_NE(page, nullptr);
    window->go_module(SAT_PAGE_TITLE);
}

void SatWindowTest::wait_idle() {
    // A cycle that no longer runs may still hold its thread, so the thread must be gone as well.
    // The limit is 120 seconds instead of the default 20.
    ASSERT_TRUE(wait_until(
        [this] {
            return window->tasks_running() == 0 && !window->sat_cycle().running() &&
                   window->sat_cycle().thread() == nullptr;
        },
        120000));
}

// The outcome is checked through the row's status, not the return value. A mismatch marks the test
// as failed but still returns the row.
sat::DownloadRequest SatWindowTest::submitted(const QString& direction, const QDate& from, const QDate& to) {
    UnitOfWork uow;
    sat::DownloadRequest row = sat::create_request_row(uow, account.id, direction, from, to, admin.id);
    (void)sat::submit_request(uow, row);
    EXPECT_EQ(row.status, sat::STATUS_SOLICITADA);
    return row;
}

// The period is fixed at May 2024. Without created_at the row is dated now, and updated_at takes
// the same value.
std::int64_t SatWindowTest::add_request(const QString& status, const QString& direction, const QString& sat_id,
                                        const QString& message, const QString& created_at) {
    UnitOfWork uow;
    const QString created = created_at.isEmpty() ? db_timestamp_now() : created_at;
    uow.exec(
        "INSERT INTO download_requests (rfc_id, requested_by, direction, date_from, date_to, sat_request_id, "
        "status, "
        "sat_message, created_at, updated_at) VALUES (?, ?, ?, '2024-05-01', '2024-05-31', ?, ?, ?, ?, ?)",
        {account.id, admin.id, direction, sat_id, status, message, created, created});
    const std::int64_t id = uow.last_insert_id();
    uow.commit();
    return id;
}

std::vector<QByteArray> SatWindowTest::add_documents(int issued, int received, const QDate& day) {
    // The seed moves on with the documents already written: 77 on the first call, 80 after three,
    // so later calls do not repeat the same series.
    CfdiGenerator generator(static_cast<std::uint64_t>(77 + next_document_), account.rfc);
    std::vector<QByteArray> xmls;
    while (issued + received > 0) {
        GeneratedCfdi g = generator.make('I');
        // The generator decides who issues each document, so the matching counter is picked
        // afterwards and a document for a side already full is thrown away. With issued 1 and
        // received 2, the loop draws until exactly those three are kept.
        int& left = g.rfc_emisor == account.rfc ? issued : received;
        if (left == 0) continue;
        --left;
        // The closing quote and the full old value limit the replacement to the Fecha attribute;
        // FechaTimbrado does not match.
        const QByteArray before = QByteArray(" Fecha=\"") + g.fecha.toUtf8() + '"';
        const QByteArray after = QByteArray(" Fecha=\"") + day.toString(Qt::ISODate).toUtf8() + "T10:00:00\"";
        g.xml.replace(before, after);
        // Numbering continues across calls, so new files do not overwrite earlier ones.
        QFile f(QDir(docs_dir).filePath(QStringLiteral("%1.xml").arg(++next_document_)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(g.xml);
        xmls.push_back(g.xml);
    }
    (*sim)->reload_documents();
    return xmls;
}

// Matches by prefix, so an empty one counts every request received.
int SatWindowTest::received_count(const QString& operation_prefix) const {
    int n = 0;
    for (const satsim::Received& r : (*sim)->received()) {
        if (r.operation.startsWith(operation_prefix)) ++n;
    }
    return n;
}

std::vector<sat::DownloadRequest> SatWindowTest::requests() {
    UnitOfWork uow;
    return sat::account_requests(uow, account.id);
}

const std::vector<QStringList>& SatWindowTest::box_buttons() const { return g_box_buttons; }

}  // namespace quillan::test
