/*
 * Gathers facts about the program, the machine, its libraries and the database into one ordered
 * JSON document, then packs it with a readme and the masked ends of the logs into a ZIP.
 * export_diagnostics drives the work: collect_diagnostics builds the document, make_zip turns the
 * entries into bytes, and save_unique or save_new puts them on disk. An exception while reading
 * the database or a log becomes text in the result, so a damaged one still yields a package; a
 * failure to save the ZIP reaches the caller.
 */
#include "support/diagnostics.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <crypt.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <xlsxwriter.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QtGlobal>

#include "core/build_info.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "support/diagnostics_text.h"
#include "support/diagnostics_zip.h"

namespace quillan::support {

namespace {

std::string s(const QString& text) { return text.toStdString(); }

QString local_iso_now() { return Clock::now_local().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")); }

// The processor's description: Windows names it in the environment, Linux in /proc/cpuinfo.
QString processor_name() {
    const QString identifier = qEnvironmentVariable("PROCESSOR_IDENTIFIER").trimmed();
    if (!identifier.isEmpty()) return identifier;
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        // The first processor's lines come first; a few kilobytes hold its model name.
        const QList<QByteArray> lines = cpuinfo.read(16384).split('\n');
        for (const QByteArray& line : lines) {
            if (line.startsWith("model name")) {
                const qsizetype colon = line.indexOf(':');
                if (colon >= 0) return QString::fromUtf8(line.mid(colon + 1)).trimmed();
            }
        }
    }
    // Reached when neither source gives a name, for instance where /proc/cpuinfo has no "model
    // name" line; the report then shows the architecture, such as "arm64".
    return QSysInfo::currentCpuArchitecture();
}

QString compiler() {
#if defined(__clang__)
    // Clang is tested first because it can define __GNUC__ as well and would then be reported as
    // GCC.
    return QStringLiteral("Clang ") + QString::fromLatin1(__clang_version__);
#elif defined(__GNUC__)
    return QStringLiteral("GCC %1.%2.%3").arg(__GNUC__).arg(__GNUC_MINOR__).arg(__GNUC_PATCHLEVEL__);
#else
    return QStringLiteral("C++");
#endif
}

ordered_json system_part() {
    const bool windows = QSysInfo::productType() == QStringLiteral("windows");
    // applicationFilePath needs a live application object, so its existence is checked first.
    const QString executable =
        QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QStringLiteral("no disponible");
    // The C++ part comes from __cplusplus: 202002 / 100 is 2020, and 2020 % 100 gives 20, shown as
    // "C++20". Off Windows, windows_release stays in the document as an empty text.
    return {{"os", s(QStringLiteral("%1 (%2 %3)")
                         .arg(QSysInfo::prettyProductName(), QSysInfo::kernelType(), QSysInfo::kernelVersion()))},
            {"windows_release", windows ? s(QSysInfo::productVersion()) : std::string()},
            {"machine", s(QSysInfo::currentCpuArchitecture())},
            {"processor", s(processor_name())},
            {"runtime", s(QStringLiteral("Qt %1, %2, C++%3")
                              .arg(QString::fromLatin1(qVersion()), compiler())
                              .arg(__cplusplus / 100 % 100))},
            {"executable", s(executable)}};
}

// Building a std::string from a null pointer is undefined, so null is caught here and, like an
// empty text, becomes the placeholder.
std::string or_missing(const char* text) { return text && *text ? std::string(text) : std::string("no disponible"); }

ordered_json dependencies_part() {
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    // qVersion, sqlite3_libversion and curl_version_info ask the library loaded at run time, while
    // the SQLiteCpp, libxcrypt and libxlsxwriter macros are fixed at compile time. With shared
    // libraries the first kind can differ from what the program was built against.
    return {{"Qt", or_missing(qVersion())},
            {"SQLite", or_missing(sqlite3_libversion())},
            {"SQLiteCpp", SQLITECPP_VERSION},
            {"libcurl", or_missing(curl ? curl->version : nullptr)},
            {"libxcrypt (bcrypt)", XCRYPT_VERSION_STR},
            // libcurl's TLS library is the program's OpenSSL.
            {"OpenSSL", or_missing(curl ? curl->ssl_version : nullptr)},
            {"libxlsxwriter", LXW_VERSION},
            {"cliente SAT", s(QStringLiteral("integrado ") + build_info::APP_VERSION)}};
}

// "name" quoted as an SQL identifier: a table called anything at all is still read as a name.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        // An inner quote is doubled, as SQL requires: a"b comes out as "a""b".
        if (c == '"') out += '"';
    }
    return out + "\"";
}

ordered_json table_part(UnitOfWork& uow, const std::string& table) {
    ordered_json part = ordered_json::object();
    try {
        part["rows"] = uow.scalar_int("SELECT COUNT(*) FROM " + quoted(table)).value_or(0);
    } catch (const std::exception&) {
        part["rows"] = "error";
    }
    ordered_json columns = ordered_json::array();
    try {
        auto stmt = uow.query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {QString::fromStdString(table)});
        while (stmt->executeStep()) columns.push_back(stmt->getColumn(0).getString());
    } catch (const std::exception&) {
        // The count above already says the table cannot be read; the columns stay empty.
    }
    part["columns"] = columns;
    return part;
}

}  // namespace

