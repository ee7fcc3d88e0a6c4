// quillan home, payments, payroll and alerts: what the home, PPD payments, payroll and fiscal alerts pages
// show.
#include <QRegularExpression>

#include <QFileInfo>

#include "backup/local_backup.h"
#include "cli/commands.h"
#include "core/clock.h"
#include "core/db.h"
#include "core/display.h"
#include "pages/cfdi_list.h"
#include "pages/fiscal_alerts.h"
#include "pages/home.h"
#include "pages/payments.h"
#include "security/accounts.h"
#include "security/bootstrap.h"
#include "security/efirma.h"

namespace quillan::cli {

namespace {

// The four handlers follow one path: check the options, open configuration and database, resolve
// the RFC, ask the pages functions for a finished view, roll the unit of work back and only then
// build the JSON from the values in hand. A bad option value or a stray argument ends the command
// before the database is opened, but the RFC is first read after that, because it has to be looked
// up. What a page contains does not change the exit status.
std::string utf8(const QString& s) { return s.toStdString(); }

// Gives the RFC trimmed and in upper case, and throws ValidationError when no account has it, so
// that an unknown RFC is reported as such and not shown as an empty page.
QString registered_rfc(UnitOfWork& uow, const Options& opts) {
    const QString rfc = opts.required(QStringLiteral("rfc")).trimmed().toUpper();
    if (!find_rfc_account_by_rfc(uow, rfc))
        throw ValidationError(QStringLiteral("El RFC ") + rfc + QStringLiteral(" no está registrado."));
    return rfc;
}

// Uses its own account lookup instead of registered_rfc because it also needs the account's name
// and certificate path.
int cmd_home(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("month")});
    if (!opts.positional().isEmpty()) throw UsageError(QStringLiteral("uso: quillan home --rfc RFC [--month AAAA-MM]"));
    // Without --month the page shows the current month of Clock.
    int year = Clock::today().year();
    int month = Clock::today().month();
    if (opts.has(QStringLiteral("month"))) {
        static const QRegularExpression pattern(QStringLiteral("^(\\d{4})-(\\d{2})$"));
        const auto m = pattern.match(opts.value(QStringLiteral("month")).trimmed());
        // Text of the wrong shape becomes 0 and 0, so the one range check below covers both kinds
        // of mistake: \"2025-3\" does not match and gives month 0, \"2025-13\" matches and gives
        // month 13, and both are refused.
        year = m.hasMatch() ? m.captured(1).toInt() : 0;
        month = m.hasMatch() ? m.captured(2).toInt() : 0;
        if (year < 1 || month < 1 || month > 12)
            throw UsageError(QStringLiteral("--month acepta un mes como AAAA-MM, por ejemplo 2025-03"));
    }

    load_configuration();
    initialize_database();
    UnitOfWork uow;
    const QString rfc = opts.required(QStringLiteral("rfc")).trimmed().toUpper();
    const auto account = find_rfc_account_by_rfc(uow, rfc);
    if (!account) throw ValidationError(QStringLiteral("El RFC ") + rfc + QStringLiteral(" no está registrado."));
    const pages::HomeSummary home = pages::home_summary(uow, account->rfc, year, month);
    // Gathered in three steps, certificate, counts and backups, and judged together by
    // attention_items further down.
    pages::AttentionFacts facts;
    facts.today = Clock::today();
    // With no certificate path on the account, the status and both validity dates keep their
    // initial values.
    if (!account->cer_path.trimmed().isEmpty()) {
        const CertificateStatus cert = certificate_status(account->cer_path);
        facts.certificate_status = cert.status;
        facts.valid_from = cert.valid_from;
        facts.valid_to = cert.valid_to;
    }
    pages::read_attention_counts(uow, account->rfc, facts);
    try {
        // Recent: the newest local backup was written less than three days ago.
        const QStringList backups = backup::list_backups();
        // The emptiness test guards front(). No backups gives false, which is a different answer
        // from the unset value in the handler below. Both times are in UTC; at 12:00 on the 10th,
        // a file written at 13:00 on the 7th is recent and one written at 11:00 is not.
        facts.recent_backup =
            !backups.isEmpty() && QFileInfo(backups.front()).lastModified().toUTC() >= Clock::now_utc().addDays(-3);
    } catch (const std::exception&) {
        facts.recent_backup.reset();  // the backups could not be listed: no item
    }
    // The page only reads, so nothing is kept from this unit of work; the summary and the facts
    // are already in local objects.
    uow.rollback();

