/*
 * Wraps SQLite's default VFS so that a test can throw away whatever was not flushed. The real
 * files take each write at once, while files_ keeps a second picture of what would survive: open()
 * finds or makes a file's entry, write() and truncate() queue changes in it, and sync() folds the
 * queue into the flushed bytes. After cut() those calls report success and do nothing, so
 * connections can close normally; restart() then rewrites the real files from the picture. The
 * order is cut(), close every handle, restart(), and mutex_ guards the state that handles share.
 */
#include "power_cut_vfs.h"

#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace mra::testing {

namespace {

// One open file: ours first, the default VFS's after it in the same block.
struct Handle {
  // Must stay the first member: SQLite only knows a sqlite3_file*, and handle() casts that pointer
  // straight back to a Handle.
  sqlite3_file base;
  PowerCutVfs* owner;
  std::string* path;  // nullptr: a file whose bytes need not survive (temporary ones)
  std::uint64_t era;
  // A journal or WAL the default VFS created: it flushes the directory at its first flush.
  bool folder_flush_due;
  sqlite3_file* real;
};

// Rounds up to a multiple of 8 so that the default VFS's file object, placed right behind, starts
// aligned: a size of 41 to 48 gives 48.
constexpr int handle_size() { return static_cast<int>((sizeof(Handle) + 7) / 8 * 8); }

Handle& handle(sqlite3_file* f) { return *reinterpret_cast<Handle*>(f); }

// Claims the disk never makes: each would let SQLite leave out a flush.
constexpr int UNSAFE_CAPABILITIES = SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K |
                                    SQLITE_IOCAP_ATOMIC2K | SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K |
                                    SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K | SQLITE_IOCAP_ATOMIC64K |
                                    SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_SEQUENTIAL | SQLITE_IOCAP_BATCH_ATOMIC;

}  // namespace

struct PowerCutVfs::Io {
  static PowerCutVfs& of(sqlite3_vfs* vfs) { return *static_cast<PowerCutVfs*>(vfs->pAppData); }

  // A kept file's handle that no longer reaches the disk: the machine is stopped, or it was
  // opened before the last restart.
  static bool dead(const Handle& h) {
    std::lock_guard lock(h.owner->mutex_);
    return h.owner->stopped_ || h.era != h.owner->era_;
  }

  // Queues a change the real file has already taken. A path without an entry is skipped:
  // flush_folder() drops the entry once a deletion is on the disk, though a handle may still be
  // open.
  static void record(Handle& h, Change change) {
    std::lock_guard lock(h.owner->mutex_);
    const auto file = h.owner->files_.find(*h.path);
    if (file != h.owner->files_.end()) file->second.since.push_back(std::move(change));
  }

  static int close(sqlite3_file* f) {
    Handle& h = handle(f);
    const int rc = h.real->pMethods != nullptr ? h.real->pMethods->xClose(h.real) : SQLITE_OK;
    {
      std::lock_guard lock(h.owner->mutex_);
      // Dead handles are counted down too; restart() refuses to run until this reaches zero.
      --h.owner->open_handles_;
    }
    // The handle owns its path string, and SQLite frees the block without running a destructor, so
    // it has to be released here. For a file that is not kept this deletes nullptr.
    delete h.path;
    h.path = nullptr;
    return rc;
  }

