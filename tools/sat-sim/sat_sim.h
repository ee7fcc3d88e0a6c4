#pragma once
// A loopback stand-in for the SAT's mass-download services (CFDI and retentions) and its CFDI status
// service, over HTTPS with a test CA made at start-up. It checks what it receives as the SAT would
// (WS-Security signature and timestamp, enveloped signatures, the token of every later call, the requesting
// RFC against the certificate, the request rules of version 1.5) and answers with the SAT's codes. Requests
// live in memory with a scriptable life; packages are ZIPs built from the CFDI XML of the data folder.
//
// Paths: /Autenticacion/Autenticacion.svc, /SolicitaDescargaService.svc,
// /VerificaSolicitudDescargaService.svc, /DescargaMasivaService.svc, the same under /retenciones/, and
// /ConsultaCFDIService.svc. Control: POST /_sim/config (the JSON of configure()), GET /_sim/requests.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace satsim {

// What a request does as it is verified: the EstadoSolicitud of the 1st, 2nd, … verification (the last
// repeats). A request that reaches 3 gets its packages then: `packages` of them, or with 0 as many as its
// documents need (none matching gives state 5 with 5004). `codigo` is the CodigoEstadoSolicitud of the
// final state (default 5000 for 3, 5004 for 5).
struct Life {
    std::vector<int> states{3};
    int packages = 0;  // 0: as many as the matching documents need; -1: finished with no package at all
    QString codigo;
};

// Operations a fault can be aimed at; "solicitud" covers the three request operations.
// Fault kinds: "delay" (answer after `delay_ms`), "reset" (drop the connection), "http500" (an HTML error
// page), "malformed_xml", "soap_fault", "empty_package" (Descarga with no content), "code" (answer with
// CodEstatus `code`, e.g. 5002, 5004, 5005; for verificacion it comes without a state, as the SAT's 404 and
// 5006 do), "cut" (the answer is built as usual, counted as served, and the connection drops after half of
// it), "stall" (half the answer, then silence for `delay_ms` before the connection drops).
struct Fault {
    QString operation;  // autenticacion, solicitud, solicitud_emitidos, solicitud_recibidos, solicitud_folio,
                        // verificacion, descarga, consulta
    QString kind;
    int delay_ms = 0;
    QString code;
    int times = 1;   // -1: every call
    QString family;  // "cfdi", "retenciones" or empty for both
};

// A row of the status service's table.
struct StatusEntry {
    QString estado = QStringLiteral("Vigente");
    QString es_cancelable = QStringLiteral("Cancelable sin aceptación");
    QString estatus_cancelacion;
    QString validacion_efos = QStringLiteral("200");
    // The CodigoEstatus sent; empty: "S - Comprobante obtenido satisfactoriamente.".
    QString codigo_estatus;
};

// One call as the simulator received and judged it.
struct Received {
    QString family;     // "cfdi", "retenciones", "consulta"
    QString operation;  // the Body's element (Autentica, SolicitaDescargaEmitidos, …)
    QByteArray soap_action;
    QByteArray authorization;
    QByteArray body;
    QString outcome;     // "5000", another code, "fault:…", or the fault injected
    QString expression;  // the status service's expresionImpresa, as decoded from the XML
};

struct Options {
    QString data_dir;  // CFDI XML for packages; the CA file is written here
    QString host = QStringLiteral("127.0.0.1");
    int port = 0;  // 0: an ephemeral port
    int documents_per_package = 200;
};

class Simulator {
public:
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Makes the TLS identity, binds and serves on a thread of its own. Throws std::runtime_error.
    void start();
    void stop();

    [[nodiscard]] QString base_url() const;  // https://127.0.0.1:{port}
    [[nodiscard]] QString ca_file() const;   // PEM of the test CA
    [[nodiscard]] QByteArray ca_pem() const;
    // (settings name, URL) for autenticacion … retenciones_descarga and consulta_cfdi.
    [[nodiscard]] std::vector<std::pair<QString, QString>> endpoints() const;
    [[nodiscard]] QString endpoint(const QString& name) const;

    // The most results one request may have (0: no cap); a request over it ends rejected with 5003, as the
    // SAT's "tope máximo" does.
    void set_result_caps(int cfdi, int metadata);
    // UUIDs that XML packages leave out (metadata still lists them), as when the SAT's XML is incomplete.
    void withhold_xml(const QStringList& uuids);
    void set_life(const Life& life);   // for every new request
    void push_life(const Life& life);  // for the next new request only (queued)
    void add_fault(const Fault& fault);
    // The next package served with content is these bytes instead of the one built from the documents
    // (hostile names, bombs); once.
    void serve_crafted_package(const QByteArray& zip);
    void clear_faults();
    void set_status(const QString& uuid, const StatusEntry& entry);
    void set_clock(std::function<QDateTime()> now_utc);
    // {"life": {...}, "lives": [{...}], "faults": [{...}], "status": {"UUID": {...}}, "documents_per_package": n,
    //  "max_results": {"cfdi": n, "metadata": n}, "withheld": ["UUID", ...]}
    // A status entry: {"estado", "es_cancelable", "estatus_cancelacion", "validacion_efos", "codigo_estatus"}.
    void configure(const nlohmann::json& config);
    // Re-reads the documents of the data folder.
    void reload_documents();

    [[nodiscard]] std::vector<Received> received() const;
    void clear_received();
    // Times the simulator started sending the package (an answer cut or stalled half-way counts, as the SAT's
    // budget of two downloads does).
    [[nodiscard]] int download_count(const QString& package_id) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace satsim
