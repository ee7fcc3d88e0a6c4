// The custom report designer tab of the reports page, driven through its real widgets on the real window.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>

#include "core/clock.h"
#include "core/config.h"
#include "gui/pages/reports_custom_tab.h"
#include "gui/pages/reports_page.h"
#include "gui/toast.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

// An invoice with two concepts; its root carries a schema location that must not be offered as a field.
const char* INVOICE = R"X(<?xml version="1.0" encoding="UTF-8"?>
<cfdi:Comprobante xmlns:cfdi="http://www.sat.gob.mx/cfd/4" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
 xsi:schemaLocation="http://www.sat.gob.mx/cfd/4 cfdv40.xsd" Version="4.0" Folio="A1" Total="174.00">
 <cfdi:Emisor Rfc="AAA010101AAA" Nombre="Emisora"/>
 <cfdi:Receptor Rfc="BBB010101BBB" Nombre="Cliente"/>
 <cfdi:Conceptos>
  <cfdi:Concepto Importe="100.00" Descripcion="Uno"/>
  <cfdi:Concepto Importe="50.00" Descripcion="Dos"/>
 </cfdi:Conceptos>
</cfdi:Comprobante>
)X";

// A payment receipt without concepts: one row in any mode.
const char* PAYMENT = R"X(<?xml version="1.0" encoding="UTF-8"?>
<cfdi:Comprobante xmlns:cfdi="http://www.sat.gob.mx/cfd/4" Version="4.0" Folio="P1" Total="0">
 <cfdi:Emisor Rfc="AAA010101AAA" Nombre="Emisora"/>
 <cfdi:Complemento>
  <pago20:Pagos xmlns:pago20="http://www.sat.gob.mx/Pagos20"><pago20:Pago Monto="300.00"/></pago20:Pagos>
 </cfdi:Complemento>
</cfdi:Comprobante>
)X";

// The hardened reader refuses entity declarations: the file is left out and named.
const char* WITH_ENTITY = R"X(<?xml version="1.0"?>
<!DOCTYPE c [<!ENTITY x "boom">]>
<Comprobante Folio="&x;"/>
)X";

