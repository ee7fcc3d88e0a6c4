// quillan diot: a period's DIOT of one RFC (counts and findings as JSON, the SAT text file and the working
// paper on request), and the provider classifications it uses.
#include <QDate>
#include <QFileInfo>

#include "cli/commands.h"
#include "core/db.h"
#include "diot/diot_config_store.h"
#include "diot/diot_reports.h"
#include "reports/report_catalog.h"
#include "security/accounts.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

QDate date_option(const Options& opts, const QString& name) {
    const QString text = opts.required(name);
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid()) throw UsageError(QStringLiteral("fecha inválida en --") + name + QStringLiteral(": ") + text);
    return date;
}

// The registered account of --rfc: its RFC as stored is the settings key.
RfcAccount owner_account(const Options& opts) {
    // The RFC is trimmed and upper-cased before the lookup, so " abc010101ab1 " finds the account
    // stored as "ABC010101AB1".
    const QString rfc = opts.required(QStringLiteral("rfc")).trimmed().toUpper();
    load_configuration();
    initialize_database();
    UnitOfWork uow;
    auto account = find_rfc_account_by_rfc(uow, rfc);
    // Ends the unit of work before the result is tested, so it is closed the same way whether or
    // not the account exists. The account is returned by value and outlives it.
    uow.rollback();
    if (!account) throw ValidationError(QStringLiteral("El RFC ") + rfc + QStringLiteral(" no está registrado."));
    return *account;
}

ordered_json findings_json(const std::vector<diot::Finding>& list) {
    ordered_json out = ordered_json::array();
    for (const diot::Finding& f : list) {
        ordered_json e = ordered_json::object();
        // A finding without an RFC or a UUID leaves that key out instead of writing an empty
        // string; "tipo" and "detalle" are always there.
        if (!f.rfc.isEmpty()) e["rfc"] = f.rfc.toStdString();
        if (!f.uuid.isEmpty()) e["uuid"] = f.uuid.toStdString();
        e["tipo"] = f.tipo.toStdString();
        e["detalle"] = f.detalle.toStdString();
        out.push_back(std::move(e));
    }
    return out;
}

// Computes the period once and builds every output from that one result: the JSON, the workbook
// and the text file. Without --xlsx or --txt no output file is written and only the JSON is
// printed.
int cmd_diot_period(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("txt"),
                        QStringLiteral("xlsx")});
    if (!opts.positional().isEmpty())
        throw UsageError(QStringLiteral("uso: quillan diot --rfc RFC --from AAAA-MM-DD --to AAAA-MM-DD ..."));
    const QDate from = date_option(opts, QStringLiteral("from"));
    const QDate to = date_option(opts, QStringLiteral("to"));
    if (to < from) throw ValidationError(QStringLiteral("La fecha final no puede ser anterior a la inicial."));
    // Must come before the unit of work below, because owner_account is what loads the
    // configuration and prepares the database. It closes its own unit of work, so the computation
    // starts with a new one.
    const RfcAccount account = owner_account(opts);
    UnitOfWork uow;
    const diot::DiotResult result = diot::compute_diot(uow, account.rfc, from, to);
    uow.rollback();

    ordered_json out = {{"rfc", account.rfc.toStdString()},
                        {"records", result.records.size()},
                        {"warnings", findings_json(result.warnings)},
                        {"errors", findings_json(result.errors)}};
    if (opts.has(QStringLiteral("xlsx"))) {
        const QString path = QFileInfo(opts.value(QStringLiteral("xlsx"))).absoluteFilePath();
        // Written before the text file is tried, and given the errors as well, so the working
        // paper is there to consult even when the TXT is refused.
        reports::write_output_file(path, diot::diot_workbook(result.records, result.warnings, result.errors));
        out["xlsx"] = path.toStdString();
    }
    // Holds the reason for a refused TXT until the JSON is out. Throwing at once would lose the
    // findings that explain the refusal.
    QString refusal;
    if (opts.has(QStringLiteral("txt"))) {
        const QString path = QFileInfo(opts.value(QStringLiteral("txt"))).absoluteFilePath();
        try {
            // diot_txt runs before write_output_file is entered, so when it refuses the result
            // nothing is written to the path. Only a ValidationError is held back; any other error
            // leaves at once, before the JSON is printed.
            reports::write_output_file(path, diot::diot_txt(result));
            out["txt"] = path.toStdString();
        } catch (const ValidationError& e) {
            refusal = e.message();
            out["txt"] = nullptr;
        }
    }
    print_json(out);
    // The JSON, with "txt" as null, is already on standard output when this throws, so a caller
    // gets both the findings and a failing exit code.
    if (!refusal.isEmpty()) throw ValidationError(QStringLiteral("No se generó el archivo TXT:\n") + refusal);
    return 0;
}

