#pragma once
// What the Windows branches of this folder share: paths in the form the wide Windows calls take, file times,
// a file's identity and the system's text for an error code. Compiled on Windows only.
#if defined(_WIN32)
#include <windows.h>

#include <QDir>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

namespace quillan::platform::win {

// The path with backslashes, as a wide string for the ...W calls.
inline std::wstring native(const QString& path) { return QDir::toNativeSeparators(path).toStdWString(); }

// A FILETIME counts 100 ns since 1601-01-01; the program's stamps count nanoseconds since 1970-01-01.
constexpr std::int64_t EPOCH_TICKS = 116444736000000000LL;

inline std::int64_t unix_ns(const FILETIME& time) {
    const auto ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return (ticks - EPOCH_TICKS) * 100;
}

inline FILETIME file_time(std::int64_t unix_ns) {
    std::int64_t ticks = unix_ns / 100;
    if (unix_ns % 100 < 0) --ticks;  // towards the past, as for any time before 1970
    ticks += EPOCH_TICKS;
    const auto value = static_cast<std::uint64_t>(ticks < 0 ? 0 : ticks);
    return FILETIME{static_cast<DWORD>(value & 0xffffffffu), static_cast<DWORD>(value >> 32)};
}

// What tells one file from every other: its volume and its index on that volume.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The identity of the file or folder at `path`; nothing when it does not exist or cannot be opened.
inline std::optional<FileIdentity> identity(const QString& path) {
    // No access asked for: the file's attributes only, even while another program holds it open.
    HANDLE h = CreateFileW(native(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return identity_of(info);
}

// The system's own description of an error code (in the system's language), then the code itself.
inline QString error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    QString text = length ? QString::fromWCharArray(buffer, static_cast<qsizetype>(length)).trimmed() : QString();
    if (buffer) LocalFree(buffer);
    while (text.endsWith(QLatin1Char('.'))) text.chop(1);
    const QString number = QStringLiteral("código %1").arg(code);
    return text.isEmpty() ? number : QStringLiteral("%1 (%2)").arg(text, number);
}

// A file another program holds for a moment (an antivirus scan, the search indexer) refuses to be replaced
// or moved with one of these.
inline bool is_transient(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED; }

// MoveFileExW, tried again for a moment while the only obstacle is another program holding one of the files.
inline bool move_file(const std::wstring& from, const std::wstring& to, DWORD flags) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
        const DWORD code = GetLastError();
        if (!is_transient(code) || attempt == 20) {
            SetLastError(code);
            return false;
        }
        Sleep(50);
    }
}

}  // namespace quillan::platform::win
#endif
