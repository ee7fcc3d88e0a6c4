/*
 * Performs HTTP POST and GET over libcurl, passing the body piece by piece to the caller's sink.
 * Each request gets its own Transfer, which run_transfer drives in a polling loop so that it can
 * watch for server silence and run a periodic callback. A Progress object links that loop to the
 * libcurl write callback, carrying the time of the last data, the byte count and any exception
 * from the sink. Failures become typed exceptions that depend on whether the connection was up and
 * whether an answer had begun.
 */
#include "sat/client/transport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "core/build_info.h"
#include "core/config.h"
#include "core/errors.h"
#include "platform/trust_store.h"

namespace quillan::sat {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The once_flag makes the first caller initialise libcurl while concurrent callers wait, so every
// entry point can call this freely.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// A multi handle owning one easy handle; removes it before either is cleaned up.
class Transfer {
public:
    Transfer() : easy_(curl_easy_init()), multi_(curl_multi_init()) {
        // Throwing here is leak-free: whichever handle was created is already owned by its
        // unique_ptr member, which is destroyed even though the destructor does not run.
        if (!easy_ || !multi_) throw HttpError(QStringLiteral("No se pudo preparar el cliente HTTP."));
    }
    // The destructor body runs before the members are destroyed, so the easy handle is detached
    // while both handles are still alive, as libcurl requires.
    ~Transfer() {
        if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    CURL* easy() const { return easy_.get(); }
    CURLM* multi() const { return multi_.get(); }
    void add() {
        curl_multi_add_handle(multi_.get(), easy_.get());
        added_ = true;
    }

private:
    EasyPtr easy_;
    MultiPtr multi_;
    bool added_ = false;
};

// Shared between on_data, which writes it, and run_transfer, which reads it. The sink is only
// pointed to, so it must outlive the transfer.
struct Progress {
    const BodySink* sink = nullptr;
    std::size_t received = 0;
    std::exception_ptr sink_error;
    SteadyClock::time_point last_data;
};

size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* progress = static_cast<Progress*>(user);
    const size_t total = size * nmemb;
    progress->last_data = SteadyClock::now();
    progress->received += total;
    // An exception must not unwind through libcurl's C frames. It is stored here and rethrown by
    // run_transfer once libcurl has returned.
    try {
        (*progress->sink)(ptr, total);
    } catch (...) {
        progress->sink_error = std::current_exception();
        return 0;  // anything but `total` makes libcurl abandon the transfer
    }
    return total;
}

QString seconds_text(double s) { return QString::number(s, 'g', 6); }

// Keeps paths and queries out of the messages. QUrl gives port -1 when the address names none, so
// the port is shown only when it is explicit.
QString host_of(const QString& url) {
    QUrl u(url);
    return u.port() > 0 ? u.host() + QLatin1Char(':') + QString::number(u.port()) : u.host();
}

// `answered`: part of the answer (its status line or body) had arrived before the failure.
[[noreturn]] void raise_curl_error(CURLcode code, const char* detail, const QString& url, const HttpTimeout& t,
                                   bool connected, bool answered) {
    const QString host = host_of(url);
    QString text = QString::fromUtf8(detail).trimmed();
    // libcurl may leave the error buffer empty; its generic text for the code then stands in.
    if (text.isEmpty()) text = QString::fromUtf8(curl_easy_strerror(code));
    // Timeouts split three ways: before the connection, after it with no answer, and in the middle
    // of an answer. Broken connections split only on whether an answer had begun. Certificate
    // problems and unlisted codes become a plain HttpError, so they are not confused with the
    // connection types.
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            if (!connected) {
                throw ConnectTimeout(QStringLiteral("Se agotó el tiempo para conectar con %1 (%2 s).")
                                         .arg(host, seconds_text(t.connect)));
            }
            if (answered) {
                throw ReadTimeoutAfterAnswer(QStringLiteral("%1 dejó de responder a la mitad de la respuesta (%2 s).")
                                                 .arg(host, seconds_text(t.read)));
            }
            throw ReadTimeout(QStringLiteral("%1 no respondió en %2 s.").arg(host, seconds_text(t.read)));
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            if (answered) {
                throw ConnectionCutAfterAnswer(
                    QStringLiteral("Se cortó la conexión con %1 a la mitad de la respuesta: %2").arg(host, text));
            }
            throw ConnectionFailed(QStringLiteral("Falló la conexión con %1: %2").arg(host, text));
        case CURLE_PEER_FAILED_VERIFICATION:
            throw HttpError(QStringLiteral("El certificado del servidor %1 no es de confianza: %2").arg(host, text));
        case CURLE_SSL_CACERT_BADFILE:
            throw HttpError(
                QStringLiteral("No se pudo leer el archivo de autoridades certificadoras %1.").arg(ca_bundle_path()));
        default: throw HttpError(QStringLiteral("Error HTTP con %1: %2").arg(host, text));
    }
}

