// SPDX-License-Identifier: Zlib
#define FUSE_USE_VERSION 35
#include "logging_disk.h"

#include <fuse.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace power_cut {
namespace {

// The only file the file system serves. `DISK_PATH + 1` drops the leading slash to give its
// directory entry name.
constexpr const char* DISK_PATH = "/disk";

// `mount` passes this object to `fuse_new` as private data, so every callback reaches the same
// `LoggingDisk` through the request's context.
LoggingDisk& self() { return *static_cast<LoggingDisk*>(fuse_get_context()->private_data); }

void* on_init(fuse_conn_info* conn, fuse_config* cfg) {
  // Every write reaches the log when the kernel sends it, never held back in
  // a page cache of FUSE's own.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  cfg->direct_io = 0;
  // The value returned here becomes the context's private data for later callbacks, so it must
  // stay this object.
  return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, DISK_PATH) != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(self().size());
  // `st_blocks` counts 512-byte units: a 64 MiB disk reports 131072 blocks, whether or not its
  // pages were ever written.
  st->st_blocks = st->st_size / 512;
  return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  // The root lists itself, its parent and the one file in a single call. The offset is ignored,
  // and `fill` is given offset 0 each time.
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, DISK_PATH + 1, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int on_open(const char* path, fuse_file_info*) { return std::strcmp(path, DISK_PATH) == 0 ? 0 : -ENOENT; }

int on_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info*) {
  // Returns the number of bytes copied, or 0 at or past the end.
  return self().read(buf, size, static_cast<std::uint64_t>(offset));
}

int on_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info*) {
  return self().write(buf, size, static_cast<std::uint64_t>(offset));
}

int on_fsync(const char*, int, fuse_file_info*) { return self().flush(); }

// Discard and write-zeroes from the loop device, and mkfs's own discards.
int on_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info*) {
  // Checked before the casts below, which would turn a negative value into a huge unsigned one.
  if (offset < 0 || length < 0) return -EINVAL;
  const int zeroing = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;
  // Any mode bit other than punch-hole, zero-range or keep-size is refused.
  if ((mode & ~(zeroing | FALLOC_FL_KEEP_SIZE)) != 0) return -EOPNOTSUPP;
  // A plain preallocation changes nothing, so it is neither applied nor logged.
  if ((mode & zeroing) == 0) return 0;  // the whole disk is always there
  return self().zero(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length));
}

// The disk has one size; a tool that sets that size again is answered.
int on_truncate(const char*, off_t size, fuse_file_info*) {
  // A negative size casts to a huge value and never matches, so it too gets `-EPERM`.
  return static_cast<std::uint64_t>(size) == self().size() ? 0 : -EPERM;
}

int on_flush(const char*, fuse_file_info*) { return 0; }

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.readdir = on_readdir;
  ops.open = on_open;
  ops.read = on_read;
  ops.write = on_write;
  ops.fsync = on_fsync;
  ops.fallocate = on_fallocate;
  ops.truncate = on_truncate;
  ops.flush = on_flush;
  return ops;
}

}  // namespace

