// The timeout rule of the mass-download hosts and the retry of safe calls, with the sleep replaced so that
// no test waits the real 5, 15 and 30 seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"
#include "sat/client/soap.h"
#include "sat/resilience.h"
#include "sat/self_test.h"
#include "support/temp_env.h"

namespace quillan::sat {
namespace {

using std::chrono::milliseconds;

// Swaps the process-wide sleeper for one that only records, and puts the old one back when the
// object goes out of scope, so later tests get their own sleeper again even if this test fails
// early. The recorder captures this, so the object must stay in place and outlive each retry_safe
// call made under it.
class RecordedSleeps {
public:
    RecordedSleeps() {
        // set_sleeper hands back the sleeper it replaces, and that is kept for the destructor.
        // duration_cast drops fractions of a second: 5000 ms is recorded as 5, and 5999 ms would
        // be too.
        previous_ = set_sleeper(
            [this](milliseconds d) { waited.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count()); });
    }
    ~RecordedSleeps() { set_sleeper(previous_); }
    // One entry per wait, in the order the waits were asked for, so comparing the whole vector
    // checks number, length and order together.
    std::vector<long long> waited;

private:
    Sleeper previous_;
};

// Passes hosts and pair as arguments, so this test depends neither on the settings nor on whether
// the rule is installed in the process.
TEST(TimeoutRule, MassDownloadHostsGetTwelveAndNinetySecondsUnlessTheCallerAskedForMore) {
    // The hosts are in lower case while sat_url spells its host with capitals, so the cases below
    // also need the match to ignore case.
    const QStringList hosts = {QStringLiteral("cfdidescargamasivasolicitud.clouda.sat.gob.mx"),
                               QStringLiteral("cfdidescargamasiva.clouda.sat.gob.mx")};
    const HttpTimeout sat = HttpTimeout::pair(12, 90);
    const QString sat_url = QStringLiteral("https://CfdiDescargaMasiva.clouda.sat.gob.mx/DescargaMasivaService.svc");
    const QString other = QStringLiteral("https://consultaqr.facturaelectronica.sat.gob.mx/ConsultaCFDIService.svc");
    struct Case {
        const char* name;
        QString url;
        HttpTimeout given;
        HttpTimeout expected;
    };
    // A missing or short single value becomes the pair: 15 and 60 give (12, 90). A single value of
    // 90 or more is kept, and 90 itself marks the edge. An explicit pair is kept even when it is
    // shorter, as (3, 4) shows, and a host outside the list keeps what it was given, including
    // nothing.
    const Case cases[] = {
        {"absent", sat_url, HttpTimeout::absent(), sat},
        {"15 s", sat_url, HttpTimeout::single(15), sat},
        {"60 s", sat_url, HttpTimeout::single(60), sat},
        {"120 s stays", sat_url, HttpTimeout::single(120), HttpTimeout::single(120)},
        {"90 s stays", sat_url, HttpTimeout::single(90), HttpTimeout::single(90)},
        {"pair stays", sat_url, HttpTimeout::pair(3, 4), HttpTimeout::pair(3, 4)},
        {"other host", other, HttpTimeout::single(20), HttpTimeout::single(20)},
        {"other host, absent", other, HttpTimeout::absent(), HttpTimeout::absent()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply_timeout_rule(c.url, c.given, hosts, sat), c.expected);
    }
}

TEST(TimeoutRule, TakesItsHostsAndPairFromTheSettingsAndInstallsOnce) {
    test::TempEnv env;
    // QStringList equality looks at order too, so this fixes the sequence of the four default
    // hosts. It has to run before the endpoint setting is written below.
    EXPECT_EQ(mass_download_hosts(), (QStringList{QStringLiteral("cfdidescargamasivasolicitud.clouda.sat.gob.mx"),
                                                  QStringLiteral("cfdidescargamasiva.clouda.sat.gob.mx"),
                                                  QStringLiteral("retendescargamasivasolicitud.clouda.sat.gob.mx"),
                                                  QStringLiteral("retendescargamasiva.clouda.sat.gob.mx")}));
    EXPECT_EQ(sat_timeout_pair(), HttpTimeout::pair(12, 90));
    auto settings = config::settings();
    // The endpoint is a full URL with port and path, but the list must gain just its host,
    // 127.0.0.1.
    settings->setValue(config::key_sat_endpoint(QStringLiteral("descarga")),
                       QStringLiteral("https://127.0.0.1:4443/D.svc"));
    // The value is stored as text and may have a fraction. It replaces the second member of the
    // pair and leaves the 12 alone.
    settings->setValue(config::key_sat_read_timeout(), QStringLiteral("0.5"));
    settings->sync();
    EXPECT_TRUE(mass_download_hosts().contains(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(sat_timeout_pair(), HttpTimeout::pair(12, 0.5));

    const QString url = QStringLiteral("https://127.0.0.1:4443/D.svc");
    // Installation lasts for the whole process, so another test may already have done it. The
    // behaviour without the rule, where 60 s passes through unchanged, can be checked only when
    // this test comes first.
    if (!timeout_rule_installed()) {
        EXPECT_EQ(effective_timeout(url, HttpTimeout::single(60)), HttpTimeout::single(60));
        EXPECT_TRUE(install_timeout_rule());
    }
    // The rule is in place by now on either path, so a further installation must report false.
    EXPECT_FALSE(install_timeout_rule());
    // 60 s is longer than the configured 0.5 s and is still replaced, so the limit for keeping a
    // caller's value does not follow the configured read time. If the rule was installed earlier
    // in the process, it must also pick up the settings written here.
    EXPECT_EQ(effective_timeout(url, HttpTimeout::single(60)), HttpTimeout::pair(12, 0.5));
}

TEST(Retry, TransientFailuresAreRetriedAfterFiveFifteenAndThirtySeconds) {
    RecordedSleeps sleeps;
    int calls = 0;
    const int result = retry_safe([&calls] {
        // Calls 1, 2 and 3 throw and call 4 returns 42, so success comes on the last default
        // attempt, after three waits.
        if (++calls < 4) throw ReadTimeout(QStringLiteral("sin respuesta"));
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(sleeps.waited, (std::vector<long long>{5, 15, 30}));
}

TEST(Retry, TheLastOfFourConnectionFailuresIsRaisedAfterFiftySeconds) {
    RecordedSleeps sleeps;
    int calls = 0;
    try {
        // The return type is spelled out because a lambda that only throws would be deduced as
        // void. Numbering the messages shows which failure reaches the caller: the fourth, not the
        // first.
        retry_safe([&calls]() -> int { throw ConnectionFailed(QStringLiteral("intento %1").arg(++calls)); });
        ADD_FAILURE() << "no error";
    } catch (const ConnectionFailed& e) {
        EXPECT_EQ(e.message(), QStringLiteral("intento 4"));
    }
    EXPECT_EQ(sleeps.waited, (std::vector<long long>{5, 15, 30}));
    // More attempts wait 30 s from the third failure on.
    sleeps.waited.clear();
    // Six attempts have five gaps between them, so five waits are recorded. There is no wait after
    // the last failure, since nothing follows it.
    EXPECT_THROW(retry_safe([]() -> int { throw ConnectTimeout(QStringLiteral("x")); }, 6), ConnectTimeout);
    EXPECT_EQ(sleeps.waited, (std::vector<long long>{5, 15, 30, 30, 30}));
}

TEST(Retry, ServiceErrorsAndLocalFailuresAreRaisedAtOnce) {
    RecordedSleeps sleeps;
    struct Case {
        const char* name;
        // Holding each throw behind a void callable lets one table mix unrelated exception types,
        // with nothing thrown until the loop calls it.
        std::function<void()> fail;
    };
    const Case cases[] = {
        {"SOAP fault", [] { throw SatFault(QStringLiteral("a:InvalidSecurity"), QStringLiteral("x")); }},
        {"HTTP status", [] { throw HttpError(QStringLiteral("El SAT respondió con el estado HTTP 500.")); }},
        {"unreadable", [] { throw XmlError(QStringLiteral("x")); }},
        {"validation", [] { throw ValidationError(QStringLiteral("x")); }},
        {"std", [] { throw std::runtime_error("x"); }},
        // The answer had started: the SAT may have counted the call (a package download is spent).
        {"read timeout after part of the answer", [] { throw ReadTimeoutAfterAnswer(QStringLiteral("x")); }},
        {"cut after part of the answer", [] { throw ConnectionCutAfterAnswer(QStringLiteral("x")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        // The macro accepts any exception, so the call count below is what proves that there was
        // no second attempt.
        EXPECT_ANY_THROW(retry_safe([&] {
            ++calls;
            c.fail();
        }));
        EXPECT_EQ(calls, 1);
    }
    // One recorder serves the whole table, so a wait in any of the cases would show up here.
    EXPECT_TRUE(sleeps.waited.empty());
    EXPECT_TRUE(is_transient(ConnectTimeout(QString())));
    EXPECT_TRUE(is_transient(ReadTimeout(QString())));
    EXPECT_TRUE(is_transient(ConnectionFailed(QString())));
    EXPECT_FALSE(is_transient(HttpError(QString())));
    // Both read timeouts report the same kind, so kind() cannot tell whether a repeat is allowed.
    // answer_started is what separates them.
    EXPECT_TRUE(answer_started(ReadTimeoutAfterAnswer(QString())));
    EXPECT_FALSE(answer_started(ReadTimeout(QString())));
    EXPECT_EQ(ReadTimeoutAfterAnswer(QString()).kind(), QStringLiteral("ReadTimeout"));
}

TEST(SelfTest, BothClientsLoadWithTheDefaultsAndABrokenEndpointFails) {
    test::TempEnv env;
    const auto checks = sat_self_test_checks();
    // Must stop the test on a mismatch, because the code below indexes checks[0] and checks[1].
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& [label, run] : checks) {
        SCOPED_TRACE(label.toStdString());
        EXPECT_NO_THROW(run());
    }
    // The list was built before this change, so the second check has to read its endpoint when it
    // runs, not when it was created. The first check does not depend on this key and must go on
    // passing.
    config::settings()->setValue(config::key_sat_endpoint(QStringLiteral("retenciones_descarga")),
                                 QStringLiteral("no es url"));
    EXPECT_NO_THROW(checks[0].second());
    EXPECT_THROW(checks[1].second(), ValidationError);
}

}  // namespace
}  // namespace quillan::sat