// Positive values are raised to at least 1 ms, because 0 does not mean "at once" to libcurl: it
// selects the default connect timeout or no total limit. So 2.5 gives 2500, 0.0004 gives 1, and
// zero or negative gives 0.
long to_ms(double seconds) { return seconds > 0 ? std::max(1L, static_cast<long>(seconds * 1000.0)) : 0L; }

}  // namespace

// A configured path is returned without checking that it exists, so a wrong one fails during the
// transfer and is named in the error. With neither a configured nor a shipped file the result is
// empty, and libcurl's built-in default applies.
QString ca_bundle_path() {
    const QString configured = config::settings()->value(config::key_sat_ca_bundle()).toString().trimmed();
    if (!configured.isEmpty()) return configured;
    // applicationDirPath needs a QCoreApplication, so without one the current directory is used.
    const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    const QString shipped = QDir(dir).filePath(QStringLiteral("assets/ca-certificates.crt"));
    return QFileInfo::exists(shipped) ? shipped : QString();
}

// Creates and releases a pair of handles without any network traffic; throws HttpError if that
// fails.
void check_http_client() {
    init_curl();
    Transfer transfer;
}

namespace {

// Options every transfer shares: the address, TLS verification, the body callback and the connect timeout.
// libcurl copies the strings it is given.
void set_common_options(CURL* easy, const QString& url, const HttpTimeout& timeout, char* error_buffer,
                        Progress* progress) {
    const QByteArray url_bytes = url.toUtf8();
    // OpenSSL opens it: UTF-8 on every system (on Windows too, not in the ANSI code page).
    const QByteArray bundle_path = ca_bundle_path().toUtf8();
    const QByteArray agent = (build_info::APP_NAME + QLatin1Char('/') + build_info::APP_VERSION).toUtf8();
    curl_easy_setopt(easy, CURLOPT_URL, url_bytes.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
    // Redirects are not left to libcurl, so that http_get can submit each new address to
    // check_redirect before contacting it. For a POST the redirect status is simply returned.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops libcurl from using signals for timeouts, which is unsuitable in a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.constData());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name, in addition to the chain check
    // above.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!bundle_path.isEmpty()) curl_easy_setopt(easy, CURLOPT_CAINFO, bundle_path.constData());
    // Where the system keeps its own trusted authorities, they count too: a Windows build would otherwise
    // refuse the SAT's certificate whenever its chain is not in the shipped bundle.
    if (platform::has_system_trust_store()) {
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, progress);
    // With an absent timeout libcurl's own connect limit stays in force.
    if (timeout.form != HttpTimeout::Form::Absent) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_ms(timeout.connect));
    }
}

