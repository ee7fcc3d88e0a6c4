#pragma once
// The sidebar's global search: the dialog with its results (the query is pages::search_cfdi).
#include <QDialog>
#include <QString>
#include <vector>

#include "pages/global_search.h"

class QTableWidget;

namespace quillan {

class GlobalSearchDialog : public QDialog {
    Q_OBJECT
public:
    GlobalSearchDialog(const QString& text, const QString& rfc, const std::vector<pages::GlobalSearchRow>& rows,
                       QWidget* parent = nullptr);
    QTableWidget* table = nullptr;
};

}  // namespace quillan
