/*
 * Drives the downloads page as a user would and compares its cards, table, detail text, boxes and
 * toasts with the database and with what the simulator received. Where a test answers a box, the
 * answer is queued in prompts before the click that opens it, because the click consumes it.
 * Clicks that start background work are followed by wait_idle before the outcome is read. A row
 * written after the window has opened needs refresh_sat before select can find it, and select
 * fails the test when the id is not listed.
 */
#include "sat_page_fixture.h"

namespace quillan::test {
namespace {

using namespace quillan::sat;

// Seven requests are split among the cards: done counts 1, waiting counts preparing and sent,
// errors count refused and error. The request that ended without packages adds to none of these
// three, and neither does the hidden failure.
TEST_F(SatPageTest, CountersAndViews) {
    const std::int64_t done = add_request(STATUS_DESCARGADA, DIRECTION_EMITIDOS, QStringLiteral("A-1"),
                                          QStringLiteral("Terminada. Paquetes: 1 | XML nuevos: 12 | Duplicados: 3"));
    const std::int64_t empty = add_request(STATUS_TERMINADA_SIN_PAQUETES);
    const std::int64_t preparing = add_request(STATUS_EN_PROCESO);
    const std::int64_t sent = add_request(STATUS_SOLICITADA);
    const std::int64_t hidden = add_request(STATUS_ERROR_LOCAL);
    const std::int64_t refused = add_request(STATUS_RECHAZADA, DIRECTION_PAQUETE_RECUPERADO);
    const std::int64_t error = add_request(STATUS_ERROR);
    {
        // Hiding is a row in sat_hidden_requests; the request itself keeps STATUS_ERROR_LOCAL.
        // Everything is committed before the window opens, so the page's first load already sees
        // it.
        UnitOfWork uow;
        uow.exec("INSERT INTO sat_hidden_requests (request_id, hidden_at, reason) VALUES (?, ?, 'x')",
                 {hidden, db_timestamp_now()});
        // More than 999 invoices are needed for the saved card to show its thousands separator.
        // The loop index serves as uuid, which keeps the rows distinct.
        for (int i = 0; i < 1001; ++i) {
            ShellTest::add_cfdi(uow, std::map<QString, SqlValue>{{QStringLiteral("rfc_owner"), TEST_RFC},
                                                                 {QStringLiteral("uuid"), QString::number(i)}});
        }
        uow.commit();
    }
    open_window();
    EXPECT_EQ(page->done_card->value_label->text(), QStringLiteral("1"));
    EXPECT_EQ(page->waiting_card->value_label->text(), QStringLiteral("2"));
    EXPECT_EQ(page->error_card->value_label->text(), QStringLiteral("2"));
    EXPECT_EQ(page->saved_card->value_label->text(), QStringLiteral("1,001"));

    // Expected ids run newest first, the reverse of the order of creation above. View 0 leaves out
    // the hidden request, 1 keeps the failures that are not hidden, 2 has just the hidden one and
    // 3 has all seven.
    const struct {
        int view;
        std::vector<std::int64_t> ids;
    } views[] = {
        {0, {error, refused, sent, preparing, empty, done}},
        {1, {error, refused}},
        {2, {hidden}},
        {3, {error, refused, hidden, sent, preparing, empty, done}},
    };
    for (const auto& v : views) {
        page->view_combo->setCurrentIndex(v.view);
        EXPECT_EQ(listed(), v.ids) << v.view;
        // The card does not follow the view: it stays at 2 even in view 2, where the single row
        // listed is a hidden failure.
        EXPECT_EQ(page->error_card->value_label->text(), QStringLiteral("2"));
    }

    // The loop ended on view 3. Starting from 0 shows that the click itself brings up view 1.
    page->view_combo->setCurrentIndex(0);
    // The click lands on the number inside the card, not on the card's own surface, so the child
    // label must not swallow it.
    QTest::mouseClick(page->error_card->value_label, Qt::LeftButton);
    EXPECT_EQ(page->view_combo->currentIndex(), 1);
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{error, refused}));

