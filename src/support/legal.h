#pragma once
// The legal documents shipped with the program: "{slug}.html" files, the maker's texts, looked for in the
// program's compiled-in resources (":/legal"), then in the `legal` folder beside the program, then in its
// share folder ("../share/cfdi-quillan-pro/legal", the layout of a Linux installation). The first file
// found wins.
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace quillan::support {

struct LegalDocument {
    QString title;  // as the legal centre's chooser shows it
    QString slug;   // names the file and the published web page
};

// The six documents, in the chooser's order.
[[nodiscard]] const std::vector<LegalDocument>& legal_documents();
[[nodiscard]] bool is_legal_slug(const QString& slug);

inline const QString DEFAULT_LEGAL_SLUG = QStringLiteral("licencia-de-uso");
// Larger files are refused: a legal text is a few dozen kilobytes.
inline constexpr qint64 LEGAL_DOCUMENT_MAX_BYTES = 2000000;

// The folders searched for a program installed in `program_dir`, in order: the compiled-in resources,
// `{program_dir}/legal`, `{program_dir}/../share/cfdi-quillan-pro/legal`.
[[nodiscard]] QStringList legal_folders_for(const QString& program_dir);
// The folders searched, in order: those of the running program (the resources alone when no application
// object exists), unless replaced.
[[nodiscard]] QStringList legal_folders();
// Replaces the folders searched (tests, and builds that keep the documents elsewhere); nothing restores
// the default places.
void set_legal_folders(std::optional<QStringList> folders);

// The document's file, or nothing when none exists. Raises ValidationError "Documento no reconocido" for a
// slug not in the table.
[[nodiscard]] std::optional<QString> document_path(const QString& slug);

// The document's HTML, read as UTF-8 without a leading byte-order mark; nothing when no file exists.
// Raises ValidationError for an unknown slug or a file over LEGAL_DOCUMENT_MAX_BYTES, FileError when it
// cannot be read.
[[nodiscard]] std::optional<QString> read_legal_document(const QString& slug);

// "{maker's site}/legal/{slug}/", the published version. Raises ValidationError for an unknown slug.
[[nodiscard]] QString legal_web_url(const QString& slug);

}  // namespace quillan::support
