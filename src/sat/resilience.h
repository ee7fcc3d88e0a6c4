#pragma once
// How the program copes with the SAT's slow and flaky services: the timeouts of the mass-download hosts,
// the failures that count as transient, and the retry of the calls that are safe to repeat.
#include <QString>
#include <QStringList>
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include "core/clock.h"
#include "core/errors.h"

namespace quillan::sat {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{12};
inline constexpr std::chrono::seconds READ_TIMEOUT{90};
inline constexpr std::array<std::chrono::seconds, 3> RETRY_DELAYS{std::chrono::seconds(5), std::chrono::seconds(15),
                                                                  std::chrono::seconds(30)};
inline constexpr int RETRY_ATTEMPTS = 4;

// The timeout a caller gives an HTTP request: none, one number for both phases, or a connect/read pair.
struct HttpTimeout {
    enum class Form { Absent, Single, Pair };
    Form form = Form::Absent;
    double connect = 0;  // seconds
    double read = 0;

    [[nodiscard]] static HttpTimeout absent() { return {}; }
    [[nodiscard]] static HttpTimeout single(double seconds) { return {Form::Single, seconds, seconds}; }
    [[nodiscard]] static HttpTimeout pair(double connect_s, double read_s) { return {Form::Pair, connect_s, read_s}; }
    bool operator==(const HttpTimeout&) const = default;
};

// The timeout rule: a request whose URL (lower case) contains one of `hosts` gets `sat_pair` when its own
// timeout is absent, 15 s, or a single value below 90 s; a pair, or a single value of 90 s or more, stays.
// Requests to other hosts keep their timeout.
[[nodiscard]] HttpTimeout apply_timeout_rule(const QString& url, const HttpTimeout& given, const QStringList& hosts,
                                             const HttpTimeout& sat_pair);

// The hosts of the four mass-download endpoints (CFDI request and download, retention request and download),
// from the settings, lower case.
[[nodiscard]] QStringList mass_download_hosts();
// CONNECT_TIMEOUT / READ_TIMEOUT, or the sat/connect_timeout and sat/read_timeout settings when set.
[[nodiscard]] HttpTimeout sat_timeout_pair();

// Installs the rule for the SAT client's HTTP layer; only the first call of the process does anything.
// Returns whether this call installed it.
bool install_timeout_rule();
[[nodiscard]] bool timeout_rule_installed();
// What the HTTP layer uses for a request: the rule applied when installed, else `given`.
[[nodiscard]] HttpTimeout effective_timeout(const QString& url, const HttpTimeout& given);

// True for ConnectTimeout, ReadTimeout and ConnectionFailed; false for every other error.
[[nodiscard]] bool is_transient(const std::exception& error);
[[nodiscard]] bool is_transient(const std::exception_ptr& error);

// A transport failure that came after part of the answer had arrived: the call reached the service, so a
// package download is spent even though its content never came whole.
class AnswerStarted {
public:
    virtual ~AnswerStarted() = default;
};
class ReadTimeoutAfterAnswer : public ReadTimeout, public AnswerStarted {
public:
    using ReadTimeout::ReadTimeout;
};
class ConnectionCutAfterAnswer : public ConnectionFailed, public AnswerStarted {
public:
    using ConnectionFailed::ConnectionFailed;
};
[[nodiscard]] bool answer_started(const std::exception& error);

// Runs `operation`; a transient failure is retried after RETRY_DELAYS[failed attempt] (30 s from the third on)
// through the replaceable sleep, up to `attempts` runs in all. A non-transient failure, or the failure of the
// last attempt, is raised unchanged. A failure after the answer had started is never repeated: the call may
// have been counted by the SAT (a package is served twice at most).
template <typename Operation>
auto retry_safe(Operation&& operation, int attempts = RETRY_ATTEMPTS) -> decltype(operation()) {
    for (int attempt = 0;; ++attempt) {
        try {
            return operation();
        } catch (const std::exception& e) {
            if (!is_transient(e) || answer_started(e) || attempt + 1 >= attempts) throw;
            const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(attempt), RETRY_DELAYS.size() - 1);
            sleep_for(RETRY_DELAYS.at(index));
        }
    }
}

}  // namespace quillan::sat
