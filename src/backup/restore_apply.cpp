#include "backup/restore_apply.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "backup/backup_crypto.h"
#include "backup/restore_extract.h"
#include "backup/zip_check.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/files.h"

namespace quillan::backup {

namespace fs = std::filesystem;

namespace {

const QString DB_ENTRY = QStringLiteral("data/cfdi_local.sqlite3");
const QString MARKER_NAME = QStringLiteral("restore_pending.json");
// Neither moved aside nor replaced: the backups (the previous data goes there), downloaded installers, and
// the SAT packages, which backups leave out.
const QStringList KEPT = {QStringLiteral("backups"), QStringLiteral("updates"), QStringLiteral("packages")};

const QString INVALID_TEXT = QStringLiteral("La restauración programada no era válida y se canceló.");
const QString STILL_OPEN_TEXT =
    QStringLiteral("La aplicación anterior sigue abierta; no se pudo restaurar. Ciérrela e intente de nuevo.");
const QString INTERRUPTED_TEXT =
    QStringLiteral("La restauración se interrumpió antes de terminar (el programa se cerró o el equipo se apagó).");

restore_testing::StepHook g_hook;
int g_step = 0;
int g_wait_seconds = 45;

void step(const QString& name) {
    if (g_hook) g_hook(name, ++g_step);
}

fs::path native(const QString& p) { return fs::path(p.toStdU16String()); }
bool present(const QString& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(native(p), ec));
}

void rename_item(const QString& from, const QString& to) {
    std::error_code ec;
    fs::rename(native(from), native(to), ec);
    if (ec) {
        throw FileError(
            QStringLiteral("No se pudo mover %1 a %2: %3").arg(from, to, QString::fromLocal8Bit(ec.message())));
    }
}

void remove_item(const QString& p) {
    std::error_code ec;
    fs::remove_all(native(p), ec);
    if (ec) throw FileError(QStringLiteral("No se pudo quitar %1: %2").arg(p, QString::fromLocal8Bit(ec.message())));
}

// The names directly inside a folder, sorted; hidden files and broken links too.
QStringList children(const QString& dir) {
    QStringList names;
    std::error_code ec;
    for (fs::directory_iterator it(native(dir), ec), end; !ec && it != end; it.increment(ec)) {
        names << QString::fromStdU16String(it->path().filename().u16string());
    }
    if (ec) throw FileError(QStringLiteral("No se pudo leer la carpeta %1").arg(dir));
    names.sort();
    return names;
}

// ---- The journal ----

struct Move {
    QString from, to;
};

struct Journal {
    QString backup, work, previous;
    // "preparando" (nothing moved yet), "moviendo", "confirmado" (every move made), "deshaciendo",
    // "deshecho".
    QString state = QStringLiteral("preparando");
    std::vector<Move> moves;
    int undone = 0;  // moves undone so far, counted from the last
    QString error;   // why the restore is being undone
    QStringList not_returned;
};

QString journal_file() { return QDir(config::base_dir()).filePath(QStringLiteral("restauracion_en_curso.json")); }

void save(const Journal& j) {
    ordered_json doc;
    doc["backup"] = j.backup.toStdString();
    doc["work"] = j.work.toStdString();
    doc["previous"] = j.previous.toStdString();
    doc["state"] = j.state.toStdString();
    doc["moves"] = ordered_json::array();
    for (const Move& m : j.moves) doc["moves"].push_back({{"from", m.from.toStdString()}, {"to", m.to.toStdString()}});
    doc["undone"] = j.undone;
    doc["error"] = j.error.toStdString();
    doc["not_returned"] = ordered_json::array();
    for (const QString& name : j.not_returned) doc["not_returned"].push_back(name.toStdString());
    platform::write_file_atomic(journal_file(), QByteArray::fromStdString(doc.dump(1)));
    platform::sync_folder(config::base_dir());
}

std::optional<Journal> load_journal() {
    try {
        const ordered_json doc = parse_json(platform::read_file(journal_file()));
        Journal j;
        j.backup = json_qstring(doc.at("backup"));
        j.work = json_qstring(doc.at("work"));
        j.previous = json_qstring(doc.at("previous"));
        j.state = json_qstring(doc.at("state"));
        for (const auto& m : doc.at("moves")) j.moves.push_back({json_qstring(m.at("from")), json_qstring(m.at("to"))});
        j.undone = std::clamp(doc.at("undone").get<int>(), 0, static_cast<int>(j.moves.size()));
        j.error = json_qstring(doc.at("error"));
        for (const auto& name : doc.at("not_returned")) j.not_returned << json_qstring(name);
        if (j.previous.isEmpty() || j.state.isEmpty()) return std::nullopt;
        return j;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void save_quietly(const Journal& j) {
    try {
        save(j);
    } catch (const std::exception&) {
        // Undoing goes on: putting the data back matters more than recording it.
    }
}

// Records the move, forced to disk, before making it: a start after a crash then knows every move that
// may have happened, and the disk says which did.
void move(Journal& j, const QString& from, const QString& to) {
    j.moves.push_back({from, to});
    save(j);
    step(QStringLiteral("antes_de_mover"));
    rename_item(from, to);
    step(QStringLiteral("movido"));
}

void sync_folders(const Journal& j) {
    for (const QString& dir : {config::data_dir(), j.previous, QDir(j.work).filePath(QStringLiteral("extract/data"))}) {
        if (QFileInfo(dir).isDir()) platform::sync_folder(dir);
    }
}

// Puts every moved item back, last move first. Each step looks at the disk, so running it again after a
// crash half-way is harmless: a move that had not happened, or was already undone, has its item under its
// former name and nothing under the new one. The count of undone steps is recorded after each step, so a
// step once undone is never undone a second time (which would move a put-back item away again).
void undo(Journal& j) {
    j.state = QStringLiteral("deshaciendo");
    save_quietly(j);
    for (int i = static_cast<int>(j.moves.size()) - 1 - j.undone; i >= 0; --i) {
        const Move& m = j.moves[static_cast<size_t>(i)];
        try {
            step(QStringLiteral("deshacer"));
            if (present(m.to)) {
                // Whatever stands under the former name now (an item of the backup) gives way.
                if (present(m.from)) remove_item(m.from);
                rename_item(m.to, m.from);
            } else if (!present(m.from)) {
                throw FileError(QStringLiteral("No se encontró %1").arg(m.to));
            }
        } catch (const std::exception&) {
            // Only the items of the previous data count: the backup's own are dropped with the work folder.
            if (QFileInfo(m.from).absolutePath() == QDir(config::data_dir()).absolutePath()) {
                j.not_returned << QFileInfo(m.from).fileName();
            }
        }
        j.undone = static_cast<int>(j.moves.size()) - i;
        save_quietly(j);
    }
    try {
        sync_folders(j);
    } catch (const std::exception&) {
    }
    j.state = QStringLiteral("deshecho");
    save_quietly(j);
}

RestoreOutcome success(const Journal& j) {
    return {true, QStringLiteral("Los datos se restauraron desde el respaldo %1.\n\nSus datos anteriores se guardaron "
                                 "en:\n%2")
                      .arg(QFileInfo(j.backup).fileName(), QDir::toNativeSeparators(j.previous))};
}

RestoreOutcome failure(const Journal& j) {
    if (!j.not_returned.isEmpty()) {
        return {false,
                QStringLiteral("No se pudo restaurar el respaldo, y algunos de sus datos anteriores no se "
                               "pudieron devolver a su lugar (%1). Sus datos anteriores quedaron en:\n%2\n\n%3")
                    .arg(j.not_returned.join(QStringLiteral(", ")), QDir::toNativeSeparators(j.previous), j.error)};
    }
    return {false, QStringLiteral("No se pudo restaurar el respaldo. Sus datos no se modificaron.\n\n") + j.error};
}

// The marker goes first, then the work folder, then the journal: until the journal is gone a start
// settles the restore again, with the same outcome.
void finish(const Journal& j) {
    QFile::remove(config::restore_pending_file());
    try {
        platform::sync_folder(config::data_dir());
    } catch (const std::exception&) {
    }
    step(QStringLiteral("marca"));
    if (!j.work.isEmpty()) QDir(j.work).removeRecursively();
    QDir().rmdir(j.previous);  // only when empty
    QFile::remove(journal_file());
}

// A start settling a restore that an earlier start left half-way.
RestoreOutcome settle(Journal j) {
    if (j.state != QStringLiteral("confirmado") && j.state != QStringLiteral("deshecho")) {
        if (j.error.isEmpty()) j.error = INTERRUPTED_TEXT;
        undo(j);
    }
    const RestoreOutcome outcome = j.state == QStringLiteral("confirmado") ? success(j) : failure(j);
    finish(j);
    return outcome;
}

// The rename probe renames the database to "{name}.restorecheck" and straight back; a crash between the two
// leaves the database under the probe's name.
void repair_probe() {
    const QString db = config::db_path();
    const QString probe = db + QStringLiteral(".restorecheck");
    if (present(probe) && !present(db)) rename_item(probe, db);
}

// Waits until no process holds the database (Windows refuses to rename an open file).
void wait_database_free(const RestoreProgress& progress) {
    const QString db = config::db_path();
    const QString probe = db + QStringLiteral(".restorecheck");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(g_wait_seconds);
    while (present(db) && !present(probe)) {
        std::error_code ec;
        fs::rename(native(db), native(probe), ec);
        if (!ec) {
            rename_item(probe, db);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) throw ValidationError(STILL_OPEN_TEXT);
        if (progress) progress(QStringLiteral("Esperando a que se cierre la aplicación anterior…"), 0, 0);
        QThread::sleep(1);
    }
}

QString manifest_data_dir(const QString& extract) {
    try {
        const ordered_json m = parse_json(platform::read_file(QDir(extract).filePath(QStringLiteral("MANIFEST.json"))));
        return m.is_object() && m.contains("data_dir") ? json_qstring(m["data_dir"]) : QString();
    } catch (const std::exception&) {
        return QString();  // unreadable counts as empty: no path is rewritten
    }
}

std::optional<RestoreOutcome> read_result_file() {
    const QString path = config::restore_result_file();
    if (!QFileInfo::exists(path)) return std::nullopt;
    std::optional<RestoreOutcome> out;
    try {
        const ordered_json r = parse_json(platform::read_file(path));
        if (r.is_object() && r.contains("ok") && r["ok"].is_boolean()) {
            out = RestoreOutcome{r["ok"].get<bool>(), r.contains("message") ? json_qstring(r["message"]) : QString()};
        }
    } catch (const std::exception&) {
    }
    QFile::remove(path);
    return out;
}

QString unique_path(const QString& path) {
    QString out = path;
    for (int n = 2; present(out); ++n) out = path + QStringLiteral("_%1").arg(n);
    return out;
}

// Everything between writing the journal and the last move; raises on any failure.
void restore(Journal& j, const RestoreProgress& progress) {
    auto say = [&](const QString& text, qint64 done = 0, qint64 total = 0) {
        if (progress) progress(text, done, total);
    };
    say(QStringLiteral("Esperando a que se cierre la aplicación anterior…"));
    wait_database_free(progress);

    if (!QDir().mkpath(j.work)) throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(j.work));
    QFile::setPermissions(j.work, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    say(QStringLiteral("Descifrando el respaldo…"));
    const QString plain = QDir(j.work).filePath(QStringLiteral("backup.zip"));
    (void)decrypt_to(j.backup, plain, std::nullopt);
    say(QStringLiteral("Revisando el respaldo…"));
    const std::vector<ZipEntry> entries = validate_zip(plain);
    if (std::none_of(entries.begin(), entries.end(), [](const ZipEntry& e) { return e.name == DB_ENTRY; })) {
        throw ValidationError(QStringLiteral("El respaldo no contiene la base de datos."));
    }
    const QString extract = QDir(j.work).filePath(QStringLiteral("extract"));
    extract_zip(plain, entries, extract,
                [&](qint64 done, qint64 total) { say(QStringLiteral("Extrayendo archivos…"), done, total); });
    QFile::remove(plain);

    // The paths are rewritten in the extracted database, before anything moves: a failure here leaves the
    // data folder as it was.
    say(QStringLiteral("Actualizando las rutas de los archivos…"));
    const QString extracted_data = QDir(extract).filePath(QStringLiteral("data"));
    (void)rewrite_stored_paths(QDir(extract).filePath(DB_ENTRY), manifest_data_dir(extract), config::data_dir());
    // The backup's files must be on the disk before the moves make them the data: a power loss after
    // "confirmado" keeps them.
    say(QStringLiteral("Guardando los archivos en el disco…"));
    platform::sync_tree(j.work);

    say(QStringLiteral("Reemplazando los datos…"));
    if (!QDir().mkpath(j.previous)) throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(j.previous));
    j.state = QStringLiteral("moviendo");
    save(j);
    const QDir data(config::data_dir());
    for (const QString& name : children(data.path())) {
        if (KEPT.contains(name) || name == MARKER_NAME) continue;
        move(j, data.filePath(name), QDir(j.previous).filePath(name));
    }
    for (const QString& name : children(extracted_data)) {
        if (KEPT.contains(name) || name == MARKER_NAME) continue;
        move(j, QDir(extracted_data).filePath(name), data.filePath(name));
    }
    sync_folders(j);
}

}  // namespace

namespace restore_testing {
void set_step_hook(StepHook hook) { g_hook = std::move(hook); }
void set_wait_seconds(int seconds) { g_wait_seconds = seconds; }
}  // namespace restore_testing

bool restore_waiting() {
    return QFileInfo::exists(journal_file()) || QFileInfo::exists(config::restore_pending_file());
}

std::optional<RestoreOutcome> apply_pending(const RestoreProgress& progress) {
    g_step = 0;
    repair_probe();
    if (QFileInfo::exists(journal_file())) {
        if (progress) progress(QStringLiteral("Terminando una restauración interrumpida…"), 0, 0);
        if (std::optional<Journal> j = load_journal()) return settle(std::move(*j));
        // A journal that cannot be read (a damaged disk) cannot say what moved: nothing is touched, and the
        // user learns where the previous data may be.
        const QString aside = unique_path(journal_file() + QStringLiteral(".danado"));
        rename_item(journal_file(), aside);
        QFile::remove(config::restore_pending_file());
        return RestoreOutcome{
            false, QStringLiteral("No se pudo revisar una restauración interrumpida: su registro %1 está dañado. "
                                  "Si faltan datos, sus datos anteriores están en una carpeta "
                                  "\"antes_de_restaurar_…\" dentro de:\n%2")
                       .arg(QDir::toNativeSeparators(aside), QDir::toNativeSeparators(config::backup_dir()))};
    }

    const QString marker = config::restore_pending_file();
    if (!QFileInfo::exists(marker)) {
        // Work folders of restores that ended before their journal existed.
        const QDir base(config::base_dir());
        for (const QString& name : base.entryList({QStringLiteral("_restaurando_*")}, QDir::Dirs | QDir::Hidden)) {
            QDir(base.filePath(name)).removeRecursively();
        }
        return read_result_file();
    }

    Journal j;
    try {
        const ordered_json m = parse_json(platform::read_file(marker));
        j.backup = m.is_object() && m.contains("backup") ? json_qstring(m["backup"]) : QString();
    } catch (const std::exception&) {
    }
    if (j.backup.isEmpty()) {
        QFile::remove(marker);
        return RestoreOutcome{false, INVALID_TEXT};
    }
    j.backup = QDir::fromNativeSeparators(j.backup);
    const QString stamp = Clock::now_local().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    j.work = unique_path(config::restore_work_dir(stamp));
    j.previous = unique_path(QDir(config::backup_dir()).filePath(QStringLiteral("antes_de_restaurar_") + stamp));
    try {
        QDir().mkpath(config::backup_dir());
        save(j);
    } catch (const std::exception& e) {
        QFile::remove(marker);
        return RestoreOutcome{
            false,
            QStringLiteral("No se pudo restaurar el respaldo. Sus datos no se modificaron.\n\n") + error_text(e)};
    }
    try {
        step(QStringLiteral("inicio"));
        restore(j, progress);
        j.state = QStringLiteral("confirmado");
        save(j);
    } catch (const std::exception& e) {
        j.error = error_text(e);
        undo(j);
        const RestoreOutcome outcome = failure(j);
        finish(j);
        return outcome;
    }
    step(QStringLiteral("confirmado"));
    const RestoreOutcome outcome = success(j);
    finish(j);
    return outcome;
}

}  // namespace quillan::backup