  // Reads go to the real file even after the cut. They see unflushed writes, as a running process
  // would, because nothing is rolled back before restart().
  static int read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    return handle(f).real->pMethods->xRead(handle(f).real, out, amount, offset);
  }

  static int write(sqlite3_file* f, const void* bytes, int amount, sqlite3_int64 offset) {
    Handle& h = handle(f);
    if (h.path == nullptr) return h.real->pMethods->xWrite(h.real, bytes, amount, offset);
    // Success, not an error: a connection closing after the cut may still try to checkpoint or
    // roll back, and it should finish without touching the file.
    if (dead(h)) return SQLITE_OK;
    const int rc = h.real->pMethods->xWrite(h.real, bytes, amount, offset);
    if (rc == SQLITE_OK) {
      record(h, Change{offset, std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(amount)), false});
    }
    return rc;
  }

  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    Handle& h = handle(f);
    if (h.path == nullptr) return h.real->pMethods->xTruncate(h.real, size);
    if (dead(h)) return SQLITE_OK;
    const int rc = h.real->pMethods->xTruncate(h.real, size);
    // For a truncation the offset field carries the new size and there are no bytes.
    if (rc == SQLITE_OK) record(h, Change{size, {}, true});
    return rc;
  }

  // The real flush comes first, and the picture changes only if it succeeded. The queued changes
  // are then replayed in the order they were made, since a later write may overlap an earlier one
  // or follow a truncation.
  static int sync(sqlite3_file* f, int flags) {
    Handle& h = handle(f);
    if (h.path == nullptr) return h.real->pMethods->xSync(h.real, flags);
    if (dead(h)) return SQLITE_OK;
    const int rc = h.real->pMethods->xSync(h.real, flags);
    if (rc != SQLITE_OK) return rc;
    PowerCutVfs& vfs = *h.owner;
    std::lock_guard lock(vfs.mutex_);
    const auto file = vfs.files_.find(*h.path);
    if (file != vfs.files_.end()) {
      for (const Change& change : file->second.since) apply(file->second.flushed, change);
      file->second.since.clear();
    }
    // Runs once per handle. It makes every tracked name in the directory durable, including that
    // of a new database next to this journal or WAL.
    if (h.folder_flush_due) {
      h.folder_flush_due = false;
      vfs.flush_folder(*h.path);
    }
    ++vfs.syncs_;
    return SQLITE_OK;
  }

  static int file_size(sqlite3_file* f, sqlite3_int64* size) {
    return handle(f).real->pMethods->xFileSize(handle(f).real, size);
  }
  static int lock(sqlite3_file* f, int level) { return handle(f).real->pMethods->xLock(handle(f).real, level); }
  static int unlock(sqlite3_file* f, int level) { return handle(f).real->pMethods->xUnlock(handle(f).real, level); }
  static int check_reserved_lock(sqlite3_file* f, int* out) {
    return handle(f).real->pMethods->xCheckReservedLock(handle(f).real, out);
  }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    // A hint to reserve room writes to the file behind our back; it is only a hint.
    if (op == SQLITE_FCNTL_SIZE_HINT) return SQLITE_OK;
    return handle(f).real->pMethods->xFileControl(handle(f).real, op, arg);
  }
  static int sector_size(sqlite3_file* f) { return handle(f).real->pMethods->xSectorSize(handle(f).real); }
  static int device_characteristics(sqlite3_file* f) {
    return handle(f).real->pMethods->xDeviceCharacteristics(handle(f).real) & ~UNSAFE_CAPABILITIES;
  }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return handle(f).real->pMethods->xShmMap(handle(f).real, region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return handle(f).real->pMethods->xShmLock(handle(f).real, offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { handle(f).real->pMethods->xShmBarrier(handle(f).real); }
  static int shm_unmap(sqlite3_file* f, int delete_flag) {
    return handle(f).real->pMethods->xShmUnmap(handle(f).real, delete_flag);
  }

  // Version 2: the shared-memory index, and no memory-mapped reads.
  static constexpr sqlite3_io_methods METHODS = {
      .iVersion = 2,
      .xClose = &close,
      .xRead = &read,
      .xWrite = &write,
      .xTruncate = &truncate,
      .xSync = &sync,
      .xFileSize = &file_size,
      .xLock = &lock,
      .xUnlock = &unlock,
      .xCheckReservedLock = &check_reserved_lock,
      .xFileControl = &file_control,
      .xSectorSize = &sector_size,
      .xDeviceCharacteristics = &device_characteristics,
      .xShmMap = &shm_map,
      .xShmLock = &shm_lock,
      .xShmBarrier = &shm_barrier,
      .xShmUnmap = &shm_unmap,
      .xFetch = nullptr,
      .xUnfetch = nullptr,
  };

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    PowerCutVfs& self = of(vfs);
    // SQLite hands over raw memory of szOsFile bytes, so the Handle is constructed in place and
    // starts with a null path.
    Handle& h = *new (f) Handle{};
    h.owner = &self;
    h.real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + handle_size());
    // Keeps only the bits that tell the file's type, dropping others such as SQLITE_OPEN_CREATE,
    // so that the type can be compared with ==.
    const int type = flags & 0x0FFF00;
    const bool kept = name != nullptr && (type == SQLITE_OPEN_MAIN_DB || type == SQLITE_OPEN_MAIN_JOURNAL ||
                                          type == SQLITE_OPEN_WAL || type == SQLITE_OPEN_SUPER_JOURNAL);
    int existed = 0;
    // Has to be asked before xOpen, which may create the file and make every file look as if it
    // had existed.
    if (kept) self.real_->xAccess(self.real_, name, SQLITE_ACCESS_EXISTS, &existed);
    const int rc = self.real_->xOpen(self.real_, name, h.real, flags, out_flags);
    if (rc != SQLITE_OK) {
      // Null methods tell SQLite not to call xClose on this file, which is why the handle is not
      // yet counted at this point.
      h.base.pMethods = nullptr;
      return rc;
    }
    h.base.pMethods = &METHODS;
    std::lock_guard lock(self.mutex_);
    ++self.open_handles_;
    h.era = self.era_;
    if (!kept) return SQLITE_OK;
    h.path = new std::string(name);
    // A main database is left out: flushing it does not make its own name durable. That waits for
    // a journal or WAL flush, or a synced delete, in the same directory.
    h.folder_flush_due = (flags & SQLITE_OPEN_CREATE) != 0 && type != SQLITE_OPEN_MAIN_DB;
    auto [file, made] = self.files_.try_emplace(*h.path);
    if (made && existed != 0) {
      // A file from before: the disk holds what it holds now.
      file->second.named = true;
      sqlite3_int64 size = 0;
      h.real->pMethods->xFileSize(h.real, &size);
      file->second.flushed.resize(static_cast<std::size_t>(size));
      if (size > 0) h.real->pMethods->xRead(h.real, file->second.flushed.data(), static_cast<int>(size), 0);
    } else if (!made && existed == 0 && !file->second.deleted) {
      // Gone behind SQLite's back (moved aside): a new file.
      file->second = DiskFile{};
    } else if (!made && file->second.deleted) {
      // Made again under a name whose deletion has not reached the disk.
      file->second.deleted = false;
      // The old flushed bytes stay until the next sync, and this truncation then clears them
      // first. With 4096 old bytes and a new write of 32 at offset 0, a cut before the sync brings
      // back the 4096, and one after it leaves 32.
      file->second.since.push_back(Change{0, {}, true});
    }
    return SQLITE_OK;
  }

  static int remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    PowerCutVfs& self = of(vfs);
    {
      std::lock_guard lock(self.mutex_);
      if (self.stopped_) return SQLITE_OK;
    }
    const int rc = self.real_->xDelete(self.real_, name, sync_dir);
    if (rc != SQLITE_OK) return rc;
    std::lock_guard lock(self.mutex_);
    const auto file = self.files_.find(name);
    if (file != self.files_.end()) {
      // The entry outlives the real file, so that restart() can write the flushed bytes back if
      // the deletion never became durable.
      file->second.deleted = true;
      file->second.since.clear();
    }
    // With a directory sync the deletion is final: flush_folder() erases the entry just marked.
    if (sync_dir != 0) self.flush_folder(name);
    return SQLITE_OK;
  }

  static int access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return of(vfs).real_->xAccess(of(vfs).real_, name, flags, out);
  }
  static int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return of(vfs).real_->xFullPathname(of(vfs).real_, name, size, out);
  }
  static void* dl_open(sqlite3_vfs* vfs, const char* name) { return of(vfs).real_->xDlOpen(of(vfs).real_, name); }
  static void dl_error(sqlite3_vfs* vfs, int size, char* out) { of(vfs).real_->xDlError(of(vfs).real_, size, out); }
  static void (*dl_sym(sqlite3_vfs* vfs, void* lib, const char* symbol))(void) {
    return of(vfs).real_->xDlSym(of(vfs).real_, lib, symbol);
  }
  static void dl_close(sqlite3_vfs* vfs, void* lib) { of(vfs).real_->xDlClose(of(vfs).real_, lib); }
  static int randomness(sqlite3_vfs* vfs, int size, char* out) {
    return of(vfs).real_->xRandomness(of(vfs).real_, size, out);
  }
  static int sleep(sqlite3_vfs* vfs, int microseconds) { return of(vfs).real_->xSleep(of(vfs).real_, microseconds); }
  static int current_time(sqlite3_vfs* vfs, double* out) { return of(vfs).real_->xCurrentTime(of(vfs).real_, out); }
  static int last_error(sqlite3_vfs* vfs, int size, char* out) {
    return of(vfs).real_->xGetLastError(of(vfs).real_, size, out);
  }
  static int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return of(vfs).real_->xCurrentTimeInt64(of(vfs).real_, out);
  }
};

