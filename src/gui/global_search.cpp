/*
 * Shows the rows of a finished global search in a modal, read-only table. The constructor does all
 * the work: it copies each row into table items and keeps no reference to the vector, so the
 * caller may drop the rows afterwards. No query runs here; the text and the RFC serve only for the
 * titles.
 */
#include "gui/global_search.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/display.h"
#include "gui/column_chooser.h"
#include "gui/widgets.h"

namespace quillan {

GlobalSearchDialog::GlobalSearchDialog(const QString& text, const QString& rfc,
                                       const std::vector<pages::GlobalSearchRow>& rows, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Búsqueda global · ") + text);
    setModal(true);
    resize(1150, 620);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        section_title(QStringLiteral("Resultados para “%1”").arg(text),
                      QStringLiteral("RFC de trabajo: %1 · %2 coincidencia(s), máximo 500").arg(rfc).arg(rows.size())));
    // The order of these eight headers fixes the column numbers used below: the seven text cells
    // take columns 0 to 6 and the total takes 7.
    const QStringList headers = {QStringLiteral("Fecha"),        QStringLiteral("Tipo"),       QStringLiteral("UUID"),
                                 QStringLiteral("Serie/Folio"),  QStringLiteral("RFC emisor"), QStringLiteral("Emisor"),
                                 QStringLiteral("RFC receptor"), QStringLiteral("Total")};
    table = new QTableWidget(static_cast<int>(rows.size()), static_cast<int>(headers.size()), this);
    table->setObjectName(QStringLiteral("global_search_results"));
    table->setHorizontalHeaderLabels(headers);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const pages::GlobalSearchRow& row = rows[static_cast<size_t>(r)];
        // Nineteen characters keep a date and time down to the seconds: "2024-05-01T10:20:30.500"
        // becomes "2024-05-01T10:20:30". Trimming handles a missing serie or folio: an empty serie
        // with folio "15" gives " 15", shown as "15".
        const QStringList cells = {row.fecha.left(19), row.tipo,
                                   row.uuid,           QString(row.serie + QLatin1Char(' ') + row.folio).trimmed(),
                                   row.rfc_emisor,     row.nombre_emisor,
                                   row.rfc_receptor};
        for (int c = 0; c < static_cast<int>(cells.size()); ++c) table->setItem(r, c, new QTableWidgetItem(cells[c]));
        // The total is not part of the text cells because it needs its own item class; a column
        // added before it means changing this 7 too.
        table->setItem(r, 7, new NumericItem(row.total));
    }
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->horizontalHeader()->setStretchLastSection(true);
    // Must follow the filling loop, since the widths are measured from the cells present at this
    // moment.
    table->resizeColumnsToContents();
    install_column_chooser(table, QStringLiteral("global_search_results"));
    layout->addWidget(table, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("Cerrar"), this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    layout->addLayout(buttons);
}

}  // namespace quillan
