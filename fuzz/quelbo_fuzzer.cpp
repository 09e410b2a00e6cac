// SPDX-License-Identifier: Zlib
//
// Fuzzes the load path with arbitrary value files, and both functions with
// arbitrary keys and values. The library's source is compiled in so that the
// sanitizers and the coverage see all of it.
//
// Input: first byte even: the rest is a value file, loaded and checked
// against a plain reading of the word scan. Odd: up to four key bytes, then
// the bytes of a double, saved and loaded.
#include "../src/Quelbo.cpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace {

// The word scan read the simple way: words as a stream extracts them, from
// at most the first LOAD_LIMIT bytes, as a load reads.
double reference_load(const std::string& content) {
  std::istringstream in(content.substr(0, static_cast<std::size_t>(LOAD_LIMIT)));
  std::string word, current;
  for (int words = 0; words < VALUE_WORD && in >> word; ++words) current = word;
  return N_I(O_CH(current));
}

void fresh_folder() {
  static const std::filesystem::path folder = [] {
    char tmpl[] = "/tmp/quelbo-fuzz-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    std::filesystem::current_path(made);
    return std::filesystem::path(made);
  }();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry);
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
    if (OD("012") != reference_load(content)) std::abort();
    return 0;
  }
  char key[5] = {};
  const std::size_t key_size = size < 4 ? size : 4;
  std::memcpy(key, bytes, key_size);
  double value = 0.0;
  if (size >= key_size + sizeof value) std::memcpy(&value, bytes + key_size, sizeof value);
  if (ZA(value, key) != 0.0) std::abort();
  const double loaded = OD(key);
  // Where the save made a plain file, it loads back as the truncated value.
  const std::string name = nazwa(key);
  std::error_code ec;
  if (is_plain_file_name(name.c_str()) && std::filesystem::is_regular_file(name.c_str(), ec) &&
      loaded != truncate_value(value))
    std::abort();
  return 0;
}