    // What the cells show.
    page->view_combo->setCurrentIndex(3);
    // Making the row current is what fills detail_label, so the selection has to come before the
    // detail text is read.
    select(done);
    const int r = page->table->currentRow();
    EXPECT_EQ(page->table->item(r, 2)->text(), QStringLiteral("Emitidas"));
    EXPECT_EQ(page->table->item(r, 3)->text(), QStringLiteral("01/05/2024"));
    EXPECT_EQ(page->table->item(r, 6)->text(), QStringLiteral("● Descargada"));
    EXPECT_EQ(page->table->item(r, 6)->foreground().color(), QColor(QStringLiteral("#16a34a")));
    EXPECT_EQ(page->table->item(r, 7)->text(), QStringLiteral("100%"));
    // The cell condenses the stored message: new 12 and duplicates 3 are kept and the package
    // count is dropped. The detail text below still carries the message whole.
    EXPECT_EQ(page->table->item(r, 8)->text(), QStringLiteral("12 XML nuevos · 3 ya existían"));
    EXPECT_EQ(page->detail_label->text(),
              QStringLiteral("● Descargada  ·  EMITIDOS  ·  01/05/2024 al 31/05/2024  ·  ID SAT: A-1\n") +
                  QStringLiteral("Terminada. Paquetes: 1 | XML nuevos: 12 | Duplicados: 3"));
    select(refused);
    EXPECT_EQ(page->table->item(page->table->currentRow(), 2)->text(), QStringLiteral("Paquete Recuperado"));
    select(preparing);
    EXPECT_EQ(page->table->item(page->table->currentRow(), 7)->text(), QStringLiteral("En proceso"));
    EXPECT_TRUE(page->detail_label->text().endsWith(
        QStringLiteral("\n\nEl SAT continúa preparando esta solicitud; no es un error. Los CFDI cancelados no se "
                       "entregan al receptor.")));
}

// The limit of 500 applies to the counters as well as the table, in whichever view, while the
// export reads past it.
TEST_F(SatPageTest, TableAndCountersCoverTheNewestFiveHundredAndTheExportHoldsAll) {
    {
        UnitOfWork uow;
        const QString now = db_timestamp_now();
        // The three errors are inserted first, so they are the oldest, and 503 - 500 = 3 leaves
        // exactly them outside the limit: 500 done and 0 errors. All rows share one timestamp, so
        // created_at alone cannot decide which are newest.
        for (int i = 0; i < 503; ++i) {
            uow.exec(
                "INSERT INTO download_requests (rfc_id, requested_by, direction, date_from, date_to, "
                "sat_request_id, status, sat_message, created_at, updated_at) "
                "VALUES (?, ?, 'EMITIDOS', '2024-01-01', '2024-01-31', ?, ?, '', ?, ?)",
                {account.id, admin.id, QStringLiteral("ID-%1").arg(i), i < 3 ? STATUS_ERROR : STATUS_DESCARGADA, now,
                 now});
        }
        uow.commit();
    }
    open_window();
    EXPECT_EQ(page->table->rowCount(), 500);
    EXPECT_EQ(page->done_card->value_label->text(), QStringLiteral("500"));
    EXPECT_EQ(page->error_card->value_label->text(), QStringLiteral("0"));
    page->view_combo->setCurrentIndex(3);
    EXPECT_EQ(page->table->rowCount(), 500);
    EXPECT_EQ(listed().front(), requests().front().id);  // newest first

    const QString path = env.path(QStringLiteral("salida/solicitudes.xlsx"));
    // Queued before the trigger, as the reply to the save prompt that the export opens.
    prompts->files.push_back(path);
    // Menu entries are reached by position, here and in the activity log test; inserting an entry
    // above them shifts these indexes.
    page->more_menu->actions().at(2)->trigger();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const XlsxSheet sheet = read_xlsx(file.readAll());
    EXPECT_EQ(sheet.name, QStringLiteral("Solicitudes SAT"));
    // One heading row plus 503 requests makes 504 the last row, so A505 must be absent. J is the
    // tenth column, which shows that the last row is filled that far.
    EXPECT_TRUE(sheet.cells.count(QStringLiteral("J504")));
    EXPECT_FALSE(sheet.cells.count(QStringLiteral("A505")));
    // The bottom row is the oldest request, one of the three errors that neither the table nor the
    // error card included.
    EXPECT_EQ(sheet.cells.at(QStringLiteral("G504")).value, QStringLiteral("● Error"));
    EXPECT_EQ(toast_text(), QStringLiteral("Solicitudes SAT: solicitudes.xlsx guardado."));
    const auto saves = prompts->find(QStringLiteral("save_file"));
    ASSERT_EQ(saves.size(), 1u);
}