ordered_json inspect_database(const QString& db_path) {
    // Both keys exist from the start, so the document has the same shape whether or not the
    // inspection fails; a null "error" means it ran to the end.
    ordered_json part = {{"tables", ordered_json::object()}, {"error", nullptr}};
    try {
        // Never made here: a diagnostic of a missing database must not create an empty one.
        if (!QFileInfo::exists(db_path))
            throw DatabaseError(QStringLiteral("No existe la base de datos %1").arg(db_path));
        check_database_file(db_path);
        UnitOfWork uow(db_path);
        std::vector<std::string> tables;
        {
            // The names are collected first, and the scope ends the listing statement before the
            // counts begin. SQLite's internal tables, such as sqlite_sequence, are listed too when
            // present; views and indexes are not.
            auto stmt = uow.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
            while (stmt->executeStep()) tables.push_back(stmt->getColumn(0).getString());
        }
        for (const std::string& table : tables) part["tables"][table] = table_part(uow, table);
        uow.rollback();
    } catch (const std::exception& e) {
        // Tables already described stay in the part, so an error halfway leaves a partial list
        // beside its text.
        part["error"] = s(error_kind(e) + QStringLiteral(": ") + error_message(e));
    }
    return part;
}

ordered_json collect_diagnostics() {
    ordered_json doc = ordered_json::object();
    doc["application"] = {{"name", s(build_info::APP_NAME)},           {"version", s(build_info::APP_VERSION)},
                          {"channel", s(build_info::RELEASE_CHANNEL)}, {"build_number", s(build_info::BUILD_NUMBER)},
                          {"build_date", s(build_info::BUILD_DATE)},   {"generated_at", s(local_iso_now())}};
    doc["system"] = system_part();
    doc["paths"] = {{"base_dir", s(QDir::toNativeSeparators(config::base_dir()))},
                    {"data_dir", s(QDir::toNativeSeparators(config::data_dir()))},
                    {"export_dir", s(QDir::toNativeSeparators(config::export_dir()))}};
    doc["dependencies"] = dependencies_part();
    doc["database"] = inspect_database(config::db_path());
    return doc;
}

std::vector<LogSource> diagnostic_logs() {
    return {{config::startup_error_log_file(), QStringLiteral("error_inicio.log")},
            {config::sat_journal_file(), QStringLiteral("sat_responses.jsonl")},
            {config::process_log_file(), QStringLiteral("process_log.jsonl")}};
}

DiagnosticPackage export_diagnostics(const QString& extra_note, const QString& target) {
    ordered_json doc = collect_diagnostics();
    doc["tester_note"] = s(mask_sensitive(extra_note));

    std::vector<ZipEntry> entries;
    entries.push_back({QStringLiteral("diagnostico.json"), QByteArray::fromStdString(doc.dump(2)) + '\n'});
    entries.push_back({QStringLiteral("LEEME.txt"),
                       QStringLiteral("Diagnóstico automático de CFDI Quillan PRO.\n"
                                      "Los RFC y UUID detectables en logs de texto son ocultados automáticamente.\n"
                                      "No se incluyen archivos CER, KEY, contraseñas ni el contenido de la base de "
                                      "datos.\n")
                           .toUtf8()});
    for (const LogSource& log : diagnostic_logs()) {
        const QFileInfo info(log.path);
        // A missing or zero-length log is skipped. A path that exists but is not a regular file
        // goes on to read_tail, so that an error there is recorded in the package.
        if (!info.exists() || (info.isFile() && info.size() == 0)) continue;
        QString text;
        try {
            // Contents first: a package's base64 could otherwise hold what reads like an RFC.
            text = mask_sensitive(omit_package_contents(read_tail(log.path)));
        } catch (const std::exception& e) {
            // An unreadable log costs only its own contents: the error text takes their place and
            // the loop goes on.
            text = QStringLiteral("No se pudo leer: ") + error_text(e);
        }
        if (text.isEmpty()) continue;
        entries.push_back({QStringLiteral("logs/") + log.entry, text.toUtf8()});
    }

    const QByteArray zip = make_zip(entries);
    DiagnosticPackage package;
    // Without a target a taken name leads to the next free one; with a target the caller chose the
    // name, so save_new throws rather than pick another.
    if (target.isEmpty()) {
        package.path =
            save_unique(config::diagnostics_dir(),
                        QStringLiteral("CFDI_PRO_DIAGNOSTICO_%1_%2").arg(build_info::APP_VERSION, file_stamp()), zip);
    } else {
        save_new(target, zip);
        package.path = target;
    }
    // Read back from the entries themselves, so skipped logs are not listed.
    for (const ZipEntry& entry : entries) package.entries << entry.name;
    return package;
}

}  // namespace quillan::support