// Starts each test with four CFDI rows: three have an XML on disk, and one of those three cannot
// be read. The counts in the tests follow from this: 3 files analysed, 1 left out, and 3 report
// rows when there is one per concept (two for the invoice, one for the payment).
class CustomTabTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // The clock stands on 31 January 2025, the month of all rows added in these tests, so
        // results do not hang on the day they are run.
        Clock::set_fixed(QDateTime(QDate(2025, 1, 31), QTime(10, 15), Qt::LocalTime).toUTC());
        rfc_id = add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Empresa Uno"));
        // Newest first: the invoice, the payment, the unreadable file; a row whose XML is gone is not chosen.
        add_row(QStringLiteral("INV"), QStringLiteral("2025-01-20T10:00:00"), write_xml("inv.xml", INVOICE));
        add_row(QStringLiteral("PAY"), QStringLiteral("2025-01-10T10:00:00"), write_xml("pay.xml", PAYMENT));
        // The path is kept because the log names the file that was left out, and tests compare
        // against it.
        entity_path = write_xml("entity.xml", WITH_ENTITY);
        add_row(QStringLiteral("ENT"), QStringLiteral("2025-01-05T10:00:00"), entity_path);
        // Nothing writes xml/no.xml, so this row has a path but no file behind it.
        add_row(QStringLiteral("GONE"), QStringLiteral("2025-01-04T10:00:00"), env.path(QStringLiteral("xml/no.xml")));
        open_window();
    }
    void TearDown() override {
        // The window goes first, while the fixed clock and what the base fixture set up are still
        // there for anything it does on closing.
        window.reset();
        Clock::set_fixed(QDateTime());
        ShellTest::TearDown();
    }

    void open_window() {
        // The old window is destroyed before the new one is built, so two never exist at once.
        // From here until the assignments below, page and tab point to nothing usable. Tests call
        // this again to see what survives in files rather than in widgets.
        window.reset();
        window = make_main(rfc_id, {PageEntry{PageId::Reportes, build_reports, {}}});
        page = qobject_cast<ReportsPage*>(window->page(PageId::Reportes));
        ASSERT_NE(page, nullptr);
        tab = page->custom_tab;
        ASSERT_NE(tab, nullptr);
    }
    // The returned path is what goes into a row's xml_path. Writing under the same name again
    // would change the file behind an earlier row.
    QString write_xml(const char* name, const char* text) {
        return env.write(QStringLiteral("xml/") + QString::fromUtf8(name), QByteArray(text));
    }
    void add_row(const QString& uuid, const QString& fecha, const QString& xml_path) {
        add_cfdi({{QStringLiteral("rfc_owner"), QStringLiteral("AAA010101AAA")},
                  {QStringLiteral("uuid"), uuid},
                  {QStringLiteral("fecha"), fecha},
                  {QStringLiteral("rfc_emisor"), QStringLiteral("AAA010101AAA")},
                  {QStringLiteral("rfc_receptor"), QStringLiteral("BBB010101BBB")},
                  {QStringLiteral("xml_path"), xml_path}});
    }

    void settle() {
        // Waits for both conditions, since tasks and the generation need not end at the same
        // moment. On a timeout the ASSERT returns only from this helper: the test is marked as
        // failed but its next lines still run.
        ASSERT_TRUE(wait_until([&] { return window->tasks_running() == 0 && !tab->generating(); }));
    }
    void detect() {
        tab->detect_button->click();
        settle();
    }
    // Skipping empty parts makes a cleared output count as 0 lines instead of one empty line.
    QStringList log_lines() const { return page->output->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    // Reads the field keys in table order from the user data of the second column, not from its
    // text. With visible_only, rows hidden by the search are left out, and positions in the list
    // then no longer match table rows.
    QStringList keys(bool visible_only = false) const {
        QStringList out;
        for (int row = 0; row < tab->fields_table->rowCount(); ++row) {
            if (visible_only && tab->fields_table->isRowHidden(row)) continue;
            out << tab->fields_table->item(row, 1)->data(Qt::UserRole).toString();
        }
        return out;
    }
    // Works because keys() without the filter has one entry per table row. A key that is not there
    // gives -1, which callers must not pass on blindly: item() returns null for it.
    int row_of(const QString& key) const { return static_cast<int>(keys().indexOf(key)); }
    void tick(const QString& key, const QString& name = QString()) {
        const int row = row_of(key);
        ASSERT_GE(row, 0) << key.toStdString();
        tab->fields_table->item(row, 0)->setCheckState(Qt::Checked);
        // Null and blank differ here: leaving the argument out keeps the name that detection gave,
        // while a blank string such as two spaces is written into the cell.
        if (!name.isNull()) tab->fields_table->item(row, 2)->setText(name);
    }
    // Gives the selection as the tab itself reports it, in the form key=label, so a comparison
    // covers both which fields are chosen and what they are called.
    QStringList ticked() const {
        QStringList out;
        for (const auto& field : tab->selected_custom_fields()) out << field.key + QLatin1Char('=') + field.label;
        return out;
    }
    // Folio renamed, the concept's amount with its name cleared (it falls back to the key's label), one row
    // per concept.
    void choose_folio_and_amount() {
        // The fields table has no rows until detection has run, so ticking must come after it.
        detect();
        tick(QStringLiteral("Comprobante.Folio"), QStringLiteral("Mi folio"));
        tick(QStringLiteral("Concepto.Importe"), QStringLiteral("  "));
        tab->mode_combo->setCurrentText(QStringLiteral("Una fila por Concepto"));
    }
    static QString texts_of(const QTableWidget* table, int row) {
        QStringList cells;
        // Every cell needs an item, even an empty one, as its text is read without a null check.
        // Cells are joined with a bar: a payment without concepts reads P1 and a bar with nothing
        // after it.
        for (int column = 0; column < table->columnCount(); ++column) cells << table->item(row, column)->text();
        return cells.join(QLatin1Char('|'));
    }

    std::int64_t rfc_id = 0;
    QString entity_path;
    // Owns the widgets. The page and tab pointers below belong to this window and must not be used
    // after it is reset.
    std::unique_ptr<Main> window;
    ReportsPage* page = nullptr;
    CustomReportTab* tab = nullptr;
};

