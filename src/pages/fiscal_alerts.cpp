#include "pages/fiscal_alerts.h"

#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <future>
#include <thread>

#include "core/display.h"
#include "core/errors.h"
#include "pages/payments.h"

namespace quillan::pages {

namespace {

// What the rules need of one archived CFDI. The texts shown in a finding (date, UUID, amounts) are only
// read for the CFDI that may give one: on a sound archive most give none.
struct AuditRow {
    std::int64_t id = 0;
    QString xml_path;
    bool cancelled = false;
    bool ppd = false;      // an invoice (I) paid in instalments
    bool foreign = false;  // a currency other than MXN or XXX
    int paid_index = -1;   // its entry among the payment sums, if any document refers to it
    bool file_missing = false;
    // Read for a cancelled, PPD or foreign-currency CFDI, and later for one whose file is missing.
    bool detailed = false;
    QString fecha;
    QString uuid;
    QString total;
    QString moneda;
    QString tipo_cambio;
};

// The flags are computed by the database; cancelled compares as is_cancelled does, and the key as the
// payment sums group their referenced UUIDs.
const char* const AUDIT_SQL_TEXT =
    "SELECT id, UPPER(TRIM(COALESCE(uuid, ''))), xml_path, "
    "UPPER(TRIM(COALESCE(estado, ''))) IN ('CANCELADO', 'CANCELADA', 'CANCELED'), "
    "tipo = 'I' AND metodo_pago = 'PPD', UPPER(TRIM(COALESCE(moneda, ''))) NOT IN ('', 'MXN', 'XXX'), "
    "fecha, uuid, total, moneda, tipo_cambio FROM cfdi WHERE rfc_owner = ? ORDER BY id";
constexpr int DETAIL_COLUMN = 6;

void read_details(AuditRow& r, const SQLite::Statement& stmt, int first) {
    r.fecha = col_text(stmt, first);
    r.uuid = col_text(stmt, first + 1);
    r.total = col_text(stmt, first + 2);
    r.moneda = col_text(stmt, first + 3);
    r.tipo_cambio = col_text(stmt, first + 4);
    r.detailed = true;
}

// Rows are read and checked this many at a time: the file checks of a batch (a stat each, a large part of
// the analysis on a big archive) run together on a few threads, and memory stays bounded.
constexpr std::size_t AUDIT_BATCH = 4096;
constexpr unsigned AUDIT_CHECKERS = 4;

// Sets file_missing on every row whose xml_path is not empty and names no existing file.
void check_files(std::vector<AuditRow>& rows) {
    const auto check = [&rows](std::size_t from, std::size_t step) {
        for (std::size_t i = from; i < rows.size(); i += step) {
            AuditRow& r = rows[i];
            r.file_missing = !r.xml_path.isEmpty() && !QFileInfo(r.xml_path).isFile();
        }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, AUDIT_CHECKERS);
    if (threads == 1 || rows.size() < 64) return check(0, 1);
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(check, t, threads);
    check(0, threads);
    for (std::thread& h : helpers) h.join();
}

}  // namespace

std::string audit_sql() { return AUDIT_SQL_TEXT; }

std::vector<Finding> audit_findings(UnitOfWork& db, const QString& rfc_owner) {
    std::vector<Finding> out;
    if (rfc_owner.isEmpty()) return out;
    const std::vector<PaidSum> sums = payment_sums(db, rfc_owner);
    QHash<QString, int> sum_of;
    sum_of.reserve(static_cast<qsizetype>(sums.size()));
    for (std::size_t i = 0; i < sums.size(); ++i) sum_of.insert(sums[i].uuid, static_cast<int>(i));
    std::vector<bool> known(sums.size(), false);  // the referenced UUID is one of the RFC's CFDI

    // Rules 1 to 4 of one CFDI, in that order.
    const auto audit = [&](const AuditRow& r) {
        if (!r.detailed) return;
        const Decimal total = Decimal::parse_or_zero(r.total);
        auto add = [&](const QString& priority, const QString& rule, const Decimal& amount, const QString& detail) {
            out.push_back({priority, rule, r.fecha, r.uuid, amount, detail});
        };
        if (r.cancelled) {
            add(ALTA, QStringLiteral("CFDI cancelado"), total,
                QStringLiteral("El registro local indica estado cancelado; revisar tratamiento "
                               "contable/fiscal."));
        }
        if (r.ppd) {
            const Decimal paid = r.paid_index < 0 ? Decimal() : sums[static_cast<std::size_t>(r.paid_index)].paid;
            if (paid <= Decimal()) {
                add(ALTA, QStringLiteral("PPD sin REP localizado"), total,
                    QStringLiteral("No se localizó complemento de pago relacionado en los XML importados."));
            } else if (paid + payment_tolerance() < total) {
                add(MEDIA, QStringLiteral("PPD con saldo"), total - paid,
                    QStringLiteral("Pagado localizado: ") + money(paid) + QLatin1Char('.'));
            }
        }
        if (r.file_missing) add(ALTA, QStringLiteral("XML físico no localizado"), total, r.xml_path);
        if (r.foreign) {
            const auto rate = Decimal::parse(r.tipo_cambio);
            if (!rate || *rate <= Decimal()) {
                add(MEDIA, QStringLiteral("Moneda extranjera sin TC"), total,
                    QStringLiteral("Moneda: ") + r.moneda.trimmed());
            }
        }
    };

    // While the files of one batch are checked, the next batch is read: the database and the file system
    // work at the same time. `checking` is declared after the batches it reads, so it is waited for
    // before they go, also when a read fails.
    std::vector<AuditRow> batch;
    std::vector<AuditRow> checked;
    std::future<void> checking;
    batch.reserve(AUDIT_BATCH);
    const auto emit_checked = [&] {
        if (!checking.valid()) return;
        checking.get();
        for (AuditRow& r : checked) {
            if (r.file_missing && !r.detailed) {
                auto one = db.query("SELECT fecha, uuid, total, moneda, tipo_cambio FROM cfdi WHERE id = ?", {r.id});
                if (one->executeStep()) read_details(r, *one, 0);
            }
            audit(r);
        }
        checked.clear();
    };
    const auto hand_over = [&] {
        emit_checked();
        std::swap(batch, checked);
        checking = std::async(std::launch::async, [&checked] { check_files(checked); });
    };
    try {
        auto stmt = db.query(audit_sql(), {rfc_owner});
        while (stmt->executeStep()) {
            AuditRow& r = batch.emplace_back();
            r.id = col_int(*stmt, 0);
            const QString key = col_text(*stmt, 1);
            r.xml_path = col_text(*stmt, 2);
            r.cancelled = col_int(*stmt, 3) != 0;
            r.ppd = col_int(*stmt, 4) != 0;
            r.foreign = col_int(*stmt, 5) != 0;
            if (const auto found = sum_of.constFind(key); found != sum_of.cend()) {
                r.paid_index = found.value();
                known[static_cast<std::size_t>(found.value())] = true;
            }
            if (r.cancelled || r.ppd || r.foreign) read_details(r, *stmt, DETAIL_COLUMN);
            if (batch.size() == AUDIT_BATCH) hand_over();
        }
        hand_over();
        emit_checked();
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }

    for (std::size_t i = 0; i < sums.size(); ++i) {
        const PaidSum& s = sums[i];
        if (s.uuid.isEmpty() || known[i]) continue;
        out.push_back({MEDIA, QStringLiteral("REP huérfano"), QString(), s.uuid, s.paid,
                       QStringLiteral("El complemento referencia un UUID que no existe en la base local del "
                                      "RFC.")});
    }
    return out;
}

FindingCounts count_findings(const std::vector<Finding>& findings) {
    FindingCounts c;
    for (const Finding& f : findings) {
        if (f.priority == ALTA)
            ++c.alta;
        else if (f.priority == MEDIA)
            ++c.media;
        else if (f.priority == INFO)
            ++c.info;
    }
    return c;
}

}  // namespace quillan::pages