PowerCutVfs::PowerCutVfs(std::string name) : name_(std::move(name)), real_(sqlite3_vfs_find(nullptr)) {
  if (real_ == nullptr || real_->iVersion < 2) throw std::runtime_error("no default SQLite VFS of version 2");
  vfs_.iVersion = 2;
  // SQLite allocates this many bytes per open file, enough for our Handle and the default VFS's
  // object behind it.
  vfs_.szOsFile = handle_size() + real_->szOsFile;
  vfs_.mxPathname = real_->mxPathname;
  // Points into name_, which therefore must not change or move while the VFS is registered.
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = &Io::open;
  vfs_.xDelete = &Io::remove;
  vfs_.xAccess = &Io::access;
  vfs_.xFullPathname = &Io::full_pathname;
  vfs_.xDlOpen = &Io::dl_open;
  vfs_.xDlError = &Io::dl_error;
  vfs_.xDlSym = &Io::dl_sym;
  vfs_.xDlClose = &Io::dl_close;
  vfs_.xRandomness = &Io::randomness;
  vfs_.xSleep = &Io::sleep;
  vfs_.xCurrentTime = &Io::current_time;
  vfs_.xGetLastError = &Io::last_error;
  vfs_.xCurrentTimeInt64 = &Io::current_time_int64;
  const int rc = sqlite3_vfs_register(&vfs_, 0);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot register the VFS " + name_ + ": " + sqlite3_errstr(rc));
}

