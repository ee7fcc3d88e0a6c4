#pragma once
// One folder's entries and what each is, as cheaply as the system tells it.
#include <QString>
#include <functional>

namespace quillan::platform {

enum class EntryKind { File, Folder, Other };

// Calls `entry(path, name, kind)` for every entry of `folder` but "." and "..". A link is followed to tell a
// file from anything else (a broken link counts as a file: reading it then fails like any unreadable file);
// a link to a folder is Other, never entered (it could lead back up the tree, or out of it), and so are pipes
// and devices, never opened (reading one could wait forever or never end). Returns false when the folder
// cannot be listed.
bool list_folder(const QString& folder,
                 const std::function<void(const QString& path, const QString& name, EntryKind kind)>& entry);

}  // namespace quillan::platform
