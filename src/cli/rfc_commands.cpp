// `quillan rfc add|list`: registering an RFC with its e.firma and listing the accounts.
#include <QDateTime>

#include "cli/commands.h"
#include "core/db.h"
#include "platform/console.h"
#include "security/accounts.h"
#include "security/bootstrap.h"
#include "security/efirma.h"

namespace quillan::cli {

namespace {

// A missing time becomes JSON null, not an empty string. A present one is converted to UTC first:
// 10:00 at UTC-6 prints as 16:00 with a final Z.
ordered_json instant(const std::optional<QDateTime>& t) {
    if (!t) return nullptr;
    return t->toUTC().toString(Qt::ISODate).toStdString();
}

// Status and validity dates come from the certificate at the account's path, asked for again on
// each call, so they can differ between two listings of an unchanged account. Any nonzero `active`
// prints as true.
ordered_json account_json(const RfcAccount& account) {
    CertificateStatus status = certificate_status(account.cer_path);
    return {{"id", account.id},
            {"rfc", account.rfc.toStdString()},
            {"name", account.name.toStdString()},
            {"status", status.status.toStdString()},
            {"valid_from", instant(status.valid_from)},
            {"valid_to", instant(status.valid_to)},
            {"active", account.active != 0}};
}

// The passphrase comes as one line on standard input, never as an argument, so it stays out of process
// listings and shell history; typed at a terminal it is asked for and not shown.
QString read_passphrase() {
    return platform::read_secret_line(QStringLiteral("Contraseña de la llave privada (.key) de la e.firma: "));
}

// The four options are required before the passphrase is asked for, so nobody types it only to
// learn that --key is missing. The database is opened after that, and add_rfc gets the values as
// given.
int rfc_add(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("name"), QStringLiteral("cer"), QStringLiteral("key")});
    if (!opts.positional().isEmpty())
        throw UsageError(QStringLiteral("argumento inesperado: ") + opts.positional().front());
    const QString rfc = opts.required(QStringLiteral("rfc"));
    const QString name = opts.required(QStringLiteral("name"));
    const QString cer = opts.required(QStringLiteral("cer"));
    const QString key = opts.required(QStringLiteral("key"));
    const QString passphrase = read_passphrase();
    load_configuration();
    initialize_database();
    UnitOfWork uow;
    RfcAccount account = add_rfc(uow, rfc, name, cer, key, passphrase);
    ordered_json out = account_json(account);
    // account_json is shared with the listing; the answer to a registration leaves this field out.
    out.erase("active");
    print_json(out);
    return 0;
}

// Takes no options at all. Without accounts it prints an empty array, so a reader of the output
// always gets a list.
int rfc_list(const QStringList& args) {
    Options opts(args, {});
    if (!opts.positional().isEmpty()) throw UsageError(QStringLiteral("rfc list no recibe argumentos"));
    load_configuration();
    initialize_database();
    UnitOfWork uow;
    ordered_json rows = ordered_json::array();
    for (const RfcAccount& account : list_rfc_accounts(uow)) rows.push_back(account_json(account));
    print_json(rows);
    return 0;
}

int cmd_rfc(const QStringList& args) {
    if (args.isEmpty()) throw UsageError(QStringLiteral("uso: quillan rfc add|list"));
    // Matched exactly, case included; the handlers receive the arguments after this word.
    const QString sub = args.front();
    if (sub == QStringLiteral("add")) return rfc_add(args.mid(1));
    if (sub == QStringLiteral("list")) return rfc_list(args.mid(1));
    throw UsageError(QStringLiteral("subcomando desconocido: ") + sub);
}

const Registrar reg(QStringLiteral("rfc"), cmd_rfc,
                    QStringLiteral("rfc add --rfc RFC --name NOMBRE --cer ARCHIVO --key ARCHIVO (contraseña por "
                                   "la entrada estándar) | rfc list"));

}  // namespace

}  // namespace quillan::cli
