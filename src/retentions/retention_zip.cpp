/*
 * Turns the bytes of a ZIP into imported retention documents. A file picked by the user and a
 * package from the SAT meet in import_retention_zip_bytes, which extracts to a temporary folder,
 * imports that folder and then adds the refused names to the counters. Extraction takes two
 * passes, judging the members first and writing the chosen ones afterwards.
 */
#include "retentions/retention_zip.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include "core/errors.h"
#include "platform/files.h"
#include "sat/zip_reader.h"

namespace quillan::retentions {

namespace {

// A member name from outside may only name a file inside the folder: no parent steps, no drive or stream
// (":"), no absolute path, with either slash kind counting as a separator.
bool unsafe_name(const QString& name) {
    if (name.contains(QLatin1Char(':')) || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\'))) {
        return true;
    }
    QString steps = name;
    steps.replace(QLatin1Char('\\'), QLatin1Char('/'));
    for (const QString& step : steps.split(QLatin1Char('/'))) {
        // A whole step has to equal "..": "a\..\b.xml" is refused, while "a..b.xml" is an ordinary
        // name.
        if (step == QStringLiteral("..")) return true;
    }
    return false;
}

QString base_name(const QString& name) {
    // Without a separator both searches give -1, so the cut falls at 0 and the whole name is
    // returned.
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    return name.mid(cut + 1);
}

// "name.xml", then "name_2.xml", "name_3.xml"… compared without letter case, as Windows does.
QString distinct_name(const QString& name, QSet<QString>& taken) {
    QString candidate = name;
    // Drops the four characters of ".xml", so the caller must pass a name that ends in it and is
    // longer than that.
    const QString stem = name.left(name.size() - 4);
    // After "a.xml", a member "A.XML" becomes "A_2.xml"; if that name is taken as well, the number
    // goes on to 3.
    for (int n = 2; taken.contains(candidate.toLower()); ++n) {
        candidate = QStringLiteral("%1_%2.xml").arg(stem).arg(n);
    }
    taken.insert(candidate.toLower());
    return candidate;
}

}  // namespace

ExtractedMembers extract_retention_members(const QByteArray& zip, const QString& folder) {
    const sat::ZipReader archive(zip);
    // These pointers refer to the archive's own entries, so the archive must stay alive until the
    // second loop ends.
    std::vector<const sat::ZipEntryInfo*> wanted;
    ExtractedMembers result;
    for (const sat::ZipEntryInfo& entry : archive.entries()) {
        if (!entry.name.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) continue;
        if (unsafe_name(entry.name)) {
            result.refused << entry.name;
            continue;
        }
        if (base_name(entry.name).size() <= 4) continue;  // ".xml" alone names no document
        // Skipped members never reach the compression check below, as they are not going to be
        // unpacked. A member of exactly the limit is kept.
        if (entry.size > static_cast<std::uint64_t>(sat::MAX_ENTRY_BYTES)) {
            ++result.oversize;
            continue;
        }
        // A bomb refuses the whole archive, before anything is written.
        const QString problem = sat::ZipReader::entry_problem(entry);
        if (!problem.isEmpty()) throw ZipError(problem);
        wanted.push_back(&entry);
    }
    QSet<QString> taken;
    for (const sat::ZipEntryInfo* entry : wanted) {
        archive.extract(*entry, QDir(folder).filePath(distinct_name(base_name(entry->name), taken)));
        ++result.extracted;
    }
    return result;
}

RetentionCounters import_retention_zip_bytes(UnitOfWork& db, const QByteArray& zip, const QString& rfc_owner,
                                             const QString& prefix) {
    // Removed when this returns or throws.
    QTemporaryDir temp(QDir(QDir::tempPath()).filePath(prefix + QStringLiteral("XXXXXX")));
    if (!temp.isValid()) {
        throw FileError(QStringLiteral("No se pudo crear la carpeta temporal: %1").arg(temp.errorString()));
    }
    // Extraction finishes before the import starts, so a ZipError here leaves the database
    // untouched by this archive.
    const ExtractedMembers members = extract_retention_members(zip, temp.path());
    RetentionCounters counters = import_retentions_from_folder(db, temp.path(), rfc_owner);
    for (const QString& name : members.refused) {
        ++counters.invalid;
        counters.messages << QStringLiteral("Nombre de archivo no permitido en el ZIP: %1").arg(name);
    }
    return counters;
}

// The size is checked before reading, to keep a huge file out of memory. Testing the ZIP here
// gives the user a message about the selected file instead of one from the extraction.
RetentionCounters import_retentions_zip(UnitOfWork& db, const QString& zip_path, const QString& rfc_owner) {
    const QFileInfo info(zip_path);
    if (!info.isFile()) throw FileError(QStringLiteral("No se encontró el archivo: %1").arg(zip_path));
    if (info.size() > sat::MAX_PACKAGE_BYTES) throw ZipError(QStringLiteral("El ZIP excede 150 MiB."));
    const QByteArray raw = platform::read_file(zip_path);
    if (!sat::ZipReader::opens(raw)) throw ZipError(QStringLiteral("El archivo seleccionado no es un ZIP válido."));
    return import_retention_zip_bytes(db, raw, rfc_owner, QStringLiteral("cfdi_ret_"));
}

}  // namespace quillan::retentions