ordered_json config_json(const diot::ProviderConfig& c) {
    return {{"rfc", c.rfc.toStdString()},
            {"tipo_tercero", c.tipo_tercero.toStdString()},
            {"tipo_operacion", c.tipo_operacion.toStdString()},
            {"id_fiscal_extranjero", c.id_fiscal_extranjero.toStdString()},
            {"nombre_extranjero", c.nombre_extranjero.toStdString()},
            {"pais_residencia", c.pais_residencia.toStdString()},
            {"jurisdiccion_otro", c.jurisdiccion_otro.toStdString()},
            {"region", c.region.toStdString()},
            {"porcentaje_acreditable", c.porcentaje_acreditable.toStdString()},
            {"razon_no_acreditable", c.razon_no_acreditable.toStdString()},
            {"efectos_fiscales", c.efectos_fiscales.toStdString()}};
}

int cmd_diot_provider(const QStringList& args) {
    // With no arguments sub is empty and mid(1) gives an empty list, so "diot provider" alone ends
    // in the usage error below.
    const QString sub = args.isEmpty() ? QString() : args.front();
    const QStringList rest = args.mid(1);
    if (sub == QStringLiteral("list")) {
        Options opts(rest, {QStringLiteral("rfc")});
        const RfcAccount account = owner_account(opts);
        ordered_json out = ordered_json::object();
        // One object keyed by provider RFC, not an array; a provider without a stored
        // configuration does not appear.
        for (const auto& [rfc, cfg] : diot::configs_for_owner(account.rfc)) out[rfc.toStdString()] = config_json(cfg);
        print_json(out);
        return 0;
    }
    if (sub != QStringLiteral("set"))
        throw UsageError(QStringLiteral("uso: quillan diot provider set|list --rfc RFC ..."));
    // Option name -> configuration field.
    const std::vector<std::pair<QString, QString>> fields = {
        {QStringLiteral("tipo-tercero"), QStringLiteral("tipo_tercero")},
        {QStringLiteral("tipo-operacion"), QStringLiteral("tipo_operacion")},
        {QStringLiteral("id-fiscal"), QStringLiteral("id_fiscal_extranjero")},
        {QStringLiteral("nombre"), QStringLiteral("nombre_extranjero")},
        {QStringLiteral("pais"), QStringLiteral("pais_residencia")},
        {QStringLiteral("jurisdiccion"), QStringLiteral("jurisdiccion_otro")},
        {QStringLiteral("region"), QStringLiteral("region")},
        {QStringLiteral("porcentaje"), QStringLiteral("porcentaje_acreditable")},
        {QStringLiteral("razon"), QStringLiteral("razon_no_acreditable")},
        {QStringLiteral("efectos"), QStringLiteral("efectos_fiscales")},
    };
    QStringList known = {QStringLiteral("rfc"), QStringLiteral("provider")};
    // The accepted options come from the same table that maps them to fields, so a new row there
    // is enough for both parsing and storing. The option must still be added to the help text.
    for (const auto& [option, field] : fields) known << option;
    Options opts(rest, known);
    const QString provider = opts.required(QStringLiteral("provider"));
    const RfcAccount account = owner_account(opts);
    std::map<QString, QString> data;
    for (const auto& [option, field] : fields) {
        // Only options that were typed get an entry, so upsert can tell a field left out from one
        // set to an empty text. "--region RFN" alone gives data with the single key "region".
        if (opts.has(option)) data[field] = opts.value(option);
    }
    // Prints what upsert returns, not the data sent to it.
    print_json(diot::upsert(account.rfc, provider, data));
    return 0;
}

int cmd_diot(const QStringList& args) {
    // Only the first argument is tested: "provider" there selects the classifications, while any
    // other start, including no arguments, is treated as a period request, whose own checks report
    // what is missing.
    if (!args.isEmpty() && args.front() == QStringLiteral("provider")) return cmd_diot_provider(args.mid(1));
    return cmd_diot_period(args);
}

const Registrar diot_command(
    QStringLiteral("diot"), cmd_diot,
    QStringLiteral("diot --rfc RFC --from AAAA-MM-DD --to AAAA-MM-DD [--txt ARCHIVO] [--xlsx ARCHIVO] | "
                   "diot provider set --rfc RFC --provider RFC [--tipo-tercero 04|05|15] [--tipo-operacion COD] "
                   "[--region GENERAL|RFN|RFS|IMPORT_TANGIBLE|IMPORT_INTANGIBLE] [--porcentaje N] "
                   "[--razon RAZON] [--efectos 01|02] [--id-fiscal ID] [--nombre NOMBRE] [--pais PAIS] "
                   "[--jurisdiccion TEXTO] | diot provider list --rfc RFC"));

}  // namespace

}  // namespace quillan::cli
