// SPDX-License-Identifier: Zlib
//
// Fuzzes the load path with arbitrary value files, and both operations with
// arbitrary keys and values. The library's internals are compiled in so that
// the sanitizers and the coverage see all of them; they leave out ZA and OD,
// which add only the null key and the catch around save and load (the shared
// cases hold every library to those).
//
// Input: first byte even: the rest is a value file, loaded and checked
// against a plain reading of the word scan. Odd: up to four key bytes, then
// the bytes of a double, saved and loaded.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "Quelbo_internal.h"

using namespace quelbo::internal;

namespace {

// The word scan read the simple way: words as a stream extracts them, from
// at most the first LOAD_LIMIT bytes, as a load reads.
double reference_load(const std::string& content) {
  std::istringstream in(content.substr(0, static_cast<std::size_t>(LOAD_LIMIT)));
  std::string word, current;
  for (int words = 0; words < VALUE_WORD && in >> word; ++words) current = word;
  O_CH(current.data(), current.size());
  DecimalScan scan;
  return N_I(scan, current.data(), current.size());
}

// A folder of the fuzzer's own under the system's temporary folder, made
// current at the first input, emptied before each, and removed at exit.
class Scratch {
 public:
  Scratch() {
    const std::string pattern = (std::filesystem::temp_directory_path() / "quelbo-fuzz-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) std::abort();
    path_ = name.data();
    std::filesystem::current_path(path_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::current_path(path_.parent_path(), ec);
    std::filesystem::remove_all(path_, ec);
  }
  void empty() const {
    for (const auto& entry : std::filesystem::directory_iterator(path_)) std::filesystem::remove_all(entry);
  }

 private:
  std::filesystem::path path_;
};

void fresh_folder() {
  static const Scratch scratch;
  scratch.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fresh_folder();
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  --size;
  if ((data[0] & 1) == 0) {
    const std::string content(bytes, size);
    if (std::FILE* f = std::fopen("pqr", "wb")) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    if (load("012") != reference_load(content)) std::abort();
    return 0;
  }
  char key[5] = {};
  const std::size_t key_size = size < 4 ? size : 4;
  std::memcpy(key, bytes, key_size);
  double value = 0.0;
  if (size >= key_size + sizeof value) std::memcpy(&value, bytes + key_size, sizeof value);
  save(value, key);
  const double loaded = load(key);
  // Where the save made a plain file, it loads back as the truncated value.
  StoreName name;
  nazwa(key, name);
  std::error_code ec;
  if (is_plain_file_name(name) && std::filesystem::is_regular_file(name, ec) && loaded != truncate_value(value))
    std::abort();
  return 0;
}