TEST_F(CustomTabTest, LayoutAndScreenshot) {
    EXPECT_EQ(page->tabs->widget(1), tab);
    EXPECT_GE(tab->template_combo->minimumWidth(), 230);
    QStringList modes;
    for (int i = 0; i < tab->mode_combo->count(); ++i) modes << tab->mode_combo->itemText(i);
    EXPECT_EQ(modes, (QStringList{QStringLiteral("Una fila por CFDI"), QStringLiteral("Una fila por Concepto"),
                                  QStringLiteral("Una fila por Pago"), QStringLiteral("Una fila por DoctoRelacionado"),
                                  QStringLiteral("Una fila por CfdiRelacionado")}));
    EXPECT_EQ(tab->mode_combo->currentIndex(), 0);
    EXPECT_EQ(tab->search_edit->placeholderText(), QStringLiteral("Buscar campo..."));
    EXPECT_EQ(tab->select_all->text(), QStringLiteral("Seleccionar todos"));
    QStringList groups;
    for (auto* group : tab->findChildren<QGroupBox*>()) groups << group->title();
    // Sorted so that the comparison does not depend on how the group boxes are nested in the tab.
    groups.sort();
    EXPECT_EQ(groups, (QStringList{QStringLiteral("Campos disponibles del XML"), QStringLiteral("Formato del reporte"),
                                   QStringLiteral("Vista previa / columnas seleccionadas")}));
    EXPECT_EQ(qobject_cast<QGroupBox*>(tab->splitter->widget(0))->title(),
              QStringLiteral("Campos disponibles del XML"));
    QStringList headers;
    for (int c = 0; c < tab->fields_table->columnCount(); ++c)
        headers << tab->fields_table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers,
              (QStringList{QStringLiteral("Usar"), QStringLiteral("Campo"), QStringLiteral("Nombre en reporte")}));
    EXPECT_TRUE(tab->fields_table->horizontalHeader()->stretchLastSection());
    EXPECT_EQ(tab->splitter->count(), 2);
    // isVisibleTo asks whether the widget would show if the tab did, so the check holds even while
    // the window is not on screen. isVisible would be false there for any widget and prove
    // nothing.
    EXPECT_FALSE(tab->progress_bar->isVisibleTo(tab));
    EXPECT_FALSE(tab->cancel_button->isVisibleTo(tab));

    // What a user sees after detecting and previewing, and while the file is being saved, at the window's
    // usual size. QUILLAN_SCREENSHOT_DIR keeps the pictures for a look.
    choose_folio_and_amount();
    tab->preview_button->click();
    settle();
    window->resize(1400, 900);
    window->open_page(PageId::Reportes);
    page->tabs->setCurrentIndex(1);
    window->show();
    const QString keep = qEnvironmentVariable("QUILLAN_SCREENSHOT_DIR");
    // Each picture goes to the test's own folder, where it is checked, and is copied elsewhere
    // only when the variable is set. The ASSERT leaves just this lambda, not the test.
    auto shoot = [&](const QString& name) {
        const QString shot = env.path(name);
        ASSERT_TRUE(window->grab().save(shot));
        EXPECT_GT(QFileInfo(shot).size(), 0);
        if (keep.isEmpty()) return;
        QDir().mkpath(keep);
        // QFile::copy does not overwrite, so a picture from an earlier run has to be removed
        // first.
        QFile::remove(QDir(keep).filePath(name));
        QFile::copy(shot, QDir(keep).filePath(name));
    };
    shoot(QStringLiteral("custom_tab.png"));
    // Runs at the moment a prompt is shown, which is the only point where the tab can be caught
    // waiting for the file name. It refers to locals of this test, so settle() must end the
    // generation before they go away.
    prompts->on_show = [&](const PromptRecord& record) {
        if (record.kind == QStringLiteral("save_file")) shoot(QStringLiteral("custom_tab_saving.png"));
    };
    tab->csv_button->click();
    settle();
    EXPECT_EQ(prompts->find(QStringLiteral("save_file")).size(), 1u);
}

