#include "ingest/importer.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "core/cfdi_columns.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "ingest/xml_store.h"
#include "platform/file_copy.h"
#include "platform/store_files.h"
#include "xml/reader.h"

namespace quillan::ingest {

namespace {

const QString DUPLICATE = QStringLiteral("Duplicado");

QString no_stamp_reason() { return QStringLiteral("Sin UUID (no es un CFDI timbrado)"); }
QString other_rfc_reason(const QString& owner) {
    return QStringLiteral("El RFC %1 no es emisor ni receptor").arg(owner);
}

// The values of one run of an insert. Texts are bound from their UTF-8 bytes and amounts from their
// decimal text without SQLite copying them: both are kept here until the statement has run, and the
// bindings are cleared when this goes (also when the insert failed), so the statement never points at
// freed text. A binding SQLite refuses is raised as the database error it is.
class Binder {
public:
    Binder(SQLite::Statement& stmt, std::size_t texts) : stmt_(stmt) { kept_.reserve(texts); }
    ~Binder() {
        try {
            stmt_.clearBindings();
        } catch (const SQLite::Exception&) {
        }
    }
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;

    // Text read from XML or a path holds no zero byte, so SQLite may take it up to its terminating zero.
    void text(int index, const QString& value) {
        kept_.push_back(value.toUtf8());
        checked([&] { stmt_.bindNoCopy(index, kept_.back().constData()); });
    }
    void amount(int index, double value, int scale) {
        const std::string digits = amount_text(value, scale);
        if (digits.size() >= amounts_.size() - amounts_used_) {
            checked([&] { stmt_.bind(index, digits); });  // hundreds of digits: SQLite keeps its own copy
            return;
        }
        char* const at = amounts_.data() + amounts_used_;
        std::memcpy(at, digits.data(), digits.size());
        at[digits.size()] = '\0';
        amounts_used_ += digits.size() + 1;
        checked([&] { stmt_.bindNoCopy(index, static_cast<const char*>(at)); });
    }
    void integer(int index, std::int64_t value) {
        checked([&] { stmt_.bind(index, static_cast<int64_t>(value)); });
    }
    void run() { run_and_reset(stmt_); }

private:
    template <typename F>
    static void checked(F&& bind) {
        try {
            bind();
        } catch (const SQLite::Exception& e) {
            raise_database_error(e);
        }
    }

