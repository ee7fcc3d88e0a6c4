/*
 * Holds the program's identity strings as inline constants; APP_TITLE is joined from APP_NAME and
 * APP_VERSION when the program starts, so both must stay defined above it.
 */
#pragma once
#include <QString>

namespace quillan::build_info {

inline const QString APP_NAME = QStringLiteral("CFDI Quillan PRO");
inline const QString APP_VERSION = QStringLiteral("2.9.0");
inline const QString RELEASE_CHANNEL = QStringLiteral("Versión comercial");
inline const QString UPDATE_CHANNEL = QStringLiteral("production");
inline const QString BUILD_NUMBER = QStringLiteral("2026.11.04.1");
inline const QString BUILD_DATE = QStringLiteral("04/11/2026");
inline const QString APP_TITLE = APP_NAME + QStringLiteral(" ") + APP_VERSION;

}  // namespace quillan::build_info
