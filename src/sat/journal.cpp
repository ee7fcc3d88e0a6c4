/*
 * Appends SAT responses to a journal file, one JSON object per line with the time, the request id,
 * the stage and the payload. journal_sat_response() opens the file under a process-wide lock and
 * streams the line through a LineWriter, which holds only a small buffer however large the payload
 * is. Failing to open or write the file raises FileError.
 */
#include "sat/journal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"

namespace quillan::sat {

namespace {

// One entry may take several writes, so without this lock the lines of two threads could mix.
std::mutex g_journal_mutex;

// Writes a JSON value in the journal's form (that of dumps()) straight to the file, so a package's base64
// text is not copied once more into one big line first.
class LineWriter {
public:
    explicit LineWriter(QFile& file) : file_(file) { buffer_.reserve(CHUNK + 16); }

    // Recurses through arrays and objects so that a long string at any depth goes out in pieces.
    // The ", " and ": " separators have to match those of dumps().
    void value(const ordered_json& v) {
        switch (v.type()) {
            case ordered_json::value_t::string: string(v.get_ref<const std::string&>()); break;
            case ordered_json::value_t::array: {
                put("[");
                bool first = true;
                for (const auto& item : v) {
                    if (!first) put(", ");
                    first = false;
                    value(item);
                }
                put("]");
                break;
            }
            case ordered_json::value_t::object: {
                put("{");
                bool first = true;
                for (const auto& [key, item] : v.items()) {
                    if (!first) put(", ");
                    first = false;
                    string(key);
                    put(": ");
                    value(item);
                }
                put("}");
                break;
            }
            default: put(dumps(v)); break;
        }
    }

    void string(const std::string& s) {
        // Same escaping as dumps(); escaping a piece at a time keeps the buffer small.
        put("\"");
        for (std::size_t at = 0; at < s.size(); at += CHUNK) {
            const std::string piece = dumps(ordered_json(s.substr(at, CHUNK)));
            // Drops the quotes that dumps() puts around each piece: abc comes back as 5
            // characters, of which the 3 in the middle are kept. The outer quotes are written
            // once, so an empty string still gives "".
            buffer_.append(piece, 1, piece.size() - 2);
            flush_if_full();
        }
        put("\"");
    }

    void put(const std::string& s) {
        buffer_ += s;
        flush_if_full();
    }

    // Must be called after the last piece: there is no destructor to write what is left in the
    // buffer, and an error in the final write has to reach the caller.
    void finish() {
        flush();
        if (!file_.flush()) fail();
    }

private:
    static constexpr std::size_t CHUNK = 1 << 16;

    void flush_if_full() {
        if (buffer_.size() >= CHUNK) flush();
    }
    void flush() {
        if (buffer_.empty()) return;
        // A short write counts as a failure too, since it would leave a cut line.
        if (file_.write(buffer_.data(), static_cast<qint64>(buffer_.size())) != static_cast<qint64>(buffer_.size())) {
            fail();
        }
        buffer_.clear();
    }
    [[noreturn]] void fail() {
        throw FileError(QStringLiteral("No se pudo escribir el diario de respuestas SAT %1: %2")
                            .arg(file_.fileName(), file_.errorString()));
    }

    QFile& file_;
    std::string buffer_;
};

}  // namespace

QString stage_descarga_paquete(const QString& package_id) { return QStringLiteral("DESCARGA_PAQUETE:") + package_id; }
QString stage_recuperar_paquete(const QString& package_id) { return QStringLiteral("RECUPERAR_PAQUETE:") + package_id; }

QString journal_time(const QDateTime& utc) {
    const QDateTime t = utc.toUTC();
    QString text = t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    const int ms = t.time().msec();
    // Milliseconds are written as six digits of microseconds: 45 ms becomes 45000 and then
    // ".045000". A whole second gets no fraction at all.
    if (ms != 0) text += QStringLiteral(".%1").arg(ms * 1000, 6, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

void journal_sat_response(std::int64_t request_id, const QString& stage, const ordered_json& payload) {
    const QString path = config::sat_journal_file();
    // The result is not checked here; if the folder cannot be created, opening the file fails and
    // raises the error.
    QDir().mkpath(QFileInfo(path).absolutePath());
    std::lock_guard lock(g_journal_mutex);
    // Declared after the lock, so the file is closed before the lock is released.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        throw FileError(
            QStringLiteral("No se pudo abrir el diario de respuestas SAT %1: %2").arg(path, file.errorString()));
    }
    LineWriter out(file);
    out.put("{\"at\": ");
    out.string(journal_time(Clock::now_utc()).toStdString());
    out.put(", \"request_id\": " + std::to_string(request_id) + ", \"stage\": ");
    out.string(stage.toStdString());
    out.put(", \"payload\": ");
    out.value(payload);
    out.put("}\n");
    out.finish();
}

void journal_sat_response(std::int64_t request_id, const QString& stage, const QVariantMap& payload) {
    journal_sat_response(request_id, stage, to_json(QVariant(payload)));
}

ordered_json local_error_payload(const std::exception& error) {
    return {{"tipo", error_kind(error).toStdString()}, {"mensaje", error_message(error).toStdString()}};
}

}  // namespace quillan::sat
