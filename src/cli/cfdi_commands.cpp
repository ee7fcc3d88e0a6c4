// quillan cfdi list: the invoice page's listing; quillan pdf: the printed rendering of one CFDI.
#include <QFileInfo>

#include "cli/commands.h"
#include "core/db.h"
#include "core/display.h"
#include "pages/cfdi_list.h"
#include "reports/cfdi_pdf.h"
#include "security/accounts.h"
#include "security/bootstrap.h"

namespace quillan::cli {

namespace {

// toStdString encodes as UTF-8, which the JSON strings need for accented names.
std::string utf8(const QString& s) { return s.toStdString(); }

// The RFC is trimmed and upper-cased before the lookup, so " abc010101aaa " is searched as
// "ABC010101AAA". An unknown RFC ends the command with an exception, so callers get a registered
// account or nothing. The lookup runs in the caller's unit of work.
RfcAccount registered_account(UnitOfWork& uow, const Options& opts) {
    const QString rfc = opts.required(QStringLiteral("rfc")).trimmed().toUpper();
    auto account = find_rfc_account_by_rfc(uow, rfc);
    if (!account) throw ValidationError(QStringLiteral("El RFC ") + rfc + QStringLiteral(" no está registrado."));
    return *account;
}

// Returns 0 for an option that was not given. Both callers use a lower bound of 1, so 0 cannot
// also be a typed value: --month 0 and --month 13 are refused, as is text that is not a number or
// does not fit an int.
int int_option(const Options& opts, const QString& name, int lo, int hi) {
    if (!opts.has(name)) return 0;
    bool ok = false;
    const int value = opts.value(name).trimmed().toInt(&ok);
    if (!ok || value < lo || value > hi) {
        throw UsageError(QStringLiteral("--%1 acepta un número de %2 a %3").arg(name).arg(lo).arg(hi));
    }
    return value;
}

// The default covers both directions. The words are compared exactly, without the trimming and
// case folding that --tipo gets.
pages::Direction direction_option(const Options& opts) {
    const QString text = opts.value(QStringLiteral("direction"), QStringLiteral("ambos"));
    if (text == QStringLiteral("ambos")) return pages::Direction::Ambos;
    if (text == QStringLiteral("emitidos")) return pages::Direction::Emitidos;
    if (text == QStringLiteral("recibidos")) return pages::Direction::Recibidos;
    throw UsageError(QStringLiteral("--direction acepta ambos, emitidos o recibidos"));
}

// Joins a row with its status, looked up by row id. A row without one reports "Sin validar" and
// leaves the other two status fields empty, so the keys are the same for each row. "estado" comes
// from the row itself, "estado_sat" from the status. Amounts go out as text with fixed decimals,
// which spares readers a binary floating-point conversion.
ordered_json row_json(const reports::CfdiRow& r, const pages::CfdiListing& listing) {
    const auto status = listing.statuses.find(r.id);
    const bool has_status = status != listing.statuses.end();
    return {{"uuid", utf8(r.uuid)},
            {"fecha", utf8(r.fecha)},
            {"tipo", utf8(r.tipo)},
            {"rfc_emisor", utf8(r.rfc_emisor)},
            {"nombre_emisor", utf8(r.nombre_emisor)},
            {"rfc_receptor", utf8(r.rfc_receptor)},
            {"nombre_receptor", utf8(r.nombre_receptor)},
            {"total", utf8(r.total.to_text(2))},
            {"moneda", utf8(r.moneda)},
            {"tipo_cambio", utf8(r.tipo_cambio.to_text(6))},
            {"estado", utf8(r.estado)},
            {"estado_sat", has_status ? utf8(status->second.estado) : std::string("Sin validar")},
            {"es_cancelable", has_status ? utf8(status->second.es_cancelable) : std::string()},
            {"checked_at", has_status ? utf8(status->second.checked_at) : std::string()}};
}

// All filter options are parsed before the configuration and database are opened; only the RFC
// needs the database, so it is resolved afterwards.
int cmd_cfdi(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("direction"), QStringLiteral("tipo"),
                        QStringLiteral("year"), QStringLiteral("month"), QStringLiteral("text")});
    // Compares the whole list, so a missing "list" and an extra word after it are both refused.
    if (opts.positional() != QStringList{QStringLiteral("list")}) {
        throw UsageError(QStringLiteral("uso: quillan cfdi list --rfc RFC ..."));
    }
    pages::CfdiFilter filter;
    filter.direction = direction_option(opts);
    filter.tipo = opts.value(QStringLiteral("tipo")).trimmed().toUpper();
    static const QStringList TIPOS = {QStringLiteral("I"), QStringLiteral("E"), QStringLiteral("P"),
                                      QStringLiteral("N"), QStringLiteral("T")};
    // An empty type skips the test and stays empty in the filter, so an absent option and a blank
    // one act alike; "i" has already become "I".
    if (!filter.tipo.isEmpty() && !TIPOS.contains(filter.tipo)) {
        throw UsageError(QStringLiteral("--tipo acepta I, E, P, N o T"));
    }
    filter.year = int_option(opts, QStringLiteral("year"), 1, 9999);
    filter.month = int_option(opts, QStringLiteral("month"), 1, 12);
    filter.text = opts.value(QStringLiteral("text")).trimmed();