    ordered_json series = ordered_json::array();
    for (const pages::MonthAmounts& m : home.series) {
        // Amounts are written as text with two decimals, rounded half up, so 10.005 reads 10.01
        // and no JSON number can lose digits.
        series.push_back({{"mes", utf8(pages::month_axis_label(m.year, m.month))},
                          {"ingresos", utf8(m.income.to_text(2, Decimal::Rounding::HalfUp))},
                          {"egresos", utf8(m.expense.to_text(2, Decimal::Rounding::HalfUp))}});
    }
    // The series above is printed in full amounts, not divided by this unit; the scale only
    // describes the axis.
    const pages::ChartScale scale = pages::chart_scale(home.series);
    ordered_json pie = ordered_json::array();
    for (const pages::TypeSlice& slice : home.pie)
        pie.push_back({{"etiqueta", utf8(slice.label)}, {"cantidad", slice.count}});
    const std::vector<pages::AttentionItem> items = pages::attention_items(facts);
    ordered_json attention = ordered_json::array();
    // Keeps the first ATTENTION_SHOWN items and drops the rest without a notice, so the order
    // given by attention_items decides what is seen. The index check also covers a list shorter
    // than the limit.
    for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(pages::ATTENTION_SHOWN); ++i)
        attention.push_back(
            {{"texto", utf8(items[i].text)}, {"color", utf8(items[i].color)}, {"boton", utf8(items[i].button)}});
    ordered_json recent = ordered_json::array();
    for (const pages::RecentCfdi& r : home.recent) {
        recent.push_back({{"fecha", utf8(r.fecha)},
                          {"tipo", utf8(r.tipo)},
                          {"serie", utf8(r.serie)},
                          {"folio", utf8(r.folio)},
                          {"rfc_contraparte", utf8(r.rfc)},
                          {"nombre", utf8(r.nombre)},
                          {"total", utf8(money(r.total))}});
    }
    // Three of the card keys contain the label of the month, so they change with --month; a reader
    // of this JSON should go by position or build the key from the month. The objects keep the
    // order written here because ordered_json preserves insertion order.
    print_json({{"subtitle", utf8(account->rfc + QStringLiteral(" · ") + account->name)},
                {"cards",
                 {{utf8(QStringLiteral("Ingresos · ") + home.label), utf8(money(home.income))},
                  {utf8(QStringLiteral("Egresos · ") + home.label), utf8(money(home.expense))},
                  {utf8(QStringLiteral("CFDI · ") + home.label), utf8(pages::grouped_count(home.month_count))},
                  {"CFDI guardados en total", utf8(pages::grouped_count(home.archive_total))}}},
                {"attention", attention},
                {"chart",
                 {{"title", utf8(pages::chart_title(home.series))},
                  {"unit", utf8(scale.unit)},
                  {"axis_max", scale.axis_max},
                  {"series", series}}},
                {"pie", pie},
                {"recent", recent}});
    return EXIT_OK;
}

int cmd_payments(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("status")});
    if (!opts.positional().isEmpty())
        throw UsageError(QStringLiteral("uso: quillan payments --rfc RFC [--status ESTADO]"));
    const QString status = opts.value(QStringLiteral("status"), pages::TODOS).trimmed();
    const QStringList statuses = {pages::TODOS, pages::PAGADA, pages::PARCIAL, pages::SIN_REP};
    // Checked before the database is opened; payments_view therefore receives one of these four
    // texts and no other.
    if (!statuses.contains(status))
        throw UsageError(QStringLiteral("--status acepta \"Todos\", \"PAGADA\", \"PARCIAL\" o \"SIN REP\""));

    load_configuration();
    initialize_database();
    UnitOfWork uow;
    const QString rfc = registered_rfc(uow, opts);
    const pages::PaymentsView view = pages::payments_view(uow, rfc, status);
    // The view already holds its rows and counters, and nothing was changed that would have to be
    // kept.
    uow.rollback();

    ordered_json rows = ordered_json::array();
    for (const pages::PaymentLine& l : view.rows) {
        rows.push_back({{"fecha", utf8(l.fecha)},
                        {"uuid", utf8(l.uuid)},
                        {"serie_folio", utf8(l.serie_folio)},
                        {"contraparte", utf8(l.counterparty)},
                        {"total", utf8(money(l.total))},
                        {"pagado", utf8(money(l.paid))},
                        {"saldo", utf8(money(l.balance))},
                        {"estado", utf8(l.status)},
                        {"ultimo_pago", utf8(l.last_payment)},
                        {"parcialidades", l.instalments}});
    }
    // A JSON initializer list made up of pairs that start with a string becomes an object, so
    // cards is an object with four keys. An entry that is not such a pair would turn the whole
    // list into an array.
    print_json({{"cards",
                 {{"Facturas PPD", view.invoices},
                  {"Pagadas", view.paid},
                  {"Parciales", view.partial},
                  {"Sin REP localizado", view.without_receipt}}},
                {"status", utf8(status)},
                {"rows", rows}});
    return EXIT_OK;
}

