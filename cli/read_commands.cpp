// SPDX-License-Identifier: Zlib
//
// quelbo: the commands that only read (load, where, show, list, export).
// They write nothing, flush nothing and need no writable folder: each file
// is read once, by a load's own rules, and judged from those same bytes.
#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "quelbo.h"

namespace quelbo {

namespace {

// A value as a load of its key meets it.
struct Entry {
  std::string key;  // bytes
  fs::path file;    // the name in this folder
  double value = 0;
  State state = State::NONE;
  std::string how;       // NOT_EXACT, NOT_VALUE: how it differs from a save
  bool carried = false;  // a name from another system that a load here does not read
};

Entry entry_from(const std::string& key, const fs::path& file, const Reading& r) {
  Entry e{key, file, r.value, r.state, "", false};
  if (r.state == State::NOT_EXACT) e.how = how_it_differs(r);
  return e;
}

struct Folder {
  std::vector<Entry> entries;  // by name; NOT_VALUE only where a load gives a number other than 0
  std::vector<fs::path> temporary;
  std::vector<std::string> unreadable;  // messages
};

// Every name in the folder that some key's load reads, read once each, in
// the order the file system lists them (the cheapest to walk); the entries
// then in the names' order.
Folder read_folder(const char* progress_word) {
  Folder folder;
  const std::vector<Listed> names = names_here();
  std::vector<std::size_t> entry_name, unreadable_name;  // the index in names of each
  folder.entries.reserve(names.size());
  Progress progress(progress_word, names.size());
  Reading r;
  for (std::size_t index = 0; index < names.size(); ++index) {
    const fs::path& name = names[index].name;
    progress.step();
    const auto bytes = name_bytes(name);
    if (!bytes) continue;
    if (is_temporary_name(*bytes) || is_hidden_leftover_name(*bytes)) {
      if (what_is_at(*bytes) == AtName::REGULAR_FILE) folder.temporary.push_back(name);
      continue;
    }
    const auto key = key_of(*bytes);
    const auto carried_bytes = carried_name_bytes(name);
    const auto carried_key = carried_bytes ? key_of(*carried_bytes) : std::nullopt;
    if (!key && !carried_key) continue;
    read_like_a_load(*bytes, r, names[index].regular ? Named::LISTED_FILE : Named::STORE_NAME);
    if (r.status == Read::UNREADABLE) {
      folder.unreadable.push_back("cannot read " + shown_name(name) + " (key '" + escaped(key ? *key : *carried_key) +
                                  "'): " + r.why);
      unreadable_name.push_back(index);
      continue;
    }
    if (r.status != Read::OK) continue;
    // A file no save wrote is a host's only where a load gives a number.
    const bool a_value = r.state != State::NOT_VALUE || r.value != 0;
    if (key && a_value) {
      folder.entries.push_back(entry_from(*key, name, r));
      entry_name.push_back(index);
    }
    if (!carried_key || r.state == State::NOT_VALUE) continue;
    // A name as Windows writes it: the key's own file where a load here
    // reads it (a file system that takes only UTF-8 names), else another's.
    const std::string own_name = store_name(*carried_key);
    const auto own_file = file_a_load_reads(own_name);
    Entry e = entry_from(*carried_key, name, r);
    if (!own_file || !(*own_file == file_a_load_reads(*bytes))) {
      e.carried = true;
      e.how = "a Windows file name: a load here reads " + shown_name(name_path(own_name)) +
              (e.how.empty() ? "" : "; " + e.how);
      if (e.state == State::EXACT) e.state = State::NOT_EXACT;
    }
    folder.entries.push_back(e);
    entry_name.push_back(index);
  }
  // By name (indices are sorted: moving entries costs more than comparing
  // names), a name's own key before its carried one; each moved into place
  // once, along the permutation's cycles, with no second copy of them all.
  const auto by_name = [&](const std::vector<std::size_t>& name_of, auto& items) {
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return names[name_of[a]].name.native() < names[name_of[b]].name.native();
    });
    for (std::size_t start = 0; start < order.size(); ++start) {
      if (order[start] == start) continue;
      auto held = std::move(items[start]);
      std::size_t at = start;
      for (; order[at] != start; at = std::exchange(order[at], at)) items[at] = std::move(items[order[at]]);
      items[at] = std::move(held);
      order[at] = at;
    }
  };
  by_name(entry_name, folder.entries);
  by_name(unreadable_name, folder.unreadable);
  std::sort(folder.temporary.begin(), folder.temporary.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return folder;
}

// The one JSON form of an entry, for list, export and load: key and value,
// then what the caller asks for.
enum JsonFields { KEY_AND_VALUE = 0, FILE_AND_STATE = 1 };

std::string json_entry(const Entry& e, int fields) {
  std::string text = "{\"key\": " + json_string(escaped(e.key));
  if (fields & FILE_AND_STATE) text += ", \"file\": " + json_string(shown_name(e.file));
  text += ", \"value\": " + whole(e.value);
  if (fields & FILE_AND_STATE) {
    if (e.state == State::NONE) text += ", \"saved\": false";
    if (e.state == State::NOT_EXACT) text += ", \"exact\": false, \"differs\": " + json_string(e.how);
    if (e.state == State::NOT_VALUE) text += ", \"value_file\": false";
  }
  return text + "}";
}

std::string json_entries(const std::vector<Entry>& entries, int fields) {
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? ",\n  " : "\n  ") + json_entry(entries[i], fields);
  return text + (entries.empty() ? "]" : "\n]");
}

