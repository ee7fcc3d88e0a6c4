// The window's automatic SAT work as the downloads page shows it: the cycle, the daily synchronisation and
// the quick download.
#include "sat_page_fixture.h"

namespace quillan::test {
namespace {

// ---- the automatic cycle ----

TEST_F(SatPageTest, CycleVerifiesTheTenNewestAndReportsOnThePageAndTheFooter) {
    (*sim)->set_life({{2}, 0, {}});
    // Kept in order of creation, so that the check below can tell old requests from new ones by
    // index.
    std::vector<DownloadRequest> rows;
    for (int i = 0; i < 12; ++i) {
        // Twelve back-to-back weeks, 1 to 7 January, 8 to 14 January and so on, so no two requests
        // share their criteria.
        rows.push_back(
            submitted(DIRECTION_RECIBIDOS, QDate(2024, 1, 1).addDays(7 * i), QDate(2024, 1, 7).addDays(7 * i)));
    }
    open_window();
    EXPECT_EQ(window->sat_label->text(), QStringLiteral("Revisión SAT: pendiente"));

    window->sat_cycle().auto_cycle();
    // The cycle runs on its own thread, so control is back here while it works and the page must
    // already show that state.
    EXPECT_TRUE(window->sat_cycle().running());
    EXPECT_FALSE(page->refresh_now_button->isEnabled());
    EXPECT_TRUE(page->cycle_label->text().startsWith(QStringLiteral("↻ Revisando")));
    wait_idle();

    EXPECT_EQ(received_count(QStringLiteral("VerificaSolicitudDescarga")), 10);
    // Of twelve requests the ten newest are verified and move to in process; indexes 0 and 1, the
    // oldest, keep the status they were submitted with.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        UnitOfWork uow;
        EXPECT_EQ(load_request(uow, rows[i].id).status, i < 2 ? STATUS_SOLICITADA : STATUS_EN_PROCESO) << i;
    }
    const QString hhmm = Clock::now_local().toString(QStringLiteral("HH:mm"));
    EXPECT_EQ(page->cycle_label->text(), QStringLiteral("✓ Revisado a las ") + hhmm);
    EXPECT_TRUE(page->cycle_label->styleSheet().contains(QStringLiteral("#15803d")));
    EXPECT_TRUE(page->refresh_now_button->isEnabled());
    EXPECT_EQ(window->sat_label->text(), QStringLiteral("Última revisión SAT: ") + hhmm);
    // The page was refreshed with what the worker wrote.
    EXPECT_EQ(page->waiting_card->value_label->text(), QStringLiteral("12"));
}

// The first verification is delayed by 1500 ms, which keeps one cycle running while a manual
// refresh and a second automatic cycle are tried against it.
TEST_F(SatPageTest, CycleStartedWhileAnotherRunsOnlyChecksTheDailySynchronisation) {
    (*sim)->set_life({{1}, 0, {}});
    (void)submitted(DIRECTION_EMITIDOS, QDate(2024, 5, 1), QDate(2024, 5, 31));
    (*sim)->add_fault({QStringLiteral("verificacion"), QStringLiteral("delay"), 1500, {}, 1, {}});
    open_window();
    window->sat_cycle().auto_cycle();
    ASSERT_TRUE(window->sat_cycle().running());
    // Remembered so that the check below can prove that the second call kept the same thread and
    // didn't start another.
    const QPointer<QThread> first = window->sat_cycle().thread();

    window->sat_cycle().manual_refresh();
    EXPECT_EQ(toast_text(), QStringLiteral("Ya se está revisando el SAT en segundo plano. Puede seguir trabajando."));

    // The switch is written directly to the settings, so the page must load it again before the
    // cycle is called.
    set_sync(SYNC_ENABLED, true);
    page->load_sync_setting();
    window->sat_cycle().auto_cycle();
    EXPECT_EQ(window->sat_cycle().thread(), first);
    EXPECT_EQ(sync_value(SYNC_LAST_RUN), Clock::today().toString(Qt::ISODate));
    EXPECT_EQ(static_cast<std::size_t>(window->tasks_running()), 1u);  // the synchronisation's quick download
    wait_idle();
    EXPECT_EQ(received_count(QStringLiteral("VerificaSolicitudDescarga")), 1);
    // One request from the set-up plus two from the synchronisation, issued and received.
    EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), 3);
}

