#include "platform/console.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace quillan::platform {

namespace {

std::string read_line() {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void write_error_text(const QString& text) {
#if defined(_WIN32)
    // A console takes UTF-16 whatever its code page; a pipe or a file gets UTF-8.
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error != nullptr && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &mode)) {
        DWORD written = 0;
        WriteConsoleW(error, text.utf16(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
#endif
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

#if defined(_WIN32)
// Standard input when it is a console (GetConsoleMode fails for a pipe, a file and the NUL device, which
// _isatty would take for a terminal); null otherwise.
HANDLE console_input() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return nullptr;
    return input;
}

// One line typed at the console, read as UTF-16 so that no character depends on the console's code page.
QString read_console_line(HANDLE input) {
    std::wstring line;
    wchar_t buffer[256];
    while (true) {
        DWORD got = 0;
        if (!ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &got, nullptr) || got == 0) break;
        line.append(buffer, got);
        if (const size_t end = line.find(L'\n'); end != std::wstring::npos) {
            line.resize(end);
            break;
        }
    }
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    return QString::fromStdWString(line);
}

UINT g_saved_input_cp = 0;
UINT g_saved_output_cp = 0;
#endif

// Switches the console's echo off for its lifetime.
class EchoOff {
public:
    EchoOff() {
#if defined(_WIN32)
        handle_ = console_input();
        active_ = handle_ != nullptr && GetConsoleMode(handle_, &saved_) &&
                  SetConsoleMode(handle_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
#else
        if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;                                  // the user still sees the line end
            active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;  // keeps what was typed ahead
        }
#endif
    }
    ~EchoOff() {
        if (!active_) return;
#if defined(_WIN32)
        SetConsoleMode(handle_, saved_);
#else
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
#endif
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
#if defined(_WIN32)
    HANDLE handle_ = nullptr;
    DWORD saved_ = 0;
#else
    termios saved_{};
#endif
};

}  // namespace

QString read_secret_line(const QString& prompt) {
#if defined(_WIN32)
    if (HANDLE input = console_input()) {
        QString line;
        {
            // Echo goes off before the prompt shows, so nothing typed after it is ever displayed.
            const EchoOff quiet;
            write_error_text(prompt);
            line = read_console_line(input);
        }
        write_error_text(QStringLiteral("\r\n"));  // the line end the console did not echo
        return line;
    }
#else
    if (::isatty(STDIN_FILENO) == 1) {
        // Echo goes off before the prompt shows, so nothing typed after it is ever displayed.
        const EchoOff quiet;
        write_error_text(prompt);
        const std::string line = read_line();
        return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    }
#endif
    const std::string line = read_line();
    return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}

QStringList command_line_arguments(int argc, char** argv) {
    QStringList args;
#if defined(_WIN32)
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i) args << QString::fromWCharArray(wide[i]);
        LocalFree(wide);
        return args;
    }
#endif
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return args;
}

void use_utf8_console() {
#if defined(_WIN32)
    if (g_saved_output_cp != 0) return;  // already done
    g_saved_output_cp = GetConsoleOutputCP();
    g_saved_input_cp = GetConsoleCP();
    if (g_saved_output_cp == 0) return;  // no console
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    std::atexit([] {
        SetConsoleOutputCP(g_saved_output_cp);
        SetConsoleCP(g_saved_input_cp);
    });
#endif
}

}  // namespace quillan::platform
