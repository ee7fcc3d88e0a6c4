// A thin SQLite VFS over the system's default one that hands each commit's WAL frames to the kernel in one
// write. SQLite appends a commit to the WAL as a 24-byte frame header and a page, twice per changed page;
// an import commits once per file and changes a dozen pages, so two dozen small writes per file cost more
// than the rest of the commit. Here the writes that continue one another are gathered in memory and go out
// together when the commit's last page arrives (a frame header with a non-zero database size marks it),
// so the write of the commit still returns its own error and nothing is visible to other connections
// before it is in the file: SQLite publishes the new frames in the shared index only after these writes
// return. Reads, syncs, truncation, size queries and closing write out what is gathered first, and a frame
// header written back where it was just read (SQLite rewriting checksums after the last frame of a large
// transaction) goes straight to the file. Every file other than a WAL is the default VFS's own, untouched.
#include "core/wal_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace quillan {

namespace {

constexpr const char* VFS_NAME = "quillan-wal";
constexpr int FRAME_HEADER_BYTES = 24;
constexpr std::size_t MAX_GATHERED_BYTES = 1 << 20;  // a large transaction goes out in pieces of this size
// The default VFS writes at most 128 KiB - 1 bytes per call: larger buffers go out in pieces below that.
constexpr std::size_t MAX_WRITE_BYTES = 120 * 1024;

sqlite3_vfs* g_base = nullptr;

struct WalFile {
    sqlite3_file base;   // must come first: SQLite sees this
    sqlite3_file* real;  // the default VFS's file, in the memory right after this struct
    std::vector<char>* gathered;
    sqlite3_int64 gathered_at;  // file offset of gathered[0]
    sqlite3_int64 end_of_log;   // end of what this handle wrote since the log last started again
    bool commit_page_next;      // the last header written was a commit frame's
};

WalFile* wal(sqlite3_file* f) { return reinterpret_cast<WalFile*>(f); }

int write_out(WalFile* w) {
    const std::vector<char>& g = *w->gathered;
    int rc = SQLITE_OK;
    for (std::size_t done = 0; done < g.size() && rc == SQLITE_OK;) {
        const std::size_t piece = std::min(g.size() - done, MAX_WRITE_BYTES);
        rc = w->real->pMethods->xWrite(w->real, g.data() + done, static_cast<int>(piece),
                                       w->gathered_at + static_cast<sqlite3_int64>(done));
        done += piece;
    }
    // Written or not, the bytes are SQLite's to redo: a failed commit is rolled back and rewritten whole.
    w->gathered->clear();
    return rc;
}

int wal_close(sqlite3_file* f) {
    WalFile* w = wal(f);
    const int flushed = write_out(w);
    const int rc = w->real->pMethods ? w->real->pMethods->xClose(w->real) : SQLITE_OK;
    delete w->gathered;
    w->gathered = nullptr;
    return flushed != SQLITE_OK ? flushed : rc;
}

int wal_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    WalFile* w = wal(f);
    if (const int rc = write_out(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xRead(w->real, out, amount, offset);
}

int wal_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    WalFile* w = wal(f);
    if (offset == 0) w->end_of_log = 0;  // the log header: the log starts again from the beginning
    const sqlite3_int64 end = offset + amount;
    if (offset < w->end_of_log) {
        // Not an append: a page changed again in place, or a frame header rewritten after the last frame
        // of a large transaction (new checksums), which no page follows. Either goes to the file at once.
        w->commit_page_next = false;
        if (const int rc = write_out(w); rc != SQLITE_OK) return rc;
        return w->real->pMethods->xWrite(w->real, data, amount, offset);
    }
    w->end_of_log = end;
    std::vector<char>& g = *w->gathered;
    const bool continues = !g.empty() && offset == w->gathered_at + static_cast<sqlite3_int64>(g.size());
    if (!continues) {
        if (const int rc = write_out(w); rc != SQLITE_OK) return rc;
        w->gathered_at = offset;
    }
    const char* bytes = static_cast<const char*>(data);
    try {
        g.insert(g.end(), bytes, bytes + amount);
    } catch (const std::bad_alloc&) {
        g.clear();
        return SQLITE_NOMEM;
    }
    bool last_of_commit = false;
    if (amount == FRAME_HEADER_BYTES) {
        const auto* h = reinterpret_cast<const unsigned char*>(data);
        w->commit_page_next = (h[4] | h[5] | h[6] | h[7]) != 0;  // database size after a commit, else 0
    } else {
        last_of_commit = w->commit_page_next;
        w->commit_page_next = false;
    }
    if (last_of_commit || g.size() >= MAX_GATHERED_BYTES) return write_out(w);
    return SQLITE_OK;
}

int wal_truncate(sqlite3_file* f, sqlite3_int64 size) {
    WalFile* w = wal(f);
    if (const int rc = write_out(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xTruncate(w->real, size);
}

int wal_sync(sqlite3_file* f, int flags) {
    WalFile* w = wal(f);
    if (const int rc = write_out(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xSync(w->real, flags);
}

int wal_file_size(sqlite3_file* f, sqlite3_int64* size) {
    WalFile* w = wal(f);
    if (const int rc = write_out(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xFileSize(w->real, size);
}

int wal_lock(sqlite3_file* f, int level) { return wal(f)->real->pMethods->xLock(wal(f)->real, level); }
int wal_unlock(sqlite3_file* f, int level) { return wal(f)->real->pMethods->xUnlock(wal(f)->real, level); }
int wal_check_reserved(sqlite3_file* f, int* out) {
    return wal(f)->real->pMethods->xCheckReservedLock(wal(f)->real, out);
}
int wal_file_control(sqlite3_file* f, int op, void* arg) {
    WalFile* w = wal(f);
    if (const int rc = write_out(w); rc != SQLITE_OK) return rc;
    return w->real->pMethods->xFileControl(w->real, op, arg);
}
int wal_sector_size(sqlite3_file* f) { return wal(f)->real->pMethods->xSectorSize(wal(f)->real); }
int wal_device_characteristics(sqlite3_file* f) { return wal(f)->real->pMethods->xDeviceCharacteristics(wal(f)->real); }

// A WAL file has no shared memory and is never memory-mapped by SQLite; version 1 methods are all it uses.
const sqlite3_io_methods WAL_METHODS = {
    1,
    wal_close,
    wal_read,
    wal_write,
    wal_truncate,
    wal_sync,
    wal_file_size,
    wal_lock,
    wal_unlock,
    wal_check_reserved,
    wal_file_control,
    wal_sector_size,
    wal_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    if ((flags & SQLITE_OPEN_WAL) == 0) {
        // Not a WAL: the default VFS's file lives in this same memory, with its own methods.
        return g_base->xOpen(g_base, name, file, flags, out_flags);
    }
    WalFile* w = wal(file);
    std::memset(w, 0, sizeof(WalFile));
    w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(WalFile));
    std::memset(w->real, 0, static_cast<std::size_t>(g_base->szOsFile));
    const int rc = g_base->xOpen(g_base, name, w->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        // SQLite calls xClose only when pMethods is set; the default VFS has cleaned up its own file.
        w->base.pMethods = nullptr;
        return rc;
    }
    w->end_of_log = 0;
    w->gathered = new (std::nothrow) std::vector<char>();
    if (w->gathered == nullptr) {
        w->real->pMethods->xClose(w->real);
        w->base.pMethods = nullptr;
        return SQLITE_NOMEM;
    }
    w->base.pMethods = &WAL_METHODS;
    return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_base->xAccess(g_base, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return g_base->xFullPathname(g_base, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { g_base->xDlError(g_base, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return g_base->xDlSym(g_base, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return g_base->xRandomness(g_base, size, out); }
int vfs_sleep(sqlite3_vfs*, int micros) { return g_base->xSleep(g_base, micros); }
int vfs_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int vfs_get_last_error(sqlite3_vfs*, int size, char* out) {
    return g_base->xGetLastError ? g_base->xGetLastError(g_base, size, out) : 0;
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    if (g_base->iVersion >= 2 && g_base->xCurrentTimeInt64) return g_base->xCurrentTimeInt64(g_base, out);
    double days = 0;
    const int rc = g_base->xCurrentTime(g_base, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

sqlite3_vfs g_vfs;

}  // namespace

const char* wal_batching_vfs() {
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        // SQLite's memory statistics take a process-wide mutex on every allocation, which the import and
        // its checkpoint thread would otherwise fight over; nothing reads them. Only possible before the
        // library has started, which is normally here.
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        g_base = sqlite3_vfs_find(nullptr);
        if (g_base == nullptr) return;
        std::memset(&g_vfs, 0, sizeof g_vfs);
        g_vfs.iVersion = 2;
        const int own = static_cast<int>(sizeof(WalFile)) + g_base->szOsFile;
        g_vfs.szOsFile = own > g_base->szOsFile ? own : g_base->szOsFile;
        g_vfs.mxPathname = g_base->mxPathname;
        g_vfs.zName = VFS_NAME;
        g_vfs.xOpen = vfs_open;
        g_vfs.xDelete = vfs_delete;
        g_vfs.xAccess = vfs_access;
        g_vfs.xFullPathname = vfs_full_pathname;
        g_vfs.xDlOpen = vfs_dl_open;
        g_vfs.xDlError = vfs_dl_error;
        g_vfs.xDlSym = vfs_dl_sym;
        g_vfs.xDlClose = vfs_dl_close;
        g_vfs.xRandomness = vfs_randomness;
        g_vfs.xSleep = vfs_sleep;
        g_vfs.xCurrentTime = vfs_current_time;
        g_vfs.xGetLastError = vfs_get_last_error;
        g_vfs.xCurrentTimeInt64 = vfs_current_time_int64;
        registered = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
    });
    return registered ? VFS_NAME : nullptr;
}

}  // namespace quillan
