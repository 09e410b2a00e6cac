// SPDX-License-Identifier: Zlib
//
// A key whose terminating zero is the last readable byte before a page that
// may not be read (POSIX): reading one byte past the key faults, with or
// without sanitizers.
#ifndef QUELBO_GUARD_PAGE_H
#define QUELBO_GUARD_PAGE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace quelbo_cases {

class KeyBeforeGuardPage {
 public:
  explicit KeyBeforeGuardPage(const std::string& key) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    if (key.size() + 1 > page_) throw std::length_error("key longer than a page");
    void* pages = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::runtime_error("mmap failed");
    pages_ = static_cast<char*>(pages);
    if (mprotect(pages_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    key_ = pages_ + page_ - (key.size() + 1);
    std::memcpy(key_, key.c_str(), key.size() + 1);
  }
  ~KeyBeforeGuardPage() { munmap(pages_, 2 * page_); }
  KeyBeforeGuardPage(const KeyBeforeGuardPage&) = delete;
  KeyBeforeGuardPage& operator=(const KeyBeforeGuardPage&) = delete;
  const char* get() const { return key_; }

 private:
  std::size_t page_;
  char* pages_ = nullptr;
  char* key_ = nullptr;
};

}  // namespace quelbo_cases

#endif  // QUELBO_GUARD_PAGE_H
