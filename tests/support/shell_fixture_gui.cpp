#include "support/shell_fixture_gui.h"
#include "support/accounts_fixture.h"

#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quillan::test {

const QStringList& all_page_titles() {
    static const QStringList titles = {QStringLiteral("Inicio"),
                                       QStringLiteral("Descargar del SAT"),
                                       QStringLiteral("Comprobantes"),
                                       QStringLiteral("Retenciones"),
                                       QStringLiteral("Pagos (PPD)"),
                                       QStringLiteral("Nómina"),
                                       QStringLiteral("Alertas fiscales"),
                                       QStringLiteral("Estado ante el SAT"),
                                       QStringLiteral("Reportes"),
                                       QStringLiteral("DIOT (beta)"),
                                       QStringLiteral("Importar XML"),
                                       QStringLiteral("Recuperar descargas"),
                                       QStringLiteral("Configuración y respaldos"),
                                       QStringLiteral("Ayuda y soporte")};
    return titles;
}

const QStringList& refreshed_page_titles() {
    static const QStringList titles = {QStringLiteral("Inicio"),
                                       QStringLiteral("Descargar del SAT"),
                                       QStringLiteral("Comprobantes"),
                                       QStringLiteral("Retenciones"),
                                       QStringLiteral("Pagos (PPD)"),
                                       QStringLiteral("Nómina"),
                                       QStringLiteral("Alertas fiscales"),
                                       QStringLiteral("Estado ante el SAT"),
                                       QStringLiteral("Configuración y respaldos")};
    return titles;
}

void ShellTest::SetUp() {
    env.prepare_data_folder();
    prompts = &ScriptedPrompts::install();
    UnitOfWork uow;
    admin = ensure_admin(uow);
}

void ShellTest::TearDown() { prompts = nullptr; }

std::int64_t ShellTest::add_account(const QString& rfc, const QString& name) {
    UnitOfWork uow;
    const std::int64_t id = test::insert_account(uow, rfc, name);
    uow.commit();
    return id;
}

void ShellTest::add_cfdi(const std::map<QString, SqlValue>& values) {
    UnitOfWork uow;
    add_cfdi(uow, values);
    uow.commit();
}

void ShellTest::add_cfdi(UnitOfWork& uow, const std::map<QString, SqlValue>& values) {
    QStringList columns;
    std::vector<SqlValue> bound;
    auto info = uow.query("SELECT name, type FROM pragma_table_info('cfdi') WHERE name <> 'id'");
    while (info->executeStep()) {
        const QString column = col_text(*info, 0);
        const QString type = col_text(*info, 1).toUpper();
        columns << column;
        auto given = values.find(column);
        if (given != values.end()) {
            bound.push_back(given->second);
        } else if (type.startsWith(QLatin1String("VARCHAR")) || type.contains(QLatin1String("TEXT"))) {
            bound.push_back(QString());
        } else {
            bound.push_back(0);
        }
    }
    QStringList marks;
    for (qsizetype i = 0; i < columns.size(); ++i) marks << QStringLiteral("?");
    uow.exec(QStringLiteral("INSERT INTO cfdi (%1) VALUES (%2)")
                 .arg(columns.join(QLatin1Char(',')), marks.join(QLatin1Char(',')))
                 .toStdString(),
             bound);
}

std::vector<PageEntry> ShellTest::stand_in_pages(const QStringList& titles) {
    std::vector<PageEntry> pages;
    for (const QString& title : titles) {
        PageEntry page_entry;
        page_entry.id = *page_id_of(title);
        page_entry.build = [this, title](Shell&) -> QWidget* {
            auto* page = new QWidget;
            auto* layout = new QVBoxLayout(page);
            layout->addWidget(new QLabel(title, page));
            auto table = page_tables.find(title);
            if (table != page_tables.end()) {
                auto* t = new QTableWidget(0, table->second.second, page);
                t->setObjectName(table->second.first);
                QStringList headers;
                for (int c = 0; c < table->second.second; ++c) headers << QStringLiteral("H%1").arg(c);
                t->setHorizontalHeaderLabels(headers);
                layout->addWidget(t);
            }
            return page;
        };
        if (refreshed_page_titles().contains(title)) {
            page_entry.refresh = [this, title](QWidget&) { ++refreshed[title]; };
        }
        pages.push_back(std::move(page_entry));
    }
    return pages;
}

std::unique_ptr<Main> ShellTest::make_main(std::int64_t rfc_id, bool tray) {
    return make_main(rfc_id, stand_in_pages(), tray);
}

std::unique_ptr<Main> ShellTest::make_main(std::int64_t rfc_id, std::vector<PageEntry> pages, bool tray) {
    Main::Options options;
    options.pages = std::move(pages);
    options.tray = tray;
    options.timers = false;
    return std::make_unique<Main>(admin, rfc_id, std::move(options));
}

}  // namespace quillan::test