TEST_F(SatPageTest, TwoRequestsFinishingInOneCycleGiveOneNoticeWithTheirSum) {
    // Three issued and four received documents, one kind for each request, which add up to the 7
    // in the notice.
    add_documents(3, 4, QDate(2024, 5, 10));
    (*sim)->set_life({{3}, 0, {}});
    (void)submitted(DIRECTION_EMITIDOS, QDate(2024, 5, 1), QDate(2024, 5, 31));
    (void)submitted(DIRECTION_RECIBIDOS, QDate(2024, 5, 1), QDate(2024, 5, 31));
    open_window(/*tray=*/true, /*shown=*/false);
    // The spy needs the window to exist and must be attached before the cycle, or it would miss
    // the message.
    QSignalSpy tray(window.get(), &Main::tray_message_shown);

    window->sat_cycle().auto_cycle();
    wait_idle();
    const QString text = QStringLiteral("Descarga terminada: 7 XML nuevos guardados.");
    EXPECT_EQ(toast_text(), text);
    EXPECT_EQ(window->toast_frame->color(), Toast::color_of(QStringLiteral("ok")));
    ASSERT_EQ(tray.count(), 1);
    EXPECT_EQ(tray.at(0).at(0).toString(), QStringLiteral("CFDI Quillan PRO"));
    EXPECT_EQ(tray.at(0).at(1).toString(), text);
    EXPECT_EQ(page->saved_card->value_label->text(), QStringLiteral("7"));

    ASSERT_EQ(window->toast_frame->action_button->text(), QStringLiteral("Ver comprobantes"));
    window->toast_frame->action_button->click();
    EXPECT_EQ(window->page_title(), QStringLiteral("Comprobantes"));

    // Nothing else finished: the next cycle says nothing.
    window->toast_frame->message_label->clear();
    window->sat_cycle().auto_cycle();
    wait_idle();
    // The label was emptied by hand, so any text in it now would have come from this second cycle.
    // The spy keeps adding up, so a count still at 1 means no new tray message.
    EXPECT_TRUE(toast_text().isEmpty());
    EXPECT_EQ(tray.count(), 1);
}

// ---- the daily synchronisation ----

TEST_F(SatPageTest, DailySynchronisationAsksForTheDaysSinceTheLastOne) {
    const QDate today = Clock::today();
    // The new range starts on the last synchronised day itself, asking for that day again; with no
    // such day on record it starts on the first of the current month.
    const struct {
        const char* name;
        QString last_date;
        QDate start;
    } cases[] = {
        {"closed three days", today.addDays(-3).toString(Qt::ISODate), today.addDays(-3)},
        {"never synchronised", QString(), QDate(today.year(), today.month(), 1)},
    };
    open_window();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Both cases share one window, so the requests of the first are removed. Otherwise
            // they would be counted in the second, or reused when both ranges start on the same
            // day.
            UnitOfWork uow;
            uow.exec("DELETE FROM download_requests");
            uow.commit();
        }
        // Two separate values: the last run decides whether today's synchronisation is due, the
        // last date decides where its range begins. An old run date makes it due in both cases.
        set_sync(SYNC_LAST_RUN, today.addDays(-3).toString(Qt::ISODate));
        set_sync(SYNC_LAST_DATE, c.last_date);
        set_sync(SYNC_ENABLED, true);
        page->load_sync_setting();

        window->sat_cycle().maybe_auto_sync();
        wait_idle();
        const std::vector<DownloadRequest> rows = sent_by_sync();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].direction, DIRECTION_EMITIDOS);
        EXPECT_EQ(rows[1].direction, DIRECTION_RECIBIDOS);
        for (const DownloadRequest& row : rows) {
            EXPECT_EQ(row.date_from, c.start.toString(Qt::ISODate));
            EXPECT_EQ(row.date_to, today.toString(Qt::ISODate));
            EXPECT_EQ(row.status, STATUS_SOLICITADA);
        }
        EXPECT_EQ(sync_value(SYNC_LAST_RUN), today.toString(Qt::ISODate));
        EXPECT_EQ(sync_value(SYNC_LAST_DATE), today.toString(Qt::ISODate));
        EXPECT_EQ(toast_text(), quick_download_sent_text(c.start, today));
        EXPECT_TRUE(toast_text().startsWith(QStringLiteral("Listo: se pidieron sus facturas del ") + day(c.start)));
        bool logged = false;
        // Other events may lie among the latest ones, so the kind and the exact message are
        // searched for and no position is assumed.
        for (const ordered_json& e : recent(20)) {
            logged |= e["kind"] == "SAT_SYNC" &&
                      e["message"] == QStringLiteral("Sincronización automática %1 a %2")
                                          .arg(c.start.toString(Qt::ISODate), today.toString(Qt::ISODate))
                                          .toStdString();
        }
        EXPECT_TRUE(logged);

        // Once a day.
        window->sat_cycle().maybe_auto_sync();
        // The first call stored today as the last run, so this one starts no task.
        EXPECT_TRUE(window->tasks_running() == 0);
    }
    EXPECT_TRUE(prompts->find(QStringLiteral("warning")).empty());
}