    load_configuration();
    initialize_database();
    UnitOfWork uow;
    // Filters by the RFC as the account stores it, not as it was typed.
    filter.rfc_owner = registered_account(uow, opts).rfc;
    const pages::CfdiListing listing = pages::list_cfdi(uow, filter);
    // The command has nothing to save, so the unit of work ends by rollback before the output is
    // built from the listing.
    uow.rollback();

    ordered_json rows = ordered_json::array();
    for (const auto& r : listing.rows) rows.push_back(row_json(r, listing));
    // The rounding of the peso total is named explicitly: half up turns 0.125 into 0.13.
    print_json({{"summary", utf8(pages::cfdi_summary(filter, listing))},
                {"count", listing.count},
                {"total_mxn", utf8(listing.total_mxn.to_text(2, Decimal::Rounding::HalfUp))},
                {"truncated", listing.truncated},
                {"rows", rows}});
    return 0;
}

// Finds one document of a registered RFC and renders it to the given file. The three options are
// required, and the output path is made absolute so that the printed path holds from any folder.
int cmd_pdf(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("uuid"), QStringLiteral("out")});
    if (!opts.positional().isEmpty())
        throw UsageError(QStringLiteral("uso: quillan pdf --rfc RFC --uuid UUID --out ARCHIVO"));
    const QString uuid = opts.required(QStringLiteral("uuid")).trimmed();
    const QString out = QFileInfo(opts.required(QStringLiteral("out"))).absoluteFilePath();

    load_configuration();
    initialize_database();
    UnitOfWork uow;
    const RfcAccount account = registered_account(uow, opts);
    auto row = pages::find_cfdi(uow, account.rfc, uuid);
    // The identifier is tried as typed first and in upper case only when that finds nothing, so
    // one typed in lower case still matches a row stored in capitals.
    if (!row) row = pages::find_cfdi(uow, account.rfc, uuid.toUpper());
    // Placed before the test below so that the found and not-found cases both end the unit of work
    // here, and rendering runs after it has ended.
    uow.rollback();
    if (!row)
        throw ValidationError(QStringLiteral("El CFDI ") + uuid + QStringLiteral(" no se encuentra en la base local."));

    const reports::RenderedPdf pdf = reports::render_cfdi_pdf(*row, out);
    // The size is taken from the file on disk, so this must follow the rendering.
    print_json({{"path", utf8(pdf.path)},
                {"uuid", utf8(pdf.uuid)},
                {"bytes", QFileInfo(pdf.path).size()},
                {"qr_image", utf8(pdf.qr_image)}});
    return 0;
}

// Each command has its own registration object; the usage text repeats the options and ranges
// checked above and must change with them.
const Registrar cfdi_command(QStringLiteral("cfdi"), cmd_cfdi,
                             QStringLiteral("cfdi list --rfc RFC [--direction ambos|emitidos|recibidos] "
                                            "[--tipo I|E|P|N|T] [--year AAAA] [--month M] [--text TEXTO]"));
const Registrar pdf_command(QStringLiteral("pdf"), cmd_pdf, QStringLiteral("pdf --rfc RFC --uuid UUID --out ARCHIVO"),
                            true);

}  // namespace

}  // namespace quillan::cli