TEST_F(CustomTabTest, DetectionSearchAndSelectAll) {
    detect();
    const QStringList found = keys();
    // Known keys first in their table's order, then the rest as first met; each key once.
    EXPECT_EQ(found.mid(0, 6), (QStringList{QStringLiteral("Comprobante.Version"), QStringLiteral("Comprobante.Folio"),
                                            QStringLiteral("Comprobante.Total"), QStringLiteral("Emisor.Rfc"),
                                            QStringLiteral("Emisor.Nombre"), QStringLiteral("Receptor.Rfc")}));
    // The invoice has two concepts with this attribute, yet the key is listed once.
    EXPECT_EQ(found.count(QStringLiteral("Concepto.Importe")), 1);
    EXPECT_TRUE(found.contains(QStringLiteral("Pago.Monto")));
    for (const QString& key : found) EXPECT_FALSE(key.contains(QStringLiteral("schemaLocation"))) << key.toStdString();
    // A known key has a label of its own; the one below has its label built from the element and
    // attribute names.
    EXPECT_EQ(tab->fields_table->item(row_of(QStringLiteral("Emisor.Rfc")), 2)->text(), QStringLiteral("RFC emisor"));
    EXPECT_EQ(tab->fields_table->item(row_of(QStringLiteral("Concepto.Importe")), 2)->text(),
              QString::fromUtf8("Concepto · Importe"));
    EXPECT_TRUE(tab->selected_custom_fields().empty());
    const QStringList lines = log_lines();
    ASSERT_EQ(lines.size(), 3) << lines.join(QLatin1Char('\n')).toStdString();
    // The unreadable file counts among the 3 analysed, while the row whose XML is gone does not.
    EXPECT_EQ(lines[0], QStringLiteral("Campos XML detectados: %1 en 3 XML analizados.").arg(found.size()));
    EXPECT_TRUE(
        lines[1].startsWith(QStringLiteral("XML omitido, no se pudo leer: ") + entity_path + QStringLiteral(" (")))
        << lines[1].toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("1 XML no se pudieron leer y no se incluyeron."));

    // The search matches key and label together; select all ticks only what it shows.
    tab->search_edit->setText(QStringLiteral("  RFC "));
    // The blanks around the search text are dropped first; taken literally, two spaces before RFC
    // would match nothing.
    EXPECT_EQ(keys(true), (QStringList{QStringLiteral("Emisor.Rfc"), QStringLiteral("Receptor.Rfc")}));
    tab->select_all->setChecked(true);
    EXPECT_EQ(ticked(),
              (QStringList{QStringLiteral("Emisor.Rfc=RFC emisor"), QStringLiteral("Receptor.Rfc=RFC receptor")}));
    tab->search_edit->setText(QStringLiteral("emisora"));  // a value, not a key or label: nothing shows
    EXPECT_TRUE(keys(true).isEmpty());
    tab->search_edit->clear();
    EXPECT_EQ(keys(true), found);
    // With the search cleared all rows show again, so unticking reaches the two that were ticked
    // under the filter.
    tab->select_all->setChecked(false);
    EXPECT_TRUE(tab->selected_custom_fields().empty());
}