// Covers two ways of going wrong. When SAT refuses, the attempt counts as done: the user is warned
// and the last date moves to today. When the task itself fails, the last date stays, so the next
// attempt covers the same days again.
TEST_F(SatPageTest, SilentSynchronisationRefusedWarnsAndMovesOnButAFailedOneRetriesFromTheSameDate) {
    const QDate today = Clock::today();
    const QString start = today.addDays(-3).toString(Qt::ISODate);
    open_window();
    set_sync(SYNC_ENABLED, true);
    page->load_sync_setting();

    set_sync(SYNC_LAST_DATE, start);
    (*sim)->add_fault({QStringLiteral("solicitud"), QStringLiteral("code"), 0, QStringLiteral("5005"), -1, {}});
    window->sat_cycle().maybe_auto_sync();
    wait_idle();
    const auto warnings = prompts->find(QStringLiteral("warning"), QStringLiteral("Descarga SAT"));
    ASSERT_EQ(warnings.size(), 1u);
    const std::vector<DownloadRequest> refused = sent_by_sync();  // emitidos, recibidos
    ASSERT_EQ(refused.size(), 2u);
    // One box covers both directions: the heading names them together and each refusal is
    // explained on its own line.
    EXPECT_EQ(warnings[0].text, QStringLiteral("El SAT no aceptó la solicitud de: emitidos, recibidos.\n\n") +
                                    explain_sat_error(refused[0].sat_message, STATUS_ERROR) + QLatin1Char('\n') +
                                    explain_sat_error(refused[1].sat_message, STATUS_ERROR));
    EXPECT_TRUE(refused[0].sat_message.contains(QStringLiteral("5005")));
    EXPECT_EQ(sync_value(SYNC_LAST_DATE), today.toString(Qt::ISODate));
    (*sim)->clear_faults();

    // A task that fails leaves "last_date" for the next day's attempt.
    set_sync(SYNC_LAST_RUN, today.addDays(-1).toString(Qt::ISODate));
    // Puts the start date back, since the refused run moved it to today.
    set_sync(SYNC_LAST_DATE, start);
    {
        UnitOfWork uow;
        // With its table renamed, the task fails with a database error. The table gets its name
        // back only after wait_idle(), or the task might still find it.
        uow.exec("ALTER TABLE download_requests RENAME TO download_requests_moved");
        uow.commit();
    }
    window->sat_cycle().maybe_auto_sync();
    wait_idle();
    {
        UnitOfWork uow;
        uow.exec("ALTER TABLE download_requests_moved RENAME TO download_requests");
        uow.commit();
    }
    EXPECT_EQ(sync_value(SYNC_LAST_DATE), start);
    // The run is marked as today's even though it failed, so the retry waits for the next day.
    EXPECT_EQ(sync_value(SYNC_LAST_RUN), today.toString(Qt::ISODate));
    // Still the one box from the refusal: a failed silent run shows none and is only logged.
    EXPECT_EQ(prompts->find(QStringLiteral("warning")).size(), 1u);
    std::vector<ordered_json> failures;
    for (const ordered_json& e : recent(20)) {
        if (e["kind"] == "SAT_SYNC" && e["level"] == "ERROR") failures.push_back(e);
    }
    ASSERT_EQ(failures.size(), 1u);
    // rfind with position 0 tests for a prefix: it returns 0 only when the message starts with
    // this text.
    EXPECT_EQ(failures[0]["message"].get<std::string>().rfind("DatabaseError: ", 0), 0u);
}

