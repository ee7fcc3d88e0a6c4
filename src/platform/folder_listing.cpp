#include "platform/folder_listing.h"

#include <QDir>
#include <QFile>

#if defined(_WIN32)
#include <QDirIterator>
#include <QFileInfo>
#else
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#endif

namespace quillan::platform {

#if defined(_WIN32)

// The listing itself carries each entry's attributes, which QFileInfo keeps: no call per file.
bool list_folder(const QString& folder,
                 const std::function<void(const QString& path, const QString& name, EntryKind kind)>& entry) {
    if (!QFileInfo(folder).isDir()) return false;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        EntryKind kind = EntryKind::Other;
        if (info.isDir()) {
            if (!info.isSymLink()) kind = EntryKind::Folder;
        } else if (info.isFile() || !info.exists()) {
            kind = EntryKind::File;
        }
        entry(info.filePath(), info.fileName(), kind);
    }
    return true;
}

#else

namespace {

// What an entry is, from the kind the listing gave (no system call) when it gave one.
EntryKind entry_kind(const QByteArray& path, unsigned char type) {
    switch (type) {
        case DT_REG: return EntryKind::File;
        case DT_DIR: return EntryKind::Folder;
        case DT_LNK: {
            struct stat target {};
            if (::stat(path.constData(), &target) != 0) return EntryKind::File;
            return S_ISREG(target.st_mode) ? EntryKind::File : EntryKind::Other;
        }
        case DT_UNKNOWN: {
            struct stat found {};
            if (::lstat(path.constData(), &found) != 0) return EntryKind::Other;
            if (S_ISDIR(found.st_mode)) return EntryKind::Folder;
            if (S_ISLNK(found.st_mode)) return entry_kind(path, DT_LNK);
            return S_ISREG(found.st_mode) ? EntryKind::File : EntryKind::Other;
        }
        default: return EntryKind::Other;
    }
}

}  // namespace

// opendir/readdir: the kind of each entry comes with its name, so a tree of a million files costs a million
// names, not a million system calls.
bool list_folder(const QString& folder,
                 const std::function<void(const QString& path, const QString& name, EntryKind kind)>& entry) {
    const QByteArray encoded = QFile::encodeName(folder);
    DIR* dir = ::opendir(encoded.constData());
    if (dir == nullptr) return false;
    const QByteArray prefix = encoded.endsWith('/') ? encoded : encoded + '/';
    while (const dirent* found = ::readdir(dir)) {
        const char* name = found->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const QByteArray path = prefix + name;
        entry(QFile::decodeName(path), QFile::decodeName(name), entry_kind(path, found->d_type));
    }
    ::closedir(dir);
    return true;
}

#endif

}  // namespace quillan::platform