TEST_F(CustomTabTest, PreviewShowsTheFirstRowsWithTheChosenNames) {
    choose_folio_and_amount();
    // Clears the lines left by detection, so that the count further down is the preview's own.
    page->output->clear();
    tab->preview_button->click();
    settle();
    ASSERT_EQ(tab->preview_table->columnCount(), 2);
    EXPECT_EQ(tab->preview_table->horizontalHeaderItem(0)->text(), QStringLiteral("Mi folio"));
    EXPECT_EQ(tab->preview_table->horizontalHeaderItem(1)->text(), QString::fromUtf8("Concepto · Importe"));
    // Two rows for the invoice's concepts plus one for the payment, which has no concept and
    // leaves the amount blank.
    ASSERT_EQ(tab->preview_table->rowCount(), 3);
    EXPECT_EQ(texts_of(tab->preview_table, 0), QStringLiteral("A1|100.00"));
    EXPECT_EQ(texts_of(tab->preview_table, 1), QStringLiteral("A1|50.00"));
    EXPECT_EQ(texts_of(tab->preview_table, 2), QStringLiteral("P1|"));
    EXPECT_EQ(log_lines().size(), 2);  // the unreadable file, named, and the count
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());

    tab->mode_combo->setCurrentText(QStringLiteral("Una fila por CFDI"));
    tab->preview_button->click();
    settle();
    // One row per CFDI: the invoice gives its first concept's amount, 100.00, and its second
    // concept adds no row.
    ASSERT_EQ(tab->preview_table->rowCount(), 2);
    EXPECT_EQ(texts_of(tab->preview_table, 0), QStringLiteral("A1|100.00"));
}

TEST_F(CustomTabTest, DetectionAndPreviewSkipMissingFilesAndStopAtTheirLimits) {
    // Newest first: 120 CFDI whose XML is gone, then 105 invoices of two concepts each, then the fixture's.
    {
        // All rows share one unit of work, passed to add_cfdi, and become visible to the page with
        // the single commit at the end.
        UnitOfWork uow;
        auto row = [&](const QString& uuid, const QString& fecha, const QString& xml) {
            add_cfdi(uow, {{QStringLiteral("rfc_owner"), QStringLiteral("AAA010101AAA")},
                           {QStringLiteral("uuid"), uuid},
                           {QStringLiteral("fecha"), fecha},
                           {QStringLiteral("xml_path"), xml}});
        };
        // 120 is above the limit of 100 on purpose: if missing files used up the limit, detection
        // would stop before it met a readable one.
        for (int i = 0; i < 120; ++i)
            row(QStringLiteral("GONE-%1").arg(i), QStringLiteral("2025-01-25T10:00:00"),
                env.path(QStringLiteral("xml/gone%1.xml").arg(i)));
        // 105 files exceed the limit by 5. Their date lies between the missing ones and the
        // fixture's rows, which pushes the payment and the unreadable file beyond the first 100.
        for (int i = 0; i < 105; ++i)
            row(QStringLiteral("MANY-%1").arg(i), QStringLiteral("2025-01-22T10:00:00"),
                write_xml(QStringLiteral("many%1.xml").arg(i).toUtf8().constData(), INVOICE));
        uow.commit();
    }
    detect();
    ASSERT_FALSE(log_lines().isEmpty());
    EXPECT_EQ(log_lines()[0], QStringLiteral("Campos XML detectados: %1 en 100 XML analizados.").arg(keys().size()));
    EXPECT_EQ(log_lines().size(), 1);  // the unreadable file is past the first 100
    // Only the payment has this field, so its absence shows that detection stopped before reaching
    // it.
    EXPECT_FALSE(keys().contains(QStringLiteral("Pago.Monto")));

    tick(QStringLiteral("Concepto.Importe"));
    tab->mode_combo->setCurrentText(QStringLiteral("Una fila por Concepto"));
    tab->preview_button->click();
    settle();
    // The 105 invoices would give 210 rows at two concepts each; the preview stops at 100.
    ASSERT_EQ(tab->preview_table->rowCount(), 100);
    EXPECT_EQ(tab->preview_table->item(0, 0)->text(), QStringLiteral("100.00"));
    // Rows 2k and 2k+1 belong to invoice k. Row 99 is 2 x 49 + 1, the second concept of the
    // fiftieth invoice, hence 50.00.
    EXPECT_EQ(tab->preview_table->item(99, 0)->text(), QStringLiteral("50.00"));
}