// Connections opened through this VFS must be closed before this, as their handles point back to
// the object.
PowerCutVfs::~PowerCutVfs() { sqlite3_vfs_unregister(&vfs_); }

void PowerCutVfs::cut() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void PowerCutVfs::restart() {
  std::lock_guard lock(mutex_);
  // Checked before any file is touched, so a refused restart leaves both the files and the picture
  // as they were.
  if (open_handles_ != 0) throw std::logic_error("restart() while a file opened before the cut is still open");
  for (auto it = files_.begin(); it != files_.end();) {
    DiskFile& file = it->second;
    std::error_code ignored;
    // The name never reached the disk, so the file goes even if its bytes were flushed.
    if (!file.named) {
      std::filesystem::remove(it->first, ignored);
      it = files_.erase(it);
      continue;
    }
    // Also recreates a file whose deletion was not durable. A named file that was never flushed
    // comes back empty.
    std::ofstream out(it->first, std::ios::binary | std::ios::trunc);
    out.write(file.flushed.data(), static_cast<std::streamsize>(file.flushed.size()));
    if (!out.flush()) throw std::runtime_error("cannot put back " + it->first);
    file.deleted = false;
    file.since.clear();
    ++it;
  }
  // Reached only when every file is back; if one cannot be written, the exception leaves the
  // machine stopped.
  stopped_ = false;
  ++era_;
}

std::size_t PowerCutVfs::syncs() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

// Splits at the last separator of either kind: "a/b.db" gives "a", and a bare "b.db" gives an
// empty string.
std::string PowerCutVfs::folder_of(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The caller must already hold mutex_, which is not recursive. Directories are compared as text,
// so files in a subdirectory are not affected.
void PowerCutVfs::flush_folder(const std::string& path) {
  const std::string folder = folder_of(path);
  for (auto it = files_.begin(); it != files_.end();) {
    if (folder_of(it->first) != folder) {
      ++it;
    } else if (it->second.deleted) {
      it = files_.erase(it);
    } else {
      it->second.named = true;
      ++it;
    }
  }
}

void PowerCutVfs::apply(std::string& bytes, const Change& change) {
  const auto offset = static_cast<std::size_t>(change.offset);
  if (change.truncate) {
    bytes.resize(offset);
    return;
  }
  // A write past the end fills the gap with zero bytes: 4 bytes at offset 12 of a 10-byte file
  // grow it to 16, with bytes 10 and 11 zero.
  if (bytes.size() < offset + change.bytes.size()) bytes.resize(offset + change.bytes.size());
  bytes.replace(offset, change.bytes.size(), change.bytes);
}

}  // namespace mra::testing
