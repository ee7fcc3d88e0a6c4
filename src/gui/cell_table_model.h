#pragma once
#include <utility>
// A read-only table model of prepared cells (text, optional colour, optional bold), for pages that show
// hundreds of rows on every refresh: filling it costs one vector swap, and the view asks only for the
// cells it paints, where a QTableWidget would make and index one item object per cell.
//
// Threads: GUI thread only.
#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <vector>

namespace quillan {

struct Cell {
    // A constructor rather than an aggregate, so that a cell of text alone needs no further initialisers.
    Cell(QString text_ = {}, QColor color_ = {}, bool bold_ = false,  // NOLINT(google-explicit-constructor)
         Qt::Alignment align_ = {})
        : text(std::move(text_)), color(std::move(color_)), bold(bold_), align(align_) {}

    QString text;
    QColor color;         // invalid: the view's own
    bool bold = false;    // with the model's bold font
    Qt::Alignment align;  // empty: the view's own (amounts go right-aligned)
};

class CellTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    CellTableModel(QStringList headers, QFont bold_font, QObject* parent = nullptr);

    void set_rows(std::vector<std::vector<Cell>> rows);
    [[nodiscard]] const Cell& cell(int row, int column) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                      int role = Qt::DisplayRole) const override;

private:
    QStringList headers_;
    QFont bold_font_;
    std::vector<std::vector<Cell>> rows_;
};

}  // namespace quillan