TEST_F(CustomTabTest, RefusedInputShowsItsBoxAndStartsNothing) {
    struct Case {
        std::function<void()> arrange;
        std::function<void()> act;
        QString title;
        QString text;
    };
    const QString bad_dates = QStringLiteral("La fecha final no puede ser anterior a la inicial.");
    auto backwards = [&] { page->date_to->setDate(page->date_from->date().addDays(-1)); };
    auto restore = [&] { page->date_to->setDate(QDate(2025, 1, 31)); };
    // No field is ticked in any case, so the first preview case also fixes the order of the
    // checks: with both faults present, the dates are reported and not the missing selection. Each
    // case sets the dates it needs and does not rely on the one before.
    const Case cases[] = {
        {backwards, [&] { tab->detect_button->click(); }, QStringLiteral("Reporte personalizado"), bad_dates},
        {backwards, [&] { tab->preview_button->click(); }, QStringLiteral("Vista previa"), bad_dates},
        {restore, [&] { tab->preview_button->click(); }, QStringLiteral("Vista previa"),
         QStringLiteral("Seleccione al menos un campo.")},
        {restore, [&] { tab->csv_button->click(); }, QStringLiteral("Reporte personalizado"),
         QStringLiteral("Seleccione al menos un campo.")},
        {restore, [&] { tab->save_button->click(); }, QStringLiteral("Plantilla"),
         QStringLiteral("Seleccione campos primero.")},
    };
    for (const Case& c : cases) {
        // Emptied per case, since exactly one box is expected and both titles and texts repeat
        // between cases.
        prompts->shown.clear();
        c.arrange();
        c.act();
        // Read straight after the click, without settle(): a refusal must come before any task is
        // started.
        EXPECT_EQ(window->tasks_running(), 0);
        const auto boxes = prompts->find(QStringLiteral("warning"), c.title);
        ASSERT_EQ(boxes.size(), 1u) << c.text.toStdString();
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_FALSE(tab->progress_bar->isVisibleTo(tab));
    }
    EXPECT_TRUE(log_lines().isEmpty());
}

TEST_F(CustomTabTest, GeneratesTheCsvInTheBackgroundAndSavesIt) {
    choose_folio_and_amount();
    const QString path = env.path(QStringLiteral("salida/personalizado.csv"));
    prompts->files.push_back(path);
    page->output->clear();
    // When the save dialog opens every file has been read and the display says so; the cancel is over.
    int bar_value = -1;
    int bar_max = -1;
    bool cancel_enabled = true;
    prompts->on_show = [&](const PromptRecord& record) {
        if (record.kind != QStringLiteral("save_file")) return;
        bar_value = tab->progress_bar->value();
        bar_max = tab->progress_bar->maximum();
        cancel_enabled = tab->cancel_button->isEnabled();
    };
    tab->csv_button->click();
    // These checks come before settle(), while the generation is still under way.
    EXPECT_TRUE(tab->generating());
    EXPECT_TRUE(tab->progress_bar->isVisibleTo(tab));
    EXPECT_TRUE(tab->cancel_button->isVisibleTo(tab));
    EXPECT_FALSE(tab->csv_button->isEnabled());
    settle();
    // The maximum is 3 because the unreadable file is counted as a step too.
    EXPECT_EQ(bar_max, 3);
    EXPECT_EQ(bar_value, 3);
    EXPECT_FALSE(cancel_enabled);
    EXPECT_FALSE(tab->progress_bar->isVisibleTo(tab));
    EXPECT_TRUE(tab->csv_button->isEnabled());
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());
    ASSERT_EQ(prompts->find(QStringLiteral("save_file"), QStringLiteral("Guardar archivo")).size(), 1u);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Expects the UTF-8 byte order mark, CRLF line ends and the middle dot as the bytes C2 B7. The
    // escape BF ends there only because M is not a hex digit; a header starting with A to F would
    // be swallowed by it and need a split literal.
    EXPECT_EQ(file.readAll(), QByteArray("\xEF\xBB\xBFMi folio,Concepto \xC2\xB7 Importe\r\n"
                                         "A1,100.00\r\nA1,50.00\r\nP1,\r\n"));
    const QStringList lines = log_lines();
    // The file left out, the count of such files and the final message; the middle line is not
    // compared here.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("XML omitido, no se pudo leer: ") + entity_path));
    EXPECT_EQ(lines[2], QStringLiteral("Reporte personalizado generado: ") + path);
    EXPECT_EQ(window->toast_frame->message_label->text(),
              QStringLiteral("Reporte personalizado: personalizado.csv guardado."));
}

