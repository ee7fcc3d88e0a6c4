/*
 * Serves a view from rows prepared in advance: set_rows replaces the whole content, and data()
 * picks the part of a cell that the requested role needs. A row may be shorter than the header
 * list; data() then returns nothing for the lacking cells, while cell() throws std::out_of_range.
 */
#include "gui/cell_table_model.h"

#include <utility>

namespace quillan {

CellTableModel::CellTableModel(QStringList headers, QFont bold_font, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)), bold_font_(std::move(bold_font)) {}

void CellTableModel::set_rows(std::vector<std::vector<Cell>> rows) {
    // The swap must stay between the two reset calls, which make attached views drop their old
    // indexes.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

const Cell& CellTableModel::cell(int row, int column) const {
    return rows_.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(column));
}

int CellTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells have no children in a flat table.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CellTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

QVariant CellTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const std::vector<Cell>& row = rows_[static_cast<std::size_t>(index.row())];
    if (static_cast<std::size_t>(index.column()) >= row.size()) return {};
    const Cell& c = row[static_cast<std::size_t>(index.column())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole: return c.text;
        // An empty QVariant leaves the choice to the view.
        case Qt::ForegroundRole: return c.color.isValid() ? QVariant(c.color) : QVariant();
        case Qt::FontRole: return c.bold ? QVariant(bold_font_) : QVariant();
        case Qt::TextAlignmentRole: return c.align ? QVariant(static_cast<int>(c.align)) : QVariant();
        default: return {};
    }
}

QVariant CellTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) return section < headers_.size() ? headers_.at(section) : QVariant();
    // Row headers count from 1.
    return section + 1;
}

}  // namespace quillan
