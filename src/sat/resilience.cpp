/*
 * Picks the timeout of an HTTP request to the SAT and tells errors worth retrying from the rest.
 * effective_timeout returns the caller's value until install_timeout_rule has run; after that it
 * works out the hosts and the connect/read pair anew for each request and lets apply_timeout_rule
 * decide. The installed flag is the state shared between calls, read and written under
 * g_rule_mutex.
 */
#include "sat/resilience.h"

#include <QUrl>
#include <mutex>

#include "core/config.h"
#include "core/errors.h"

namespace quillan::sat {

namespace {
std::mutex g_rule_mutex;
bool g_rule_installed = false;

double setting_seconds(const QString& key, double fallback) {
    bool ok = false;
    // Missing, unreadable, zero or negative text gives the fallback: " 20 " yields 20, "0" yields
    // the fallback.
    double value = config::settings()->value(key).toString().trimmed().toDouble(&ok);
    return ok && value > 0 ? value : fallback;
}
}  // namespace

HttpTimeout apply_timeout_rule(const QString& url, const HttpTimeout& given, const QStringList& hosts,
                               const HttpTimeout& sat_pair) {
    const QString lowered = url.toLower();
    bool sat_host = false;
    for (const QString& host : hosts) {
        // Only the URL is lowered here, so the entries of hosts must already be lower case. An
        // empty entry would match every URL.
        if (!host.isEmpty() && lowered.contains(host)) {
            sat_host = true;
            break;
        }
    }
    if (!sat_host) return given;
    switch (given.form) {
        case HttpTimeout::Form::Absent: return sat_pair;
        case HttpTimeout::Form::Single: return given.connect == 15 || given.connect < 90 ? sat_pair : given;
        case HttpTimeout::Form::Pair: return given;
    }
    return given;
}

QStringList mass_download_hosts() {
    QStringList hosts;
    for (const char* name : {"solicitud", "descarga", "retenciones_solicitud", "retenciones_descarga"}) {
        const QString host = QUrl(config::sat_endpoint(QString::fromLatin1(name))).host().toLower();
        if (!host.isEmpty() && !hosts.contains(host)) hosts << host;
    }
    return hosts;
}

HttpTimeout sat_timeout_pair() {
    return HttpTimeout::pair(
        setting_seconds(config::key_sat_connect_timeout(), static_cast<double>(CONNECT_TIMEOUT.count())),
        setting_seconds(config::key_sat_read_timeout(), static_cast<double>(READ_TIMEOUT.count())));
}

bool install_timeout_rule() {
    std::lock_guard lock(g_rule_mutex);
    if (g_rule_installed) return false;
    g_rule_installed = true;
    return true;
}

bool timeout_rule_installed() {
    std::lock_guard lock(g_rule_mutex);
    return g_rule_installed;
}

HttpTimeout effective_timeout(const QString& url, const HttpTimeout& given) {
    if (!timeout_rule_installed()) return given;
    return apply_timeout_rule(url, given, mass_download_hosts(), sat_timeout_pair());
}

bool is_transient(const std::exception& error) {
    // dynamic_cast also matches derived classes, so ReadTimeoutAfterAnswer counts as transient;
    // retry_safe therefore has to ask answer_started as well.
    return dynamic_cast<const ConnectTimeout*>(&error) != nullptr ||
           dynamic_cast<const ReadTimeout*>(&error) != nullptr ||
           dynamic_cast<const ConnectionFailed*>(&error) != nullptr;
}

bool answer_started(const std::exception& error) { return dynamic_cast<const AnswerStarted*>(&error) != nullptr; }

bool is_transient(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so null is answered first.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return is_transient(e);
    } catch (...) {
        return false;
    }
}

}  // namespace quillan::sat