TEST_F(CustomTabTest, CancelledGenerationSavesNothing) {
    choose_folio_and_amount();
    const QString path = env.path(QStringLiteral("salida/cancelado.csv"));
    prompts->files.push_back(path);
    page->output->clear();
    tab->excel_button->click();
    ASSERT_TRUE(tab->cancel_button->isVisibleTo(tab));
    // Clicked before events are processed again, so the cancel arrives while the generation is
    // still open.
    tab->cancel_button->click();
    EXPECT_FALSE(tab->cancel_button->isEnabled());
    EXPECT_EQ(tab->progress_bar->format(), QString::fromUtf8("Cancelando…"));
    settle();
    EXPECT_TRUE(prompts->find(QStringLiteral("save_file")).empty());
    EXPECT_FALSE(QFile::exists(path));
    // Looks at the whole folder, so a partial file under some other name would be noticed as well.
    EXPECT_TRUE(QDir(env.path(QStringLiteral("salida"))).isEmpty());
    EXPECT_TRUE(log_lines().contains(
        QStringLiteral("Generación del reporte personalizado cancelada; no se guardó ningún archivo.")));
    EXPECT_FALSE(tab->progress_bar->isVisibleTo(tab));
    EXPECT_TRUE(tab->excel_button->isEnabled());

    // The next generation is not affected by the earlier cancel.
    tab->csv_button->click();
    // No new path is queued for this run. The cancelled one never opened its dialog, so its path
    // is still waiting and is used now, which is why the file checked next is cancelado.csv.
    settle();
    EXPECT_TRUE(QFile::exists(path));

    // Closing the window while a generation runs stops it; no dialog opens afterwards.
    prompts->shown.clear();
    prompts->files.push_back(env.path(QStringLiteral("salida/cerrado.csv")));
    tab->csv_button->click();
    // No settle() can follow, as it would use the window and tab that are gone. Processing events
    // instead gives anything still queued the chance to open a dialog wrongly.
    window.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(prompts->find(QStringLiteral("save_file")).empty());
    EXPECT_FALSE(QFile::exists(env.path(QStringLiteral("salida/cerrado.csv"))));
}

TEST_F(CustomTabTest, TemplatesSaveLoadAndDelete) {
    choose_folio_and_amount();
    prompts->texts.push_back(QStringLiteral("  Conceptos  "));
    tab->save_button->click();
    EXPECT_EQ(prompts->find(QStringLiteral("information"), QStringLiteral("Plantilla")).size(), 1u);
    ASSERT_EQ(tab->template_combo->count(), 1);
    EXPECT_EQ(tab->template_combo->itemText(0), QStringLiteral("Conceptos"));
    // Holds keys and names together, so the comparisons after loading also cover the renamed
    // folio.
    const QStringList saved = ticked();

    // A blank name saves nothing.
    prompts->texts.push_back(QStringLiteral("   "));
    tab->save_button->click();
    EXPECT_EQ(tab->template_combo->count(), 1);

    // In a new window the table is empty: loading detects first, then ticks the template's rows.
    open_window();
    ASSERT_EQ(tab->template_combo->currentText(), QStringLiteral("Conceptos"));
    tab->load_button->click();
    settle();
    EXPECT_EQ(ticked(), saved);
    EXPECT_EQ(tab->mode_combo->currentText(), QStringLiteral("Una fila por Concepto"));

    // Loading again unticks what the template does not hold.
    tick(QStringLiteral("Emisor.Rfc"));
    tab->mode_combo->setCurrentIndex(0);
    // The table is already filled, so loading takes effect within the click and needs no settle(),
    // unlike the first load.
    tab->load_button->click();
    EXPECT_EQ(ticked(), saved);

    // Each queued answer serves one question: No must leave the template in place, then Yes
    // removes it.
    prompts->questions.push_back(QMessageBox::No);
    tab->delete_button->click();
    EXPECT_EQ(tab->template_combo->count(), 1);
    prompts->questions.push_back(QMessageBox::Yes);
    tab->delete_button->click();
    const auto asked = prompts->find(QStringLiteral("question"), QStringLiteral("Eliminar plantilla"));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].text, QString::fromUtf8("¿Eliminar 'Conceptos'?"));
    EXPECT_EQ(tab->template_combo->count(), 0);
    // Reads the file again, since an empty combo alone would not show that the template is gone
    // from disk.
    EXPECT_TRUE(reports::load_templates().templates.empty());
}

