/*
 * Lets the user choose a table's visible columns and keeps the choice in the settings. Installing
 * a chooser puts a key on the table as a dynamic property, connects the header's context menu and
 * applies the stored or default state. From then on each toggle in the menu goes through
 * set_column_visible, which changes the table and stores the result under that key.
 */
#include "gui/column_chooser.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QMenu>
#include <QSettings>
#include <QTableView>
#include <QTableWidget>

#include "core/config.h"

namespace quillan {

// Columns are numbered from 0. A stored choice takes precedence, so a change here reaches only
// users who have none for that column.
const std::map<QString, QList<int>> DEFAULT_HIDDEN_COLUMNS = {
    {QStringLiteral("sat_table"), {0, 1, 5, 7, 10}},
    {QStringLiteral("cfdi_table"), {8, 10}},
    {QStringLiteral("mon_table"), {0, 1, 4, 6}},
};

// These must match the object names of the tables, and they also form part of the settings keys:
// renaming one leaves its stored choices behind.
const QStringList TABLE_KEYS = {
    QStringLiteral("home_recent"),           QStringLiteral("sat_table"),         QStringLiteral("cfdi_table"),
    QStringLiteral("retention_table"),       QStringLiteral("pay_table"),         QStringLiteral("nom_table"),
    QStringLiteral("audit_table"),           QStringLiteral("cfdi_status_table"), QStringLiteral("mon_table"),
    QStringLiteral("custom_fields"),         QStringLiteral("custom_preview"),    QStringLiteral("cfg_table"),
    QStringLiteral("global_search_results"),
};

namespace {

constexpr const char* KEY_PROPERTY = "columnChooserKey";
constexpr const char* CONNECTED_PROPERTY = "columnChooserConnected";

QString table_key(const QTableView* table) { return table->property(KEY_PROPERTY).toString(); }

int column_count(const QTableView* table) { return table->model() ? table->model()->columnCount() : 0; }

QString header_text(const QTableView* table, int column) {
    QVariant text;
    if (table->model()) text = table->model()->headerData(column, Qt::Horizontal, Qt::DisplayRole);
    if (const auto* widget = qobject_cast<const QTableWidget*>(table)) {
        // A QTableWidget column without a header item would otherwise show a bare number; clearing
        // the text leads to the fallback, where column 2 reads "Columna 3".
        if (widget->horizontalHeaderItem(column) == nullptr) text = QVariant();
    }
    QString s = text.toString();
    return s.isEmpty() ? QStringLiteral("Columna %1").arg(column + 1) : s;
}

void store(const QString& key, int column, bool hidden) {
    // A table without a key can still hide columns, but nothing is remembered.
    if (key.isEmpty()) return;
    config::settings()->setValue(config::key_columns(key, column), hidden);
}

}  // namespace

bool column_hidden_setting(const QString& key, int column) {
    auto it = DEFAULT_HIDDEN_COLUMNS.find(key);
    const bool fallback = it != DEFAULT_HIDDEN_COLUMNS.end() && it->second.contains(column);
    return config::settings()->value(config::key_columns(key, column), fallback).toBool();
}

bool set_column_visible(QTableView* table, int column, bool visible) {
    if (!visible) {
        int shown = 0;
        for (int c = 0; c < column_count(table); ++c) shown += table->isColumnHidden(c) ? 0 : 1;
        // With one column shown, hiding that one is refused, but hiding an already hidden column
        // still passes and is stored.
        if (shown <= 1 && !table->isColumnHidden(column)) return false;
    }
    table->setColumnHidden(column, !visible);
    store(table_key(table), column, !visible);
    return true;
}

void show_all_columns(QTableView* table) {
    for (int c = 0; c < column_count(table); ++c) {
        table->setColumnHidden(c, false);
        store(table_key(table), c, false);
    }
}

QMenu* build_column_menu(QTableView* table, QWidget* parent) {
    auto* menu = new QMenu(parent);
    QAction* caption = menu->addAction(QStringLiteral("Columnas visibles"));
    caption->setEnabled(false);
    menu->addSeparator();
    for (int c = 0; c < column_count(table); ++c) {
        QAction* action = menu->addAction(header_text(table, c));
        action->setCheckable(true);
        action->setChecked(!table->isColumnHidden(c));
        // The table is the context object, so the connection ends with it.
        QObject::connect(action, &QAction::toggled, table, [table, c, action](bool checked) {
            if (!set_column_visible(table, c, checked)) {
                // The refusal left the table as it was, so only the tick is put back. Unblocked,
                // that would emit toggled again and re-enter this handler.
                const QSignalBlocker block(action);
                action->setChecked(true);
            }
        });
    }
    menu->addSeparator();
    QAction* all = menu->addAction(QStringLiteral("Mostrar todas"));
    QObject::connect(all, &QAction::triggered, table, [table] { show_all_columns(table); });
    return menu;
}

void install_column_chooser(QTableView* table, const QString& key) {
    if (table == nullptr) return;
    table->setProperty(KEY_PROPERTY, key);
    QHeaderView* header = table->horizontalHeader();
    // A second call with another key must not connect a second menu. The menu reads the key when
    // it is used, so the new key still takes effect.
    if (!header->property(CONNECTED_PROPERTY).toBool()) {
        header->setProperty(CONNECTED_PROPERTY, true);
        header->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(header, &QHeaderView::customContextMenuRequested, table, [table, header](const QPoint& pos) {
            QMenu* menu = build_column_menu(table, table);
            // popup() returns at once, so the menu has to live on the heap; without this attribute
            // each right click would leave one more child on the table.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(header->mapToGlobal(pos));
        });
    }
    // Only columns present now are covered. If the model gains columns later, call this function
    // again.
    for (int c = 0; c < column_count(table); ++c) {
        table->setColumnHidden(c, column_hidden_setting(key, c));
    }
    table->verticalHeader()->setVisible(false);
    table->setWordWrap(false);
    table->setToolTip(QStringLiteral("Clic derecho en los encabezados para elegir columnas visibles"));
}

void install_column_choosers(QWidget* root) {
    if (root == nullptr) return;
    for (QTableView* table : root->findChildren<QTableView*>()) {
        const QString name = table->objectName();
        // Skipping tables that already have a key makes repeated calls on the same root harmless
        // to them.
        if (!TABLE_KEYS.contains(name) || !table_key(table).isEmpty()) continue;
        install_column_chooser(table, name);
    }
}

}  // namespace quillan