// Runs a prepared transfer to its end and returns the HTTP status. `tick` runs after every turn of the loop
// (about every 50 ms, and after each piece of body); an exception from it abandons the transfer.
long run_transfer(Transfer& transfer, const QString& url, const HttpTimeout& timeout, Progress& progress,
                  char* error_buffer, const std::function<void()>& tick) {
    CURL* easy = transfer.easy();
    // The read timeout is the longest silence from the server once the connection is up, watched here
    // because libcurl only knows totals and average speeds.
    const bool https = url.startsWith(QStringLiteral("https:"), Qt::CaseInsensitive);
    const long read_ms = timeout.form == HttpTimeout::Form::Absent ? 0 : to_ms(timeout.read);
    bool connected = false;
    bool read_timed_out = false;
    transfer.add();
    int running = 1;
    while (running > 0) {
        CURLMcode mc = curl_multi_perform(transfer.multi(), &running);
        if (mc != CURLM_OK) throw HttpError(QString::fromUtf8(curl_multi_strerror(mc)));
        if (progress.sink_error) break;
        if (!connected) {
            curl_off_t at = 0;
            curl_easy_getinfo(easy, https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &at);
            if (at > 0) {
                connected = true;
                // The silence clock starts here, so time spent connecting does not count against
                // the read timeout.
                progress.last_data = SteadyClock::now();
            }
        }
        if (tick) tick();
        // Leaves before the silence check, so a transfer that has just finished cannot be reported
        // as timed out.
        if (running == 0) break;
        // With a read timeout of 30 s, body data every 20 s keeps the transfer going however long
        // it takes in total.
        if (connected && read_ms > 0 && SteadyClock::now() - progress.last_data > std::chrono::milliseconds(read_ms)) {
            read_timed_out = true;
            break;
        }
        // Returns early when there is socket activity; the 50 ms cap keeps tick and the silence
        // check running while nothing arrives.
        mc = curl_multi_poll(transfer.multi(), nullptr, 0, 50, nullptr);
        if (mc != CURLM_OK) throw HttpError(QString::fromUtf8(curl_multi_strerror(mc)));
    }
    // Comes before libcurl's result is read, so the caller sees the sink's own exception and not
    // the write error it caused.
    if (progress.sink_error) std::rethrow_exception(progress.sink_error);
    // The response code is nonzero once a status line has arrived, so an answer that broke off
    // before its body still counts.
    auto answered = [&] {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return progress.received > 0 || code > 0;
    };
    // The silence limit is enforced here and not by libcurl, so its timeout code is supplied by
    // hand to reach the same classification.
    if (read_timed_out) raise_curl_error(CURLE_OPERATION_TIMEDOUT, "", url, timeout, true, answered());

    CURLcode code = CURLE_OK;
    int queued = 0;
    // The outcome of the transfer is delivered as a message on the multi handle;
    // curl_multi_perform reports only problems of the multi handle itself.
    while (CURLMsg* msg = curl_multi_info_read(transfer.multi(), &queued)) {
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
    if (code != CURLE_OK) {
        if (!connected) {
            curl_off_t at = 0;
            curl_easy_getinfo(easy, https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &at);
            connected = at > 0;
        }
        raise_curl_error(code, error_buffer, url, timeout, connected, answered());
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

SlistPtr header_list(const std::vector<std::pair<QByteArray, QByteArray>>& pairs, bool no_expect) {
    SlistPtr headers;
    auto add_header = [&headers](const QByteArray& line) {
        // Append returns the head of the list, the same pointer as before once the list is not
        // empty. Ownership is therefore released before reset, which would otherwise free the list
        // just extended. If append fails, headers still owns the old list and frees it.
        curl_slist* next = curl_slist_append(headers.get(), line.constData());
        if (!next) throw HttpError(QStringLiteral("No se pudo preparar la solicitud HTTP."));
        (void)headers.release();
        headers.reset(next);
    };
    for (const auto& [name, value] : pairs) add_header(name + ": " + value);
    // Without this libcurl would send "Expect: 100-continue" and wait for the server before the body.
    if (no_expect) add_header(QByteArrayLiteral("Expect:"));
    return headers;
}

// Other 3xx codes, such as 304, are final answers and not followed.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

long http_post(const HttpRequest& request, const BodySink& sink) {
    init_curl();
    const HttpTimeout timeout = effective_timeout(request.url, request.timeout);
    Transfer transfer;
    CURL* easy = transfer.easy();
    SlistPtr headers = header_list(request.headers, true);
    char error_buffer[CURL_ERROR_SIZE] = {0};
    Progress progress;
    progress.sink = &sink;
    set_common_options(easy, request.url, timeout, error_buffer, &progress);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy this body. It stays valid because request outlives the whole transfer,
    // which ends inside this function.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData());
    // The explicit size keeps libcurl from measuring the body as a C string, which would stop at a
    // zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // gzip/deflate, decompressed by libcurl
    return run_transfer(transfer, request.url, timeout, progress, error_buffer, {});
}

// Each hop is a new transfer with its own handles and its own connect and read timeouts, while
// total_seconds is one budget for all hops. Without check_redirect nothing is followed: a redirect
// is returned as the final answer and its body goes to the sink.
HttpGetResult http_get(const HttpGetRequest& request, const BodySink& sink) {
    init_curl();
    const auto started = SteadyClock::now();
    QString url = request.url;
    for (int hop = 0;; ++hop) {
        const HttpTimeout timeout = effective_timeout(url, request.timeout);
        Transfer transfer;
        CURL* easy = transfer.easy();
        SlistPtr headers = header_list(request.headers, false);
        char error_buffer[CURL_ERROR_SIZE] = {0};
        // A redirect's own body is dropped; only the final answer reaches the sink.
        bool redirecting = false;
        bool status_known = false;
        qint64 total = -1;
        qint64 received = 0;
        const BodySink forward = [&](const char* data, std::size_t size) {
            // The status and length are read at the first piece of body, when the headers are
            // already in. The length is -1 when the server does not state it, and progress then
            // receives -1 as the total.
            if (!status_known) {
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                redirecting = request.check_redirect && is_redirect(status);
                curl_off_t length = -1;
                curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                total = static_cast<qint64>(length);
                status_known = true;
            }
            if (redirecting) return;
            sink(data, size);
            received += static_cast<qint64>(size);
            if (request.progress) request.progress(received, total);
        };
        Progress progress;
        progress.sink = &forward;
        set_common_options(easy, url, timeout, error_buffer, &progress);
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
        // With total_seconds 60 and 45 s used by earlier hops, this hop gets 15 s, set as 15000
        // ms.
        if (request.total_seconds > 0) {
            const double left =
                request.total_seconds - std::chrono::duration<double>(SteadyClock::now() - started).count();
            // An exhausted budget must stop here: to_ms would turn it into 0, which libcurl takes
            // as no limit.
            if (left <= 0) {
                raise_curl_error(CURLE_OPERATION_TIMEDOUT, "", url, HttpTimeout::single(request.total_seconds), true,
                                 hop > 0);
            }
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_ms(left));
        }
        const auto tick = [&] {
            // Also called while no data arrives, so a progress callback can abandon a silent
            // transfer by throwing.
            if (request.progress) request.progress(received, total);
        };
        const long status = run_transfer(transfer, url, timeout, progress, error_buffer, tick);
        if (!request.check_redirect || !is_redirect(status)) return {status, url};
        char* next = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
        // A redirect that names no target cannot be followed, so its status is returned; its body
        // has already been dropped.
        if (next == nullptr || *next == '\0') return {status, url};
        // With max_redirects 3, hops 0 to 2 may redirect and a redirect on hop 3 throws; with 0
        // the first one throws.
        if (hop >= request.max_redirects) {
            throw HttpError(QStringLiteral("Demasiadas redirecciones desde %1.").arg(host_of(request.url)));
        }
        url = QString::fromUtf8(next);
        // Runs before the next hop opens a connection, so an exception from it means the new
        // address is never contacted.
        request.check_redirect(url);
    }
}

}  // namespace quillan::sat