TEST_F(SatPageTest, RefreshKeepsTheSelectedRequestAndTheScrollPosition) {
    std::vector<std::int64_t> ids;
    // Enough rows to make the table scroll; the assertion on the bar's maximum below stops the
    // test if they do not, since an unscrolled table would prove nothing.
    for (int i = 0; i < 80; ++i) ids.push_back(add_request(STATUS_EN_PROCESO));
    open_window();
    const std::int64_t chosen = ids[40];
    select(chosen);
    QScrollBar* bar = page->table->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 10);
    // Set after select, because making a cell current can itself scroll the table.
    bar->setValue(bar->maximum() / 2);
    const int scroll = bar->value();

    // With the newest on top, the chosen request moves from row index 39 to 40. A selection
    // restored by row number would land on its neighbour, so it has to be found again by id.
    add_request(STATUS_SOLICITADA);  // a new row on top
    page->refresh_sat();
    EXPECT_EQ(page->_sat_selected_id(), chosen);
    EXPECT_EQ(bar->value(), scroll);
    EXPECT_TRUE(page->detail_label->text().startsWith(QStringLiteral("● El SAT la está preparando")));
}

TEST_F(SatPageTest, HidingIsOnlyForFailuresAndTheHiddenRequestKeepsBeingVerified) {
    const std::int64_t done = add_request(STATUS_DESCARGADA);
    // A local failure that nevertheless carries a SAT id, so there is still something to ask the
    // SAT about after it is hidden.
    const std::int64_t failed =
        add_request(STATUS_ERROR_LOCAL, DIRECTION_RECIBIDOS, QStringLiteral("A1B2C3D4-0000-4000-8000-0000000000FF"));
    open_window();
    select(done);
    page->omit_button->click();
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Omitir error"));
    EXPECT_EQ(prompts->shown.back().text,
              QStringLiteral("Solo se pueden omitir solicitudes que tengan estado de error."));

    select(failed);
    // Answering No must leave the list as it was; the same request is then selected again and
    // hidden with Yes.
    prompts->questions.push_back(QMessageBox::No);
    page->omit_button->click();
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Omitir visualmente"));
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{failed, done}));

    select(failed);
    prompts->questions.push_back(QMessageBox::Yes);
    page->omit_button->click();
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{done}));
    EXPECT_EQ(page->error_card->value_label->text(), QStringLiteral("0"));
    {
        UnitOfWork uow;
        EXPECT_EQ(uow.scalar_text("SELECT reason FROM sat_hidden_requests WHERE request_id = ?", {failed}),
                  QStringLiteral("Ocultado manualmente por el usuario"));
        // Hiding affects what the page shows and counts, not the follow-up: pending still returns
        // the failed request, and it is the only one, as the downloaded one is finished.
        const auto open = pending(uow);
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].id, failed);
    }

    page->view_combo->setCurrentIndex(2);
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{failed}));
    select(failed);
    // Restoring takes the request out of the hidden view at once, and it returns to its old place
    // in view 0, since its id and status never changed.
    page->restore_button->click();
    EXPECT_TRUE(listed().empty());
    page->view_combo->setCurrentIndex(0);
    EXPECT_EQ(listed(), (std::vector<std::int64_t>{failed, done}));
}

