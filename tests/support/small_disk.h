#pragma once
// A real full disk for tests: a tmpfs of a few hundred KiB mounted over a folder (root may mount one; a
// test without that right skips). A filler file takes the room so that the next write runs out of it.
#include <QString>
#include <QtGlobal>

namespace quillan::test {

class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` over `folder` (created when missing); mounted() says whether it worked.
    SmallDisk(const QString& folder, qint64 bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const QString& folder() const { return folder_; }

    // Fills the disk with "relleno.bin" in its root, then gives back about `free_bytes` of it.
    void fill_leaving(qint64 free_bytes) const;

private:
    QString folder_;
    bool mounted_ = false;
};

// A pid that names no running process (a child already reaped): the owner of a crash's leftovers.
[[nodiscard]] qint64 dead_pid();

// Skips the current test when the disk could not be mounted.
#define QUILLAN_REQUIRE_SMALL_DISK(disk) \
    if (!(disk).mounted())               \
    GTEST_SKIP() << "no se pudo montar un tmpfs (se requiere root) en " << (disk).folder().toStdString()

}  // namespace quillan::test
