// SPDX-License-Identifier: Zlib
//
// A disk that remembers everything it was told: a FUSE file system serving
// one in-memory file, "disk", whose every write, zeroing and flush is kept in
// order in a log. A loop device on that file turns the block layer's cache
// flushes into fsyncs of it, so the log holds every write a file system sent
// to its device and every point at which it asked for them to be durable.
// The program driving the disk adds its own marks to the same log (a save
// began, a save returned), so that what reached the disk can be set against
// what had happened by then.
#ifndef QUELBO_LOGGING_DISK_H
#define QUELBO_LOGGING_DISK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse;

namespace power_cut {

struct Entry {
  enum Kind : std::uint8_t {
    WRITE,       // bytes written at offset
    ZERO,        // a range zeroed (punched or zero-filled)
    FLUSH,       // fsync of the disk file: everything before it is durable
    SAVE_START,  // the driver calls ZA(value, key number)
    SAVE_DONE,   // ... and it returned
    SYNCED,      // the driver's syncfs returned
  };
  explicit Entry(Kind k) : kind(k) {}
  Kind kind;
  int key = 0;
  std::int64_t value = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::shared_ptr<const std::string> data;  // WRITE only
};

class LoggingDisk {
 public:
  explicit LoggingDisk(std::uint64_t size);
  ~LoggingDisk();
  LoggingDisk(const LoggingDisk&) = delete;
  LoggingDisk& operator=(const LoggingDisk&) = delete;

  // Serves the disk under folder (as folder/disk) from a thread of its own.
  // false, with why, when it cannot.
  bool mount(const std::string& folder, std::string& why);
  // Ends the FUSE mount and its thread; waits at most timeout_ms for the
  // mount to be let go of (a loop device may still hold the file). A mount
  // still held then is detached lazily, and the session's end is not waited
  // for: the process's private mount namespace takes it down at exit.
  bool unmount(int timeout_ms, std::string& why);

  void mark(Entry::Kind kind, int key = 0, std::int64_t value = 0);
  // The log so far. Call once the disk is unmounted (or for counts).
  std::vector<Entry> log() const;
  std::uint64_t size() const { return size_; }

  // The file system's callbacks, called from the FUSE thread.
  int read(char* out, std::size_t size, std::uint64_t offset);
  int write(const char* in, std::size_t size, std::uint64_t offset);
  int zero(std::uint64_t offset, std::uint64_t length);
  int flush();

 private:
  std::uint64_t size_;
  char* image_;
  mutable std::mutex mutex_;
  std::vector<Entry> log_;
  std::string folder_;
  struct fuse* fuse_ = nullptr;
  std::thread thread_;
  bool mounted_ = false;
};

}  // namespace power_cut

#endif  // QUELBO_LOGGING_DISK_H