TEST_F(CustomTabTest, CorruptTemplatesFileIsKeptAsideAndReported) {
    // This is valid JSON of the wrong shape, with a number where the list of fields belongs. The
    // later cases use a cut-off array and plain text, so both kinds of damage are covered.
    const QByteArray broken("{\"Mias\": {\"fields\": 5}}");
    // env.write takes paths relative to its root, so the full templates path has to be converted.
    env.write(QDir(env.root()).relativeFilePath(reports::templates_path()), broken);

    // Opening the page: the output area and a toast say where the file went.
    open_window();
    const QStringList lines = log_lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(
        lines[0].startsWith(QStringLiteral("El archivo de plantillas no se pudo leer; se conservó aparte como ")))
        << lines[0].toStdString();
    // Takes what follows the first " como " and drops the closing full stop: a line ending in
    // "aparte como X." gives X. The message shows native separators, hence the conversion on the
    // next line.
    const QString aside = lines[0].section(QStringLiteral(" como "), 1).chopped(1);
    QFile kept(QDir::fromNativeSeparators(aside));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << aside.toStdString();
    EXPECT_EQ(kept.readAll(), broken);
    ASSERT_TRUE(wait_until([&] { return window->toast_frame->message_label->text() == lines[0]; }));
    EXPECT_EQ(tab->template_combo->count(), 0);

    // Broken while the page is open: loading warns and leaves the table as it was.
    choose_folio_and_amount();
    prompts->texts.push_back(QStringLiteral("Mias"));
    tab->save_button->click();
    ASSERT_EQ(tab->template_combo->currentText(), QStringLiteral("Mias"));
    // Makes the selection differ from the saved template, so a load that went ahead in spite of
    // the broken file would change it and be noticed.
    tick(QStringLiteral("Emisor.Rfc"));
    const QStringList before = ticked();
    env.write(QDir(env.root()).relativeFilePath(reports::templates_path()), "[1, 2");
    tab->load_button->click();
    ASSERT_EQ(prompts->find(QStringLiteral("warning"), QStringLiteral("Plantilla")).size(), 1u);
    EXPECT_EQ(ticked(), before);
    EXPECT_EQ(tab->template_combo->count(), 0);
    // The box from loading is cleared so that the counts below concern the save alone.
    prompts->shown.clear();

    // Broken again: saving warns in a box and keeps the file aside too.
    env.write(QDir(env.root()).relativeFilePath(reports::templates_path()), "no es json");
    prompts->texts.push_back(QStringLiteral("Nueva"));
    tab->save_button->click();
    const auto boxes = prompts->find(QStringLiteral("warning"), QStringLiteral("Plantilla"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("El archivo de plantillas no se pudo leer")));
    // The warning does not stop the save: the confirmation appears as well.
    EXPECT_EQ(prompts->find(QStringLiteral("information"), QStringLiteral("Plantilla")).size(), 1u);
    const auto now = reports::load_templates();
    EXPECT_TRUE(now.warning.isEmpty());
    // Mias went aside with the damaged file, so the fresh one holds just Nueva and reads without a
    // warning.
    ASSERT_EQ(now.templates.size(), 1u);
    EXPECT_EQ(now.templates.begin()->first, QStringLiteral("Nueva"));
}

}  // namespace
}  // namespace quillan::test