TEST_F(SatPageTest, ManualRequestWarnsAboutDuplicatesAndOffersToReviewTheExistingOne) {
    (*sim)->set_life({{1}, 0, {}});
    open_window();
    page->custom_toggle->click();
    EXPECT_TRUE(page->custom_group->isVisibleTo(page));
    EXPECT_TRUE(page->custom_toggle->text().endsWith(QStringLiteral("▾")));
    page->type_combo->setCurrentText(DIRECTION_RECIBIDOS);
    // The end date is set before the start date, so the order check answers before any search for
    // duplicates.
    page->from_edit->setDate(QDate(2024, 5, 31));
    page->to_edit->setDate(QDate(2024, 5, 1));
    page->create_button->click();
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("SAT"));
    EXPECT_EQ(prompts->shown.back().text, QStringLiteral("La fecha final no puede ser anterior a la inicial."));
    // Before the SAT's lower bound: refused here, nothing created or sent.
    const QDate first = earliest_request_day();
    // Only the start is out of bounds; the end lies ten days after the first allowed day, so the
    // order of the dates is valid and the refusal can come only from the lower bound.
    page->from_edit->setDate(first.addDays(-1));
    page->to_edit->setDate(first.addDays(10));
    page->create_button->click();
    EXPECT_EQ(prompts->shown.back().kind, QStringLiteral("warning"));
    EXPECT_TRUE(prompts->shown.back().text.startsWith(QStringLiteral("El SAT solo entrega CFDI a partir del ") +
                                                      first.toString(QStringLiteral("dd/MM/yyyy"))))
        << prompts->shown.back().text.toStdString();
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ((*sim)->received().size(), 0u);

    // Only a recovered package covers the period: nothing the SAT could be asked about.
    add_request(STATUS_DESCARGADA, DIRECTION_RECIBIDOS, QStringLiteral("PAQUETE:ABC"));
    page->from_edit->setDate(QDate(2024, 5, 1));
    page->to_edit->setDate(QDate(2024, 5, 31));
    page->create_button->click();
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Evitar solicitud SAT duplicada"));
    EXPECT_EQ(
        prompts->shown.back().text,
        QStringLiteral("Ya hay 1 solicitud(es) para el mismo tipo y periodo.\nCrear otra puede agotar el límite de "
                       "solicitudes del SAT."));
    // With no SAT id to verify, the review button is missing and two buttons remain. Nothing is
    // created here: the next box counts 2 requests, the package and the submitted one.
    EXPECT_EQ(box_buttons().back(),
              (QStringList{QStringLiteral("Crear una nueva de todos modos"), QStringLiteral("Cancelar")}));
    EXPECT_TRUE(window->tasks_running() == 0);

    // A request with a SAT id: it can be reviewed instead.
    const DownloadRequest existing = submitted(DIRECTION_RECIBIDOS, QDate(2024, 5, 1), QDate(2024, 5, 31));
    // The first number is the index of the button pressed: 0 reviews the existing request, and 1,
    // used further down, creates a new one anyway.
    prompts->choices.push_back({0, false});
    page->create_button->click();
    EXPECT_EQ(
        prompts->shown.back().text,
        QStringLiteral("Ya hay 2 solicitud(es) para el mismo tipo y periodo.\nEstado de la más reciente: ● Enviada "
                       "al SAT\nCrear otra puede agotar el límite de solicitudes del SAT."));
    EXPECT_EQ(box_buttons().back().size(), 3);
    wait_idle();
    // Reviewing sends one verification and adds no request; the total stays at the package plus
    // the submitted one.
    EXPECT_EQ(received_count(QStringLiteral("VerificaSolicitudDescarga")), 1);
    EXPECT_EQ(toast_text(), QStringLiteral("● El SAT la aceptó. Esperando respuesta del SAT."));
    EXPECT_EQ(requests().size(), 2u);

    // Creating it anyway: the identical request is still open at the SAT, which would answer 5005; the
    // existing one is followed instead and nothing is sent.
    const int sent = received_count(QStringLiteral("SolicitaDescarga"));
    prompts->choices.push_back({1, false});
    page->create_button->click();
    // Read before wait_idle, while the task is still under way: the button stays disabled until it
    // ends, which prevents a second click from starting another request.
    EXPECT_FALSE(page->create_button->isEnabled());
    wait_idle();
    EXPECT_TRUE(page->create_button->isEnabled());
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), sent);
    EXPECT_EQ(toast_text(), QStringLiteral("Ya existe la solicitud #%1 con los mismos criterios; se sigue esa en "
                                           "lugar de enviar otra.")
                                .arg(existing.id));

    // A period nobody asked for goes straight to the SAT.
    const std::size_t boxes = box_buttons().size();
    page->from_edit->setDate(QDate(2024, 6, 1));
    page->to_edit->setDate(QDate(2024, 6, 30));
    page->create_button->click();
    wait_idle();
    EXPECT_EQ(box_buttons().size(), boxes);
    EXPECT_EQ(requests().front().status, STATUS_SOLICITADA);
    EXPECT_EQ(requests().front().date_from, QStringLiteral("2024-06-01"));
    EXPECT_EQ(toast_text(),
              QStringLiteral("Solicitud enviada al SAT. Se descargará automáticamente cuando esté lista."));
}

