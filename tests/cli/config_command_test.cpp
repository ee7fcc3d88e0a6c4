// `quillan config get|set`, run as a user or a scheduled task would.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

// All rows share one settings folder and run in order, so later rows depend on earlier ones. The
// address set in the second row is what the third reads back, now with "stored" true, while the
// first row shows the default with "stored" false.
TEST(ConfigCommand, ReadsAndWritesKnownKeysAndRefusesOthers) {
    test::TempEnv env;
    struct Case {
        // The words after "quillan config".
        std::vector<const char*> args;
        int code;
        std::string out;  // exact JSON, when the command succeeds
        const char* err;  // part of the error text otherwise
    };
    // The failing rows separate two exit codes: 2 for an unknown key or a missing value, and 1 for
    // a known key whose value is refused, such as "uno" for last_rfc_id.
    const Case cases[] = {
        {{"get", "sat/endpoint/solicitud"},
         0,
         R"({"key": "sat/endpoint/solicitud", "value": "https://cfdidescargamasivasolicitud.clouda.sat.gob.mx/SolicitaDescargaService.svc", "stored": false})",
         ""},
        {{"set", "sat/endpoint/solicitud", "https://127.0.0.1:8443/SolicitaDescargaService.svc"},
         0,
         R"({"key": "sat/endpoint/solicitud", "value": "https://127.0.0.1:8443/SolicitaDescargaService.svc", "stored": true})",
         ""},
        {{"get", "sat/endpoint/solicitud"},
         0,
         R"({"key": "sat/endpoint/solicitud", "value": "https://127.0.0.1:8443/SolicitaDescargaService.svc", "stored": true})",
         ""},
        {{"set", "sat/ca_bundle", "/opt/ca.pem"},
         0,
         R"({"key": "sat/ca_bundle", "value": "/opt/ca.pem", "stored": true})",
         ""},
        {{"get", "last_rfc_id"}, 0, R"({"key": "last_rfc_id", "value": 0, "stored": false})", ""},
        {{"set", "sync/PELJ800101AB1/enabled", "true"},
         0,
         R"({"key": "sync/PELJ800101AB1/enabled", "value": true, "stored": true})",
         ""},
        {{"get", "sync/PELJ800101AB1/enabled"},
         0,
         R"({"key": "sync/PELJ800101AB1/enabled", "value": true, "stored": true})",
         ""},
        {{"get", "sat/endpoint/otro"}, 2, "", "clave de configuración desconocida: sat/endpoint/otro"},
        {{"set", "columns/cfdi/x", "true"}, 2, "", "clave de configuración desconocida"},
        {{"set", "sat/endpoint/descarga", "ftp://x/y"}, 1, "", "Valor no válido para sat/endpoint/descarga"},
        {{"set", "last_rfc_id", "uno"}, 1, "", "Valor no válido para last_rfc_id"},
        {{"set", "sat/endpoint/solicitud"}, 2, "", "uso: quillan config set CLAVE VALOR"},
    };
    for (const Case& c : cases) {
        QStringList args{QStringLiteral("config")};
        for (const char* a : c.args) args << QString::fromUtf8(a);
        // Names the command in a failure message, since the rows share the same expectations.
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        const test::CliRun r = test::run_quillan(args);
        EXPECT_EQ(r.code, c.code) << r.err.toStdString();
        if (c.code == 0) {
            // Trimming removes the final line break; the rest is compared as text, so key order,
            // spacing and value types count. The stored "true" has to come back as a JSON boolean,
            // not a string.
            EXPECT_EQ(r.out.trimmed().toStdString(), c.out);
        } else {
            // Part of the message is enough here, but standard output has to stay empty so that a
            // script can't take a failure for a result.
            EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
            EXPECT_TRUE(r.out.isEmpty());
        }
    }
}

}  // namespace
}  // namespace quillan