int cmd_payroll(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc"), QStringLiteral("text")});
    if (!opts.positional().isEmpty()) throw UsageError(QStringLiteral("uso: quillan payroll --rfc RFC [--text TEXTO]"));

    load_configuration();
    initialize_database();
    UnitOfWork uow;
    const QString rfc = registered_rfc(uow, opts);
    // The search text goes to the view as typed, without trimming; when the option is absent,
    // whatever opts.value gives by default is passed.
    const pages::PayrollView view = pages::payroll_view(uow, rfc, opts.value(QStringLiteral("text")));
    uow.rollback();

    ordered_json rows = ordered_json::array();
    for (const pages::PayrollRow& r : view.rows) {
        rows.push_back({{"fecha", utf8(r.fecha)},
                        {"uuid", utf8(r.uuid)},
                        {"emisor", utf8(r.nombre_emisor)},
                        {"rfc_emisor", utf8(r.rfc_emisor)},
                        {"receptor", utf8(r.nombre_receptor)},
                        {"rfc_receptor", utf8(r.rfc_receptor)},
                        {"total", utf8(money(r.total))},
                        {"estado", utf8(r.estado)}});
    }
    // The number of CFDI and of emitters are passed as the view holds them, while the total is
    // formatted by money() and becomes a string.
    print_json(
        {{"cards",
          {{"CFDI Nómina", view.count}, {"Total CFDI Nómina", utf8(money(view.total))}, {"Emisores", view.emitters}}},
         {"rows", rows}});
    return EXIT_OK;
}

// Findings are the answer of this command and not a failure: a list full of high priority findings
// still ends with EXIT_OK.
int cmd_alerts(const QStringList& args) {
    Options opts(args, {QStringLiteral("rfc")});
    if (!opts.positional().isEmpty()) throw UsageError(QStringLiteral("uso: quillan alerts --rfc RFC"));

    load_configuration();
    initialize_database();
    UnitOfWork uow;
    const QString rfc = registered_rfc(uow, opts);
    const std::vector<pages::Finding> findings = pages::audit_findings(uow, rfc);
    uow.rollback();

    // Counted from the same list that is printed below, so the cards and the rows cannot disagree.
    const pages::FindingCounts counts = pages::count_findings(findings);
    ordered_json rows = ordered_json::array();
    for (const pages::Finding& f : findings) {
        rows.push_back({{"prioridad", utf8(f.priority)},
                        {"regla", utf8(f.rule)},
                        {"fecha", utf8(f.fecha)},
                        {"referencia", utf8(f.reference)},
                        {"importe", utf8(money(f.amount))},
                        {"detalle", utf8(f.detail)}});
    }
    print_json({{"cards", {{"Alta prioridad", counts.alta}, {"Revisar", counts.media}, {"Informativo", counts.info}}},
                {"findings", rows}});
    return EXIT_OK;
}

// These objects pair each command name with its handler and help text; a new page command needs
// one of its own, or main will not find it.
const Registrar home_command(QStringLiteral("home"), cmd_home, QStringLiteral("home --rfc RFC [--month AAAA-MM]"));
const Registrar payments_command(QStringLiteral("payments"), cmd_payments,
                                 QStringLiteral("payments --rfc RFC [--status Todos|PAGADA|PARCIAL|\"SIN REP\"]"));
const Registrar payroll_command(QStringLiteral("payroll"), cmd_payroll,
                                QStringLiteral("payroll --rfc RFC [--text TEXTO]"));
const Registrar alerts_command(QStringLiteral("alerts"), cmd_alerts, QStringLiteral("alerts --rfc RFC"));

}  // namespace

}  // namespace quillan::cli