    SQLite::Statement& stmt_;
    std::vector<QByteArray> kept_;    // moving a QByteArray keeps its bytes where they are
    std::array<char, 2048> amounts_;  // zero-terminated amount texts, one after another
    std::size_t amounts_used_ = 0;
};

// The header insert, made from the one list of the table's columns; the same address every time, so the
// session finds its prepared statement without hashing the text.
const char* insert_cfdi_sql() {
    static const std::string sql = [] {
        std::string columns;
        std::string marks;
#define QUILLAN_INSERT_COLUMN(name, kind, sql_type, scale, indexed, origin) \
    columns += columns.empty() ? #name : ", " #name;                        \
    marks += marks.empty() ? "?" : ", ?";
        QUILLAN_CFDI_COLUMNS(QUILLAN_INSERT_COLUMN)
#undef QUILLAN_INSERT_COLUMN
        return "INSERT INTO cfdi (" + columns + ") VALUES (" + marks + ")";
    }();
    return sql.c_str();
}

// The values of the columns that the archive sets rather than the document.
struct ArchiveValues {
    const QString& rfc_owner;
    QString estado;
    const QString& xml_path;
    QString imported_at;
};

// One binder per kind of column of the list, all called alike.
void bind_text(Binder& binder, int index, const QString& value, int /*scale*/) { binder.text(index, value); }
void bind_amount(Binder& binder, int index, double value, int scale) { binder.amount(index, value, scale); }
void bind_flag(Binder& binder, int index, int value, int /*scale*/) { binder.integer(index, value); }

// Concepts go in up to this many rows per statement, in the order they are listed.
constexpr int CONCEPTS_PER_INSERT = 8;
constexpr int CONCEPT_COLUMNS = 8;

// The text of the insert of `rows` concepts (1 to CONCEPTS_PER_INSERT); the same address every time, so
// the session finds its prepared statement without hashing the text.
const char* insert_concepts_sql(int rows) {
    static const std::array<std::string, CONCEPTS_PER_INSERT> texts = [] {
        std::array<std::string, CONCEPTS_PER_INSERT> out;
        std::string sql =
            "INSERT INTO cfdi_concepts (cfdi_id, clave_prod_serv, cantidad, clave_unidad, descripcion, "
            "valor_unitario, importe, descuento) VALUES ";
        for (int n = 0; n < CONCEPTS_PER_INSERT; ++n) {
            sql += n == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
            out[static_cast<std::size_t>(n)] = sql;
        }
        return out;
    }();
    return texts[static_cast<std::size_t>(rows - 1)].c_str();
}
const char* const INSERT_PAYMENT =
    "INSERT INTO payment_details (cfdi_id, fecha_pago, forma_pago, moneda, monto, uuid_relacionado, "
    "num_parcialidad, imp_saldo_ant, imp_pagado, imp_saldo_insoluto) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* const INSERT_RELATION =
    "INSERT INTO cfdi_relations (cfdi_id, relation_type, related_uuid) VALUES (?, ?, ?)";

}  // namespace

std::string amount_text(double value, int scale) {
    if (!std::isfinite(value)) value = 0;
    char text[400];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    if (ec != std::errc()) {
        text[0] = '0';
        end = text + 1;
    }
    const char* p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    const char* const dot = std::find(p, static_cast<const char*>(end), '.');
    const char* const fraction = dot == end ? end : dot + 1;
    // Columns have 2 or 6 decimals; anything past 60 is beyond what a double holds and is not kept.
    const auto keep = static_cast<std::size_t>(std::clamp(scale, 0, 60));

    // The kept digits, whole part first, with room in front for a carry.
    char digits[sizeof text + 64];
    digits[0] = '0';
    std::size_t n = 1;
    for (const char* c = p; c != dot; ++c) digits[n++] = *c;
    const std::size_t whole = n - 1;
    const auto given = static_cast<std::size_t>(end - fraction);
    for (std::size_t i = 0; i < keep; ++i) digits[n++] = i < given ? fraction[i] : '0';
    if (given > keep) {
        // Half to even on the dropped digits, as Decimal::rounded does.
        const char first_dropped = fraction[keep];
        const bool rest =
            std::any_of(fraction + keep + 1, static_cast<const char*>(end), [](char c) { return c != '0'; });
        const char last_kept = digits[n - 1];
        if (first_dropped > '5' || (first_dropped == '5' && (rest || (last_kept - '0') % 2 == 1))) {
            std::size_t i = n;
            while (i > 1 && digits[i - 1] == '9') digits[--i] = '0';
            if (i > 1) {
                ++digits[i - 1];
            } else {
                digits[0] = '1';  // 9.99 -> 10.00: one more whole digit
            }
        }
    }
    const std::size_t first = digits[0] == '1' ? 0 : 1;
    const std::size_t whole_digits = whole + (first == 0 ? 1 : 0);
    const bool nonzero = std::any_of(digits + first, digits + n, [](char c) { return c != '0'; });
    std::string out;
    out.reserve(n - first + 2);
    if (negative && nonzero) out += '-';
    out.append(digits + first, whole_digits);
    if (keep > 0) {
        out += '.';
        out.append(digits + first + whole_digits, keep);
    }
    return out;
}

bool is_duplicate(const ImportResult& result) {
    return result.reason && result.reason->compare(DUPLICATE, Qt::CaseInsensitive) == 0;
}

std::int64_t insert_parsed_cfdi(UnitOfWork& db, const ParsedCfdi& parsed, const QString& rfc_owner,
                                const QString& xml_path) {
    db.begin();
    const CfdiHeader& document = parsed.cfdi;
    const ArchiveValues archive{rfc_owner, QStringLiteral("LOCAL"), xml_path, db_timestamp_now()};
    Binder head(db.cached(insert_cfdi_sql()), 24);
    int i = 1;
#define QUILLAN_BIND_COLUMN(name, kind, sql_type, scale, indexed, origin) bind_##kind(head, i++, origin.name, scale);
    QUILLAN_CFDI_COLUMNS(QUILLAN_BIND_COLUMN)
#undef QUILLAN_BIND_COLUMN
    head.run();
    const std::int64_t id = db.last_insert_id();

    const std::vector<CfdiConceptEntry>& concepts = parsed.concepts;
    for (std::size_t first = 0; first < concepts.size(); first += CONCEPTS_PER_INSERT) {
        const int rows = static_cast<int>(std::min<std::size_t>(concepts.size() - first, CONCEPTS_PER_INSERT));
        Binder stmt(db.cached(insert_concepts_sql(rows)), static_cast<std::size_t>(rows) * 3);
        for (int r = 0; r < rows; ++r) {
            const CfdiConceptEntry& c = concepts[first + static_cast<std::size_t>(r)];
            const int at = r * CONCEPT_COLUMNS;
            stmt.integer(at + 1, id);
            stmt.text(at + 2, c.clave_prod_serv);
            stmt.amount(at + 3, c.cantidad, 6);
            stmt.text(at + 4, c.clave_unidad);
            stmt.text(at + 5, c.descripcion);
            stmt.amount(at + 6, c.valor_unitario, 6);
            stmt.amount(at + 7, c.importe, 2);
            stmt.amount(at + 8, c.descuento, 2);
        }
        stmt.run();
    }
    for (const PaymentDetailEntry& p : parsed.payments) {
        Binder stmt(db.cached(INSERT_PAYMENT), 5);
        stmt.integer(1, id);
        stmt.text(2, p.fecha_pago);
        stmt.text(3, p.forma_pago);
        stmt.text(4, p.moneda);
        stmt.amount(5, p.monto, 2);
        stmt.text(6, p.uuid_relacionado);
        stmt.text(7, p.num_parcialidad);
        stmt.amount(8, p.imp_saldo_ant, 2);
        stmt.amount(9, p.imp_pagado, 2);
        stmt.amount(10, p.imp_saldo_insoluto, 2);
        stmt.run();
    }
    for (const CfdiRelationEntry& r : parsed.relations) {
        Binder stmt(db.cached(INSERT_RELATION), 2);
        stmt.integer(1, id);
        stmt.text(2, r.relation_type);
        stmt.text(3, r.related_uuid);
        stmt.run();
    }
    return id;
}

ImportResult import_xml_file(UnitOfWork& db, const QString& source, const QString& rfc_owner) {
    // One open of the source: its bytes, and from the same handle what the copy keeps of it.
    std::optional<platform::ReadResult> read = platform::read_bounded(source, xml::MAX_XML_BYTES);
    if (!read) throw XmlError(xml::too_large_message());
    const QByteArray& bytes = read->bytes;
    const ParsedCfdi parsed = parse_cfdi_bytes(bytes);
    const CfdiHeader& h = parsed.cfdi;
    if (h.uuid.isEmpty()) {
        return ImportResult{false, no_stamp_reason(), std::nullopt, std::nullopt};
    }
    const QString owner = rfc_owner.trimmed().toUpper();
    if (owner != h.rfc_emisor.toUpper() && owner != h.rfc_receptor.toUpper()) {
        return ImportResult{false, other_rfc_reason(owner), h.uuid, std::nullopt};
    }
    const QString target =
        xml_target(config::xml_dir(), rfc_owner, h.fecha, h.uuid, h.rfc_emisor, h.rfc_receptor, false);
    // The rows go in first and the copy is made inside the same transaction: a CFDI already archived for
    // this owner (by this or any other writer) is refused by the unique constraint before anything is
    // copied, and a failed copy takes the rows back with it.
    std::int64_t id = 0;
    try {
        id = insert_parsed_cfdi(db, parsed, rfc_owner, target);
    } catch (const IntegrityError&) {
        // Only (rfc_owner, uuid) is unique besides the row id.
        db.rollback();
        return ImportResult{false, DUPLICATE, h.uuid, std::nullopt};
    }
    try {
        (void)platform::write_copy(source, read->stamp, target, bytes);  // false when the source is the target
    } catch (const std::exception&) {
        try {
            db.rollback();
        } catch (const std::exception&) {
        }
        throw;  // the copy's own error, not the rollback's
    }
    db.commit();
    return ImportResult{true, std::nullopt, h.uuid, id};
}

namespace {

class XmlFileItem final : public PipelineItem {
public:
    XmlFileItem(QString source, QString rfc_owner) : source_(std::move(source)), rfc_owner_(std::move(rfc_owner)) {}
    ~XmlFileItem() override = default;
    XmlFileItem(const XmlFileItem&) = delete;
    XmlFileItem& operator=(const XmlFileItem&) = delete;

