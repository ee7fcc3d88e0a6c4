#pragma once
// Column choosers: the user hides and shows the columns of a table from its header's context menu, and the
// choice is remembered per table key and column under columns/{key}/{column}.
#include <QList>
#include <QString>
#include <QStringList>
#include <map>

class QMenu;
class QTableView;
class QWidget;

namespace quillan {

// Per table key, the columns hidden until the user decides otherwise.
extern const std::map<QString, QList<int>> DEFAULT_HIDDEN_COLUMNS;

// The keys under which the window's tables are known.
extern const QStringList TABLE_KEYS;

// Whether a column is hidden: the stored choice, or the table's default.
[[nodiscard]] bool column_hidden_setting(const QString& key, int column);

// Installs the chooser on one table under a key: applies the stored state to the columns that exist now and
// gives the header its menu (connected once per header).
void install_column_chooser(QTableView* table, const QString& key);

// Every table under root whose object name is one of TABLE_KEYS gets a chooser under that name; a table already
// carrying a key keeps its first one.
void install_column_choosers(QWidget* root);

// Builds the header menu of a table (what a right click on its header shows).
QMenu* build_column_menu(QTableView* table, QWidget* parent);

// Shows or hides one column as the menu does: hiding the last visible column is refused (returns false and
// stores nothing); every accepted change is stored at once.
bool set_column_visible(QTableView* table, int column, bool visible);
// "Mostrar todas": shows every column and stores false for each.
void show_all_columns(QTableView* table);

}  // namespace quillan
