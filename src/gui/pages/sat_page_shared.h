#pragma once
// What the parts of the "Descargar del SAT" page (sat_page*.cpp) share.
#include <QString>
#include <QVariantMap>

#include "sat/request_text.h"
#include "sat/requests.h"

namespace quillan::sat_page {

inline const QString TITLE_DOWNLOAD = QStringLiteral("Descarga SAT");

inline bool is_failure(const QString& status) { return sat::status_class(status) == sat::StatusClass::Failure; }

// A SAT id that the verification can ask about (not a local marker of a recovered package or ZIP).
inline bool verifiable_id(const QString& sat_request_id) {
    const QString id = sat_request_id.trimmed();
    return !id.isEmpty() && !id.startsWith(sat::PACKAGE_ID_PREFIX) && !id.startsWith(sat::LOCAL_ID_PREFIX);
}

inline QVariantMap status_payload(const sat::DownloadRequest& row) {
    return {{QStringLiteral("status"), row.status}, {QStringLiteral("message"), row.sat_message}};
}

}  // namespace quillan::sat_page