    // Decided on the worker: nothing to store.
    void refuse(QString uuid, QString reason) {
        refused_ = FileOutcome(FileStatus::Refused, std::move(uuid), std::move(reason));
    }

    void prepare(const QString& xml_root) {
        const QFileInfo info(source_);
        // Only regular files are opened: reading a pipe or a device given by mistake would wait for ever.
        if (info.exists() && !info.isFile()) {
            refuse(QString(),
                   QStringLiteral("no es un archivo XML normal (es una carpeta, una tubería o un dispositivo); no se "
                                  "abrió"));
            return;
        }
        std::optional<platform::ReadResult> read = platform::read_bounded(source_, xml::MAX_XML_BYTES);
        if (!read) throw XmlError(xml::too_large_message());
        read_ = std::move(*read);
        parsed_ = parse_cfdi_bytes(read_.bytes);
        prepare_parsed(xml_root);
    }

    void prepare_parsed(const QString& xml_root, platform::ReadResult read, ParsedCfdi parsed) {
        read_ = std::move(read);
        parsed_ = std::move(parsed);
        prepare_parsed(xml_root);
    }

    void prepare_parsed(const QString& xml_root) {
        const CfdiHeader& h = parsed_.cfdi;
        if (h.uuid.isEmpty()) return refuse(QString(), no_stamp_reason());
        const QString owner = rfc_owner_.trimmed().toUpper();
        if (owner != h.rfc_emisor.toUpper() && owner != h.rfc_receptor.toUpper()) {
            return refuse(h.uuid, other_rfc_reason(owner));
        }
        target_ = xml_target(xml_root, rfc_owner_, h.fecha, h.uuid, h.rfc_emisor, h.rfc_receptor, false);
        // A taken place (the file imported again, or from the store itself) is settled by the writer, which
        // compares it; otherwise the copy is written now, in its folder, and only named by the writer.
        if (QFileInfo::exists(target_)) return;
        copy_ = std::make_unique<platform::StoreFileWriter>(target_, &read_.stamp, source_);
        copy_->write(read_.bytes);
    }

