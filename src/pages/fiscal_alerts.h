#pragma once
// The fiscal alerts: the working RFC's archive checked against a fixed list of rules, one finding per
// rule that a CFDI (or a referenced UUID) breaks. No widgets: the alerts page and `quillan alerts` share
// it. The analysis checks one file per archived CFDI, so callers run it off the GUI thread.
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/decimal.h"

namespace quillan::pages {

inline const QString ALTA = QStringLiteral("ALTA");
inline const QString MEDIA = QStringLiteral("MEDIA");
inline const QString INFO = QStringLiteral("INFO");

struct Finding {
    QString priority;  // ALTA, MEDIA or INFO
    QString rule;
    QString fecha;      // as stored; empty for a referenced UUID the archive lacks
    QString reference;  // the CFDI's UUID or the referenced UUID
    Decimal amount;
    QString detail;
};

struct FindingCounts {
    std::int64_t alta = 0;
    std::int64_t media = 0;
    std::int64_t info = 0;
};

// Every finding in rule order: for each CFDI of the RFC (in id order) cancelled, PPD without payment or
// with a balance, XML file missing, foreign currency without exchange rate; then each referenced UUID the
// archive does not hold, in the order the payment documents first name it. Empty without an RFC.
[[nodiscard]] std::vector<Finding> audit_findings(UnitOfWork& db, const QString& rfc_owner);
// The query the analysis steps through (one row per CFDI of the RFC, its flags computed by the database).
[[nodiscard]] std::string audit_sql();
[[nodiscard]] FindingCounts count_findings(const std::vector<Finding>& findings);

}  // namespace quillan::pages