TEST_F(SatPageTest, VerifyingTheSelectedRequest) {
    open_window();
    page->verify_button->click();
    EXPECT_EQ(prompts->shown.back().text, QStringLiteral("Seleccione una solicitud de la tabla."));
    // The id is not empty, but its LOCAL: form is not one the SAT issued, so the page must refuse
    // it instead of sending it.
    const std::int64_t local = add_request(STATUS_ERROR_LOCAL, DIRECTION_ZIP_OTRO_EQUIPO, QStringLiteral("LOCAL:X"));
    page->refresh_sat();
    select(local);
    page->verify_button->click();
    EXPECT_EQ(prompts->shown.back().text,
              QStringLiteral("Esta solicitud no tiene un ID del SAT que se pueda verificar."));

    // Refused by the SAT: the warning explains it.
    (*sim)->set_life({{5}, 0, QStringLiteral("5001")});
    const DownloadRequest row = submitted(DIRECTION_EMITIDOS, QDate(2024, 5, 1), QDate(2024, 5, 31));
    const DownloadRequest waiting = submitted(DIRECTION_EMITIDOS, QDate(2024, 6, 1), QDate(2024, 6, 30));
    page->refresh_sat();
    select(row.id);
    page->verify_button->click();
    EXPECT_FALSE(page->verify_button->isEnabled());
    wait_idle();
    // Opened after the task has finished, so it reads the status the verification stored. The same
    // unit of work later commits the broken passphrase and reads the waiting request.
    UnitOfWork uow;
    const DownloadRequest now = load_request(uow, row.id);
    ASSERT_EQ(now.status, STATUS_RECHAZADA);
    EXPECT_EQ(prompts->shown.back().kind, QStringLiteral("warning"));
    EXPECT_EQ(prompts->shown.back().title, QStringLiteral("Descarga SAT"));
    // The expected text is built from the stored message and status, so this checks that the box
    // shows that explanation without fixing its wording here.
    EXPECT_EQ(prompts->shown.back().text,
              QStringLiteral("● Rechazada por el SAT\n\n") + explain_sat_error(now.sat_message, now.status));

    // An e.firma that cannot sign is an error with what to do, not a toast with the old status.
    uow.exec("UPDATE rfc_accounts SET encrypted_passphrase = 'no-es-un-token'");
    // Without the commit the verification would still find the working passphrase.
    uow.commit();
    const std::size_t shown = prompts->shown.size();
    const QString toast_before = toast_text();
    select(waiting.id);
    page->verify_button->click();
    wait_idle();
    ASSERT_EQ(prompts->shown.size(), shown + 1);
    EXPECT_EQ(prompts->shown.back().kind, QStringLiteral("warning"));
    EXPECT_TRUE(prompts->shown.back().text.startsWith(
        QStringLiteral("No se pudo verificar la solicitud: la e.firma del RFC no se pudo usar.\n")))
        << prompts->shown.back().text.toStdString();
    EXPECT_TRUE(prompts->shown.back().text.endsWith(QStringLiteral("y vuelva a intentarlo.")));
    // Neither the toast nor the stored status moves: a failure on this side says nothing about the
    // request, which remains SOLICITADA.
    EXPECT_EQ(toast_text(), toast_before);
    EXPECT_EQ(load_request(uow, waiting.id).status, STATUS_SOLICITADA);
}

// Three events are logged and two listed, as IMPORTACION is not a SAT event. An event logged
// without a request id shows a dash in its place.
TEST_F(SatPageTest, ActivityLogListsTheSatEventsNewestFirst) {
    log_event(QStringLiteral("SAT_SOLICITUD"), QStringLiteral("primero"), QStringLiteral("INFO"), 7);
    log_event(QStringLiteral("IMPORTACION"), QStringLiteral("otro"), QStringLiteral("INFO"));
    log_event(QStringLiteral("SAT_SYNC"), QStringLiteral("segundo"), QStringLiteral("ERROR"));
    open_window();
    page->more_menu->actions().at(1)->trigger();
    // The trigger has returned with the dialog still open, so it is looked up by object name among
    // the window's children.
    auto* dialog = window->findChild<QDialog*>(QStringLiteral("SatLogDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Registro de actividad SAT"));
    const QString text = dialog->findChild<QPlainTextEdit*>()->toPlainText();
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Must hold before lines[0] and lines[1] are read; a further SAT event logged while the window
    // opens would also break it.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" | SAT_SYNC | ERROR | Solicitud - | segundo")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" | SAT_SOLICITUD | INFO | Solicitud 7 | primero")));
    dialog->close();
}

}  // namespace
}  // namespace quillan::test