    FileOutcome store(UnitOfWork& db) override {
        if (refused_) return *refused_;
        const QString& uuid = parsed_.cfdi.uuid;
        try {
            (void)insert_parsed_cfdi(db, parsed_, rfc_owner_, target_);
        } catch (const IntegrityError&) {
            // Only (rfc_owner, uuid) is unique besides the row id: archived before, or earlier in this batch.
            return FileOutcome(FileStatus::Duplicate, uuid, DUPLICATE);
        }
        if (copy_ && place_later_) {
            placing_ = true;  // named by place(), beside the next files' rows
        } else if (copy_) {
            place();
        } else {
            written_ = platform::write_copy(source_, read_.stamp, target_, read_.bytes);
        }
        return FileOutcome(FileStatus::Added, uuid);
    }

    [[nodiscard]] bool placement_pending() const override { return placing_; }

    void place() override {
        placing_ = false;
        const std::unique_ptr<platform::StoreFileWriter> copy = std::move(copy_);
        written_ = copy->publish(false, &read_.bytes) == platform::Placed::Written;
    }

    void place_within_store() override {
        place_later_ = false;
        placing_ = false;
    }

    void rolled_back() noexcept override {
        if (written_) QFile::remove(target_);
        written_ = false;
    }

private:
    QString source_;
    QString rfc_owner_;
    platform::ReadResult read_;
    ParsedCfdi parsed_;
    QString target_;
    std::unique_ptr<platform::StoreFileWriter> copy_;  // written by the worker, named by the writer
    bool place_later_ = true;
    bool placing_ = false;
    bool written_ = false;
    std::optional<FileOutcome> refused_;
};

}  // namespace

std::unique_ptr<PipelineItem> prepare_xml_file(const QString& source, const QString& rfc_owner,
                                               const QString& xml_root) {
    auto item = std::make_unique<XmlFileItem>(source, rfc_owner);
    item->prepare(xml_root);
    return item;
}

std::unique_ptr<PipelineItem> prepare_read_xml_file(const QString& source, const QString& rfc_owner,
                                                    const QString& xml_root, platform::ReadResult read,
                                                    ParsedCfdi parsed) {
    auto item = std::make_unique<XmlFileItem>(source, rfc_owner);
    item->prepare_parsed(xml_root, std::move(read), std::move(parsed));
    return item;
}

}  // namespace quillan::ingest
