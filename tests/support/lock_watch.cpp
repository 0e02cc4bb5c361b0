/*
 * Puts a pass-through SQLite VFS in front of the default one, so that connections opened
 * afterwards have their writer-lock attempts observed. w_open pairs a wrapper file with the real
 * file, and the wrapper's method table forwards the calls to it. The two lock functions also hand
 * their result to note(), which reports a busy answer to the LockWatch in g_watch. The watch
 * counts under its mutex and wakes wait_for_refusals. The state of the VFS is global, so one watch
 * can live at a time.
 */
#include "support/lock_watch.h"

#include <sqlite3.h>

#include <cstring>

namespace test {
namespace {

LockWatch* g_watch = nullptr;
sqlite3_vfs* g_real = nullptr;

// `base` must stay the first member: SQLite sees a sqlite3_file pointer, and real_of casts that
// pointer back to the whole struct.
struct WatchFile {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<WatchFile*>(f)->real; }

// The result code is returned unchanged, so SQLite reacts to a refusal, for example with its busy
// handler, as it would without the watch.
int note(int rc) {
    if (rc == SQLITE_BUSY && g_watch) g_watch->refused();
    return rc;
}

int w_close(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
int w_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int w_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xWrite(real_of(f), b, n, o); }
int w_truncate(sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); }
int w_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int w_size(sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); }
// A writer's lock: RESERVED or above on the file, or the WAL's write lock.
int w_lock(sqlite3_file* f, int level) {
    int rc = real_of(f)->pMethods->xLock(real_of(f), level);
    return level >= SQLITE_LOCK_RESERVED ? note(rc) : rc;
}
int w_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int w_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int w_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int w_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int w_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int w_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
    return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, extend, p);
}
int w_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    int rc = real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
    // Slot 0 of the WAL index locks belongs to the writer. Releases come through this function
    // too, hence the test for the LOCK flag, and refusals on other slots, such as those of readers
    // or a checkpoint, are not counted.
    constexpr int kWalWriteLock = 0;
    return offset == kWalWriteLock && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE) ? note(rc) : rc;
}
void w_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int w_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int w_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real_of(f)->pMethods->xFetch(real_of(f), o, n, p); }
int w_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); }

// Version 3 tells SQLite that the shared-memory and fetch functions are present, which WAL mode
// and memory-mapped reads need. The entries are positional and must keep the order of
// sqlite3_io_methods.
const sqlite3_io_methods kMethods = {
    3, w_close, w_read, w_write, w_truncate, w_sync, w_size, w_lock, w_unlock, w_reserved, w_control,
    w_sector, w_device, w_shm_map, w_shm_lock, w_shm_barrier, w_shm_unmap, w_fetch, w_unfetch,
};

int w_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* w = reinterpret_cast<WatchFile*>(f);
    // The real file object lies directly behind the wrapper in the one block SQLite allocates from
    // szOsFile. With a wrapper of 16 bytes and a real file of 120, the block has 136 bytes and the
    // real file starts at byte 16.
    w->real = reinterpret_cast<sqlite3_file*>(w + 1);
    // Clearing makes pMethods null until the real open sets it, so the check after the open does
    // not read leftover memory.
    std::memset(w->real, 0, static_cast<std::size_t>(g_real->szOsFile));
    // The real VFS is passed as the first argument here and in the forwarding functions below,
    // because its functions may read their own data through that pointer.
    int rc = g_real->xOpen(g_real, name, w->real, flags, out_flags);
    // The unix VFS's files speak version 3; SQLite calls xClose only when
    // pMethods is set, so an open that failed leaves it empty.
    w->base.pMethods = w->real->pMethods ? &kMethods : nullptr;
    return rc;
}

int w_delete(sqlite3_vfs*, const char* n, int sync) { return g_real->xDelete(g_real, n, sync); }
int w_access(sqlite3_vfs*, const char* n, int flags, int* out) { return g_real->xAccess(g_real, n, flags, out); }
int w_full(sqlite3_vfs*, const char* n, int size, char* out) { return g_real->xFullPathname(g_real, n, size, out); }
void* w_dlopen(sqlite3_vfs*, const char* n) { return g_real->xDlOpen(g_real, n); }
void w_dlerror(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*w_dlsym(sqlite3_vfs*, void* h, const char* s))(void) { return g_real->xDlSym(g_real, h, s); }
void w_dlclose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int w_random(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int w_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int w_time(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int w_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int w_time64(sqlite3_vfs*, sqlite3_int64* t) { return g_real->xCurrentTimeInt64(g_real, t); }

// Static storage, since SQLite keeps the pointer to a registered VFS instead of copying the
// struct.
sqlite3_vfs g_vfs;

}  // namespace

LockWatch::LockWatch() : real_(sqlite3_vfs_find(nullptr)) {
    g_real = real_;
    g_vfs = sqlite3_vfs{};
    // Version 2 covers xCurrentTimeInt64; the system-call members of version 3 stay null and are
    // not used by SQLite.
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(WatchFile)) + real_->szOsFile;
    g_vfs.mxPathname = real_->mxPathname;
    g_vfs.zName = "lock-watch";
    g_vfs.xOpen = w_open;
    g_vfs.xDelete = w_delete;
    g_vfs.xAccess = w_access;
    g_vfs.xFullPathname = w_full;
    g_vfs.xDlOpen = w_dlopen;
    g_vfs.xDlError = w_dlerror;
    g_vfs.xDlSym = w_dlsym;
    g_vfs.xDlClose = w_dlclose;
    g_vfs.xRandomness = w_random;
    g_vfs.xSleep = w_sleep;
    g_vfs.xCurrentTime = w_time;
    g_vfs.xGetLastError = w_last_error;
    g_vfs.xCurrentTimeInt64 = w_time64;
    // Set before registering, so a refusal on the very first new connection already finds its
    // counter.
    g_watch = this;
    // The 1 makes it the default VFS. Connections opened earlier keep the VFS they started with
    // and are not watched.
    sqlite3_vfs_register(&g_vfs, 1);
}

LockWatch::~LockWatch() {
    // The former default is restored first, so the choice of a new default is not left to the
    // unregistering.
    sqlite3_vfs_register(real_, 1);
    sqlite3_vfs_unregister(&g_vfs);
    g_watch = nullptr;
}

void LockWatch::refused() {
    std::lock_guard lock(mutex_);
    ++refusals_;
    cv_.notify_all();
}

int LockWatch::refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
}

// n counts refused attempts since construction, not connections: one connection that was refused
// three times satisfies n = 3 alone.
bool LockWatch::wait_for_refusals(int n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(90), [&] { return refusals_ >= n; });
}

}  // namespace test
