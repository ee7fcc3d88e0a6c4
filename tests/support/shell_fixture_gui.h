#pragma once
// The window under test: a temporary data folder with the internal user, RFC accounts and CFDI rows
// written straight into the database, scripted prompts, and stand-in pages whose refreshers count.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <vector>

#include "core/db.h"
#include "gui/main_window.h"
#include "security/accounts.h"
#include "support/scripted_prompts_gui.h"
#include "support/temp_env.h"

namespace quillan::test {

// The fourteen page titles in tab order, and those that have a refresher.
const QStringList& all_page_titles();
const QStringList& refreshed_page_titles();

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::int64_t add_account(const QString& rfc, const QString& name);
    // Inserts a cfdi row with neutral values for every column not given.
    void add_cfdi(const std::map<QString, SqlValue>& values);
    static void add_cfdi(UnitOfWork& uow, const std::map<QString, SqlValue>& values);  // no commit

    // Stand-in pages for the given titles (default: all fourteen); a page may carry a table under a key.
    std::vector<PageEntry> stand_in_pages(const QStringList& titles = all_page_titles());
    std::unique_ptr<Main> make_main(std::int64_t rfc_id, bool tray = false);
    std::unique_ptr<Main> make_main(std::int64_t rfc_id, std::vector<PageEntry> pages, bool tray = false);

    TempEnv env;
    ScriptedPrompts* prompts = nullptr;
    User admin;
    std::map<QString, int> refreshed;                        // page title -> refresher runs
    std::map<QString, std::pair<QString, int>> page_tables;  // page title -> (table key, column count)
};

}  // namespace quillan::test
