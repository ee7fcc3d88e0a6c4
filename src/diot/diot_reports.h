#pragma once
// What the DIOT page, the reports page's DIOT card and the command line share: the candidate CFDI of a
// period chosen in SQL, the computation over them with the owner's provider settings, the SAT text file
// refused while there are errors, and the four-sheet working paper.
#include <QByteArray>
#include <QDate>
#include <QString>
#include <functional>
#include <vector>

#include "diot/diot_aggregate.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::diot {

// The owner's received invoices and credit notes dated in the period, its payment receipts with a payment
// dated in the period, and the invoices those payments name (whatever their own date), oldest first.
[[nodiscard]] std::vector<DiotCfdi> gather_diot_cfdi(UnitOfWork& db, const QString& owner_rfc, const QDate& date_from,
                                                     const QDate& date_to);

// Gathers, loads the owner's provider settings (an unreadable settings file becomes a warning) and
// aggregates. `owner_rfc` is the account's RFC as stored; it is also the settings key.
[[nodiscard]] DiotResult compute_diot(UnitOfWork& db, const QString& owner_rfc, const QDate& date_from,
                                      const QDate& date_to);

// The SAT text file of a result: ValidationError with the rendered errors while there is any error entry,
// else make_sat_txt's bytes (or its refusal).
[[nodiscard]] QByteArray diot_txt(const DiotResult& result);

// The working paper: "DIOT 54 campos", "Advertencias", "Errores", "Estructura SAT". Written whatever the
// findings are. FileError when the workbook cannot be made.
[[nodiscard]] QByteArray diot_workbook(const std::vector<DiotRecord>& records, const std::vector<Finding>& warnings,
                                       const std::vector<Finding>& errors);

// Suggested file names: "DIOT_2025_{RFC}_{YYYYMM}.txt" and "Papel_Trabajo_DIOT_{RFC}_{YYYYMM}.xlsx".
[[nodiscard]] QString txt_file_name(const QString& rfc, const QDate& date_from);
[[nodiscard]] QString workbook_file_name(const QString& rfc, const QDate& date_from);

}  // namespace quillan::diot