// The mark list puts after a value that is not exactly a save's.
std::string mark(const Entry& e) {
  if (e.state == State::NOT_EXACT) return " (not exact: " + e.how + ")";
  if (e.state == State::NOT_VALUE) return " (not a value file)";
  return "";
}

// Unreadable files: reported, and a failure unless the user skips them.
int report_unreadable(const Folder& folder, bool skip) {
  for (const std::string& message : folder.unreadable) note(message + (skip ? "; skipped" : ""));
  if (folder.unreadable.empty() || skip) return 0;
  note(std::to_string(folder.unreadable.size()) + " file" + (folder.unreadable.size() > 1 ? "s" : "") +
       " could not be read (--skip-unreadable leaves them out and exits 0)");
  return 1;
}

}  // namespace

int load_command(const Library& lib, const Call& call) {
  const std::string& key = call.args[0];
  const std::string name = key_file(key);
  if (!call.has("--strict") && !call.has("--json")) {
    out(whole(lib.load(key.c_str())) + "\n");
    return 0;
  }
  Reading r;
  read_like_a_load(name, r);
  if (r.status == Read::UNREADABLE) fail(1, "cannot read " + shown_name(name_path(name)) + ": " + r.why);
  const Entry e = entry_from(key, name_path(name), r);
  if (call.has("--strict") && e.state == State::NONE) fail(1, "nothing is saved under '" + escaped(key) + "'");
  if (call.has("--strict") && e.state == State::NOT_VALUE)
    fail(1,
         shown_name(e.file) + " is not a value file (a load of '" + escaped(key) + "' gives " + whole(e.value) + ")");
  out(call.has("--json") ? json_entry(e, FILE_AND_STATE) + "\n" : whole(e.value) + "\n");
  return 0;
}

// Where the folder folds case, keys whose names differ only in case share
// the file: said on stderr, so that the name alone stays on stdout.
int where_command(const Library&, const Call& call) {
  const fs::path name = name_path(key_file(call.args[0]));
  out((call.has("--raw") ? raw_name(name) : shown_name(name)) + "\n");
  if (folder_folds_case()) {
    std::string others;
    for (const std::string& key : keys_folded_with(store_name(call.args[0])))
      others += (others.empty() ? "'" : ", '") + escaped(key) + "'";
    if (!others.empty()) note("this folder's file system folds case: the keys " + others + " share this file");
  }
  return 0;
}