TEST_F(SatPageTest, WelcomeOfferSendsOneQuickDownloadAndNoSecondOneThatDay) {
    open_window();
    window->go_module(QStringLiteral("Inicio"));
    // Answers are queued ahead of the question. The number is the index of the button, so 1
    // declines and 0 accepts.
    prompts->choices.push_back({1, false});  // "Ahora no"
    window->offer_first_download();
    EXPECT_EQ(box_buttons().back(),
              (QStringList{QStringLiteral("Sí, descargar y mantener sincronizado"), QStringLiteral("Ahora no")}));
    // Declining starts nothing and leaves the switch off, and the offer can be made again.
    EXPECT_TRUE(window->tasks_running() == 0);
    EXPECT_FALSE(page->sync_check->isChecked());

    prompts->choices.push_back({0, false});
    window->offer_first_download();
    EXPECT_EQ(prompts->find(QStringLiteral("choose"), QStringLiteral("¡Bienvenido!")).size(), 2u);
    EXPECT_EQ(window->page_title(), SAT_PAGE_TITLE);
    EXPECT_TRUE(page->sync_check->isChecked());
    EXPECT_EQ(config::settings()->value(_sync_key(TEST_RFC, SYNC_ENABLED)).toBool(), true);
    // Checked before waiting: accepting marks today as done at once, while the download still
    // runs, and that mark holds back the daily check below.
    EXPECT_EQ(sync_value(SYNC_LAST_RUN), Clock::today().toString(Qt::ISODate));
    wait_idle();
    // The daily check scheduled by the switch finds the day done.
    window->sat_cycle().maybe_auto_sync();
    wait_idle();

    const auto [from, to] = month_range(QStringLiteral("12_meses"), Clock::today());
    const std::vector<DownloadRequest> rows = requests();
    ASSERT_EQ(rows.size(), 2u);
    for (const DownloadRequest& row : rows) {
        EXPECT_EQ(row.date_from, from.toString(Qt::ISODate));
        EXPECT_EQ(row.date_to, to.toString(Qt::ISODate));
    }
    // One request for each direction; a second download by the daily check would have made it 4.
    EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), 2);
}

TEST_F(SatPageTest, QuickDownloadOfAPeriodAlreadyAskedForReusesIt) {
    open_window();
    page->quick_combo->setCurrentIndex(1);  // "Mes anterior"
    EXPECT_EQ(page->quick_period_key(), QStringLiteral("mes_anterior"));
    page->quick_button->click();
    // The button stays disabled while the task runs, so a second click can't start the same
    // download twice.
    EXPECT_FALSE(page->quick_button->isEnabled());
    wait_idle();
    EXPECT_TRUE(page->quick_button->isEnabled());
    const auto [from, to] = month_range(QStringLiteral("mes_anterior"));
    EXPECT_EQ(toast_text(), quick_download_sent_text(from, to));

    // The same period again: both directions match requests already kept, so the count stays at 2
    // and the toast says they were reused.
    page->quick_button->click();
    wait_idle();
    EXPECT_EQ(toast_text(), QUICK_DOWNLOAD_REUSED_TEXT);
    EXPECT_EQ(requests().size(), 2u);
}

// ---- the page ----

}  // namespace
}  // namespace quillan::test