LoggingDisk::LoggingDisk(std::uint64_t size) : size_(size) {
  // Anonymous memory: pages never written cost nothing and read as zeros.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // A failed mapping leaves `image_` null, and `mount` then refuses to serve the disk.
  image_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

LoggingDisk::~LoggingDisk() {
  std::string ignored;
  // `mounted_` is true only from a successful `mount` to the first `unmount` call.
  if (mounted_) unmount(5000, ignored);
  // A session that could not be ended still uses the image: leave both.
  if (thread_.joinable()) return;
  if (fuse_) fuse_destroy(fuse_);
  if (image_) ::munmap(image_, size_);
}

bool LoggingDisk::mount(const std::string& folder, std::string& why) {
  if (!image_) {
    why = "no memory for the disk image";
    return false;
  }
  const fuse_operations ops = operations();
  char name[] = "quelbo-power-cut";
  char* argv[] = {name, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  // `this` becomes the private data that `self()` and `on_init` read back.
  fuse_ = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (!fuse_) {
    why = "fuse_new failed";
    return false;
  }
  if (fuse_mount(fuse_, folder.c_str()) != 0) {
    why = "cannot mount a FUSE file system at " + folder;
    // `fuse_` is reset to null so the destructor does not destroy it again.
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return false;
  }
  folder_ = folder;
  mounted_ = true;
  // One thread: requests are logged in the order the kernel sent them.
  thread_ = std::thread([f = fuse_] { fuse_loop(f); });
  return true;
}

bool LoggingDisk::unmount(int timeout_ms, std::string& why) {
  if (!mounted_) return true;
  // Cleared before trying, so a later call, including the destructor's, returns at once.
  mounted_ = false;
  // A loop device lets go of the disk file a moment after its last user
  // closes it: until then the unmount is refused as busy.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool unmounted = false;
  for (;;) {
    if (::umount2(folder_.c_str(), 0) == 0) {
      unmounted = true;
      break;
    }
    // Only `EBUSY` is retried, every 20 ms: a 5000 ms time-out allows about 250 attempts.
    if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!unmounted) {
    // `errno` here is the one left by the last `umount2`.
    why = "the FUSE disk at " + folder_ + " stayed busy: " + std::strerror(errno);
    (void)::umount2(folder_.c_str(), MNT_DETACH);
    thread_.detach();
    return false;
  }
  // Waits for `fuse_loop` to return before the session is torn down.
  thread_.join();
  fuse_unmount(fuse_);
  return true;
}

void LoggingDisk::mark(Entry::Kind kind, int key, std::int64_t value) {
  // The driver's marks and the FUSE thread's entries go through the same mutex, so the log holds
  // them in the order each took the lock.
  Entry e(kind);
  e.key = key;
  e.value = value;
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(std::move(e));
}

std::vector<Entry> LoggingDisk::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy taken under the lock. Copying an entry copies its `shared_ptr`, so written bytes are
  // shared, not duplicated.
  return log_;
}

int LoggingDisk::read(char* out, std::size_t size, std::uint64_t offset) {
  if (offset >= size_) return 0;
  // For example, 8192 bytes asked for at `size_` − 4096 yields 4096.
  if (size > size_ - offset) size = static_cast<std::size_t>(size_ - offset);
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(out, image_ + offset, size);
  return static_cast<int>(size);
}

int LoggingDisk::write(const char* in, std::size_t size, std::uint64_t offset) {
  // Two comparisons, so that `offset + size` is never computed and cannot overflow. A write that
  // does not fit is refused whole and left out of the log.
  if (offset > size_ || size > size_ - offset) return -ENOSPC;
  Entry e(Entry::WRITE);
  e.offset = offset;
  e.length = size;
  // The bytes are copied before taking the lock, since the kernel's buffer is not kept after the
  // call returns.
  e.data = std::make_shared<const std::string>(in, size);
  std::lock_guard<std::mutex> lock(mutex_);
  // The image change and its log entry happen under one lock, so the log's order is the order of
  // the image's changes.
  std::memcpy(image_ + offset, in, size);
  log_.push_back(std::move(e));
  return static_cast<int>(size);
}

int LoggingDisk::zero(std::uint64_t offset, std::uint64_t length) {
  // A range starting past the end succeeds without a log entry; others are clipped like reads.
  if (offset >= size_) return 0;
  if (length > size_ - offset) length = size_ - offset;
  Entry e(Entry::ZERO);
  e.offset = offset;
  e.length = length;
  std::lock_guard<std::mutex> lock(mutex_);
  std::memset(image_ + offset, 0, length);
  log_.push_back(std::move(e));
  return 0;
}

int LoggingDisk::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only an entry is added: the image lives in memory, so there is nothing to write back.
  log_.emplace_back(Entry::FLUSH);
  return 0;
}

}  // namespace power_cut
