#pragma once
// HTTPS POST and GET over libcurl, with the server certificate verified against the program's CA bundle (and,
// on systems that keep one, the system's trusted store).
// Failures: ConnectTimeout, ReadTimeout and ConnectionFailed for the transient transport failures; HttpError
// for every other one (an untrusted certificate included). An HTTP error status is not a failure here: the
// caller reads the body first, because the SAT sends its SOAP faults with status 500.
#include <QByteArray>
#include <QString>
#include <functional>
#include <utility>
#include <vector>

#include "sat/resilience.h"

namespace quillan::sat {

struct HttpRequest {
    QString url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    HttpTimeout timeout;  // the caller's; the timeout rule may replace it
};

// Receives the body as it arrives (already decompressed). May throw; the transfer is then abandoned and
// the exception raised by http_post.
using BodySink = std::function<void(const char* data, std::size_t size)>;

// Performs the POST, streaming the body into `sink`; returns the HTTP status.
long http_post(const HttpRequest& request, const BodySink& sink);

// A GET whose body streams into a sink. Redirects are followed here, one hop at a time, so that the caller
// can judge every address before anything is asked of it.
struct HttpGetRequest {
    QString url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // a "User-Agent" here replaces the default
    HttpTimeout timeout;
    // Longest time for the whole exchange, every hop included; 0 for none.
    double total_seconds = 0;
    // Called with the absolute address of each redirect before it is followed; throws to refuse it. Without
    // it a redirect is not followed: its status is returned and its body dropped.
    std::function<void(const QString& next_url)> check_redirect;
    int max_redirects = 5;
    // Called on the calling thread after each piece of the final body and about every 50 ms meanwhile;
    // may throw to abandon the transfer (a cancel), and the exception is raised by http_get. `total` is the
    // announced Content-Length, -1 when the server gave none.
    std::function<void(qint64 received, qint64 total)> progress;
};
struct HttpGetResult {
    long status = 0;
    QString url;  // the address that answered, after the redirects
};
HttpGetResult http_get(const HttpGetRequest& request, const BodySink& sink);

// The CA bundle used for verification: the sat/ca_bundle setting, else assets/ca-certificates.crt beside the
// program; empty when neither is set up (libcurl's own trusted store is used then, still verifying).
[[nodiscard]] QString ca_bundle_path();

// Makes sure libcurl can be initialised and create a handle (self-test).
void check_http_client();

}  // namespace quillan::sat
