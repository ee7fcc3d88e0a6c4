#pragma once
// What an error number of the system means, for the numbers SQLite hands on (sqlite3_system_errno): errno on
// Linux, a Windows error code (GetLastError) on Windows. Header-only, so that the database layer, which sits
// below this folder's library, can use it.
#include <QString>

#if defined(_WIN32)
#include "platform/windows_files.h"
#else
#include <cerrno>
#include <cstring>
#endif

namespace quillan::platform {

[[nodiscard]] inline bool is_disk_full_code(int code) {
#if defined(_WIN32)
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
#else
    return code == ENOSPC || code == EDQUOT;
#endif
}

// The system's description of the error.
[[nodiscard]] inline QString system_error_text(int code) {
#if defined(_WIN32)
    return win::error_text(static_cast<DWORD>(code));
#else
    return QString::fromLocal8Bit(std::strerror(code));
#endif
}

}  // namespace quillan::platform