// FILE is read as a load reads a value file in FILE's own folder.
int show_command(const Library&, const Call& call) {
  const std::string& file = call.args[0];
  Reading r;
  read_like_a_load(text_of(path_of(file)), r, Named::ANY_PATH);
  if (r.status != Read::OK) fail(1, "cannot show " + call.named(file) + ": " + r.why);
  out(whole(r.value) + "\n" + escaped(file) + ": ");
  if (r.state == State::EXACT)
    out("exactly what a save of " + whole(r.value) + " writes\n");
  else
    out("not what a save of " + whole(r.value) + " writes: " + how_it_differs(r) + "\n");
  return 0;
}

int list_command(const Library&, const Call& call) {
  const Folder folder = read_folder(nullptr);
  if (call.has("--json")) {
    std::string temporary;
    for (std::size_t i = 0; i < folder.temporary.size(); ++i)
      temporary += (i ? ", " : "") + json_string(shown_name(folder.temporary[i]));
    out("{\"values\": " + json_entries(folder.entries, FILE_AND_STATE) + ", \"temporary\": [" + temporary + "]}\n");
  } else {
    // Two columns of at least 16 characters, a space after each.
    const auto columns = [](const std::string& first, const std::string& second) {
      std::string line = first;
      line.resize(std::max<std::size_t>(line.size(), 16), ' ');
      line += ' ';
      line += second;
      line.resize(std::max<std::size_t>(line.size(), 17 + 16), ' ');
      return line + ' ';
    };
    out(columns("KEY", "FILE") + "VALUE\n");
    for (const Entry& e : folder.entries)
      out(columns(escaped(e.key), shown_name(e.file)) + whole(e.value) + mark(e) + "\n");
    for (const fs::path& t : folder.temporary)
      out(columns("(temporary)", shown_name(t)) +
          (is_hidden_leftover_name(text_of(t)) ? "set aside by a network mount"
                                               : "left by a save that did not finish") +
          "\n");
  }
  return report_unreadable(folder, call.has("--skip-unreadable"));
}

// Carries every value a load here reads: exact files, files with other
// bytes between or after a save's words, and files that are no value file
// but load a number other than 0. Left out, with a note: a name as Windows
// writes it where the key has a file of its own here (a load reads that).
int export_command(const Library&, const Call& call) {
  const Folder folder = read_folder("read for export");
  // Keys with a Windows file name that also have a file of their own here
  // (a load here reads that one): found among the few Windows names alone.
  std::set<std::string> carried, own_name;
  for (const Entry& e : folder.entries)
    if (e.carried) carried.insert(e.key);
  if (!carried.empty())
    for (const Entry& e : folder.entries)
      if (!e.carried && carried.count(e.key)) own_name.insert(e.key);
  const bool json = call.has("--json");
  std::size_t exported = 0, not_exact = 0, not_value = 0;
  out(json ? "[" : "");
  for (const Entry& e : folder.entries) {
    if (e.carried && own_name.count(e.key)) {
      note("left out " + shown_name(e.file) + ": a Windows file name, and '" + escaped(e.key) +
           "' has a file of its own here");
      continue;
    }
    if (e.state == State::NOT_VALUE)
      note(shown_name(e.file) + " is not a value file: exported what a load of '" + escaped(e.key) + "' gives, " +
           whole(e.value));
    out(json ? (exported ? ",\n  " : "\n  ") + json_entry(e, KEY_AND_VALUE)
             : escaped(e.key) + "\t" + whole(e.value) + "\n");
    ++exported;
    not_exact += e.state == State::NOT_EXACT;
    not_value += e.state == State::NOT_VALUE;
  }
  if (json) out(exported ? "\n]\n" : "]\n");
  const int code = report_unreadable(folder, call.has("--skip-unreadable"));
  if (!flush_output().empty()) return 1;  // main says why; no count for an export that is not whole
  std::string from;
  if (not_exact) from += std::to_string(not_exact) + " from a file that is not exactly a save's";
  if (not_value)
    from += (from.empty() ? "" : ", ") + std::to_string(not_value) + " from a file that is not a value file";
  note("exported " + std::to_string(exported) + " value" + (exported == 1 ? "" : "s") +
       (from.empty() ? "" : " (" + from + ")"));
  return code;
}

}  // namespace quelbo
