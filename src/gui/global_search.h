#pragma once
// The sidebar's global search over the working RFC's CFDI.
#include <QDialog>
#include <QString>
#include <vector>

#include "core/decimal.h"

class QTableWidget;

namespace quillan {

class UnitOfWork;

struct GlobalSearchRow {
    QString fecha;
    QString tipo;
    QString uuid;
    QString serie;
    QString folio;
    QString rfc_emisor;
    QString nombre_emisor;
    QString rfc_receptor;
    Decimal total;
};

inline constexpr int GLOBAL_SEARCH_LIMIT = 500;

// CFDI of rfc_owner whose UUID, RFCs, names, serie or folio contain text (SQL LIKE, so "%" and "_" act as
// wildcards), newest first, at most GLOBAL_SEARCH_LIMIT.
[[nodiscard]] std::vector<GlobalSearchRow> search_cfdi(UnitOfWork& uow, const QString& rfc_owner,
                                                       const QString& text);

class GlobalSearchDialog : public QDialog {
    Q_OBJECT
public:
    GlobalSearchDialog(const QString& text, const QString& rfc, const std::vector<GlobalSearchRow>& rows,
                       QWidget* parent = nullptr);
    QTableWidget* table = nullptr;
};

}  // namespace quillan
