// SPDX-License-Identifier: Zlib
//
// quelbo: the commands that change the folder (save, import, remove, tidy).
// Saves go through the loaded library and are then checked: the library
// itself never reports a failure.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "quelbo.h"

namespace quelbo {

namespace {

// What a person at a terminal needs to know of a save that a script does
// not: which bytes of a long key count, and what a fraction became.
void tell_at_a_terminal(const std::string& key, double value, const std::string& number) {
  if (!stderr_is_terminal()) return;
  if (key.size() > 3) {
    const std::string counted = escaped(key.substr(0, 3));
    note("only the first three bytes of '" + escaped(key) + "' count ('" + counted +
         "'): every key that starts with '" + counted + "' shares its file");
  }
  if (std::trunc(value) != value) note(number + " is stored as " + whole(value) + ", its whole part");
}

}  // namespace

int save_command(const Library& lib, const Call& call) {
  std::string why;
  const double value = *read_number(call.args[1], why);  // checked with the command line
  const std::string& key = call.args[0];
  const std::string name = key_file(key);
  tell_at_a_terminal(key, value, call.args[1]);
  bool unknown = false;
  std::string problem;
  {
    const HeldInterrupts held;  // a save cut off half-way would leave its temporary file
    problem = save_and_check(lib, key, value, name, saved_bytes(value), stamp_of(name), unknown);
  }
  if (!problem.empty())
    fail(1, "the value under '" + escaped(key) + (unknown ? "' may not have landed: " : "' did not land: ") + problem);
  return 0;
}

// ---- import --------------------------------------------------------------------------

namespace {

std::string import_text(const Call& call) {
  const std::size_t limit = 64u << 20;
  std::string text;
  if (call.args.empty() || call.args[0] == "-") {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0 && text.size() <= limit;) text.append(buf, n);
    if (std::ferror(stdin)) fail(1, std::string("cannot read standard input: ") + std::strerror(errno));
    if (text.size() > limit) fail(1, "standard input holds more than 64 MiB: no export is that large");
    return text;
  }
  std::error_code ec;
  const fs::path path = path_of(call.args[0]);
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status))
    fail(1, "cannot import " + call.named(call.args[0]) + ": " +
                (ec && ec != std::errc::no_such_file_or_directory ? ec.message() : "no such file"));
  if (!fs::is_regular_file(status)) fail(1, "cannot import " + call.named(call.args[0]) + ": not a regular file");
  std::FILE* f = std::fopen(text_of(path).c_str(), "rb");
#ifdef _WIN32
  if (!f) f = _wfopen(path.wstring().c_str(), L"rb");
#endif
  if (!f) fail(1, "cannot import " + call.named(call.args[0]) + ": " + std::strerror(errno));
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= limit;) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) fail(1, "cannot import " + call.named(call.args[0]) + ": cannot read it");
  if (text.size() > limit)
    fail(1, "cannot import " + call.named(call.args[0]) + ": more than 64 MiB, no export is that large");
  return text;
}

std::string lines_text(const std::vector<ImportLine>& lines, std::size_t count) {
  if (count == 1) return "line " + std::to_string(lines[0].line);
  return "lines " + std::to_string(lines[0].line) + "-" + std::to_string(lines[count - 1].line);
}

struct Planned {
  std::string name;
  std::string bytes;  // what the save writes
  SaveCheck::Kind kind;
  Previous previous;  // CHANGED: what to put back
  Stamp before;       // the name's stamp when checked: nothing there for NEW
};

// Puts back what the plan's first count lines saved, last first, each
// unless another program saved there since: "" when all were, else what was
// not. A further interrupt meanwhile is said to be ignored.
std::string put_back_saved(const std::vector<Planned>& plan, const std::vector<ImportLine>& lines, std::size_t count) {
  const HeldInterrupts putting_back(Interrupts::PUTTING_BACK);
  clear_progress();
  std::string failed;
  for (std::size_t j = count; j-- > 0;) {
    if (plan[j].kind != SaveCheck::UNCHANGED) {
      const std::string why = put_back(plan[j].name, plan[j].previous, plan[j].bytes);
      if (!why.empty())
        failed += "; line " + std::to_string(lines[j].line) + " (" + shown_name(name_path(plan[j].name)) +
                  ") not put back: " + why;
    }
  }
  interruption_handled();  // said to be ignored; the import ends as it was going to
  return failed;
}

// What was put back of count lines, for the message that ends an import.
std::string put_back_text(const std::vector<ImportLine>& lines, std::size_t count, const std::string& failed) {
  if (!failed.empty()) return failed;
  return (count == 0
              ? ""
              : "; " + lines_text(lines, count) + (count == 1 ? " put back as it was" : " put back as they were")) +
         ": nothing saved";
}

// An interrupt kept while the import ran: what the first count lines saved
// is put back, and the import ends with the interrupt's code.
void stop_if_interrupted(const std::vector<Planned>& plan, const std::vector<ImportLine>& lines, std::size_t count) {
  const int code = interruption();
  if (code == 0) return;
  const std::string what = "import interrupted by " + interruption_name();
  const std::string failed = put_back_saved(plan, lines, count);
  fail(code, what + put_back_text(lines, count, failed));
}

// What a dry run says of a name a line would change.
std::string was(const std::string& name) {
  Reading r;
  read_like_a_load(name, r);
  if (r.status != Read::OK) return "";
  return " (was " + whole(r.value) +
         (r.state == State::NOT_EXACT   ? ", not exact: " + how_it_differs(r)
          : r.state == State::NOT_VALUE ? ", not a value file"
                                        : "") +
         ")";
}

}  // namespace

// Every line is checked (form, key, number, what its name holds, whether
// the library would save over it) before the first save; a save that then
// fails at run time puts back what the earlier ones changed, unless another
// program has saved there since.
int import_command(const Library& lib, const Call& call) {
  const std::string text = import_text(call);
  if (working_folder_gone()) fail(1, "the working folder no longer exists");
  const std::vector<ImportLine> lines = parse_import(text);
  // From here an interrupt stops the import at its next step, which puts
  // back what it saved: all or nothing. Until here it simply ends it.
  const HeldInterrupts held;
  std::vector<Planned> plan;
  plan.reserve(lines.size());
  {
    Progress progress(lines.size() > 0 ? "checked" : nullptr, lines.size());
    std::unordered_map<std::string, int> line_of_name;
    line_of_name.reserve(lines.size());
    for (const ImportLine& l : lines) {
      stop_if_interrupted(plan, lines, 0);
      progress.step();
      const auto where = [&] { return "line " + std::to_string(l.line) + ": "; };  // for a failure alone
      const std::string name = store_name(l.key);
      if (is_refused(name)) fail(1, where() + refusal(l.key) + "; nothing saved");
      if (const auto other = line_of_name.find(name); other != line_of_name.end())
        fail(2, where() + "'" + escaped(l.key) + "' names the same file as line " + std::to_string(other->second) +
                    " (only a key's first three bytes count)");
      line_of_name[name] = l.line;
      bool absent = false;
      Planned p{taken_name(name, &absent), saved_bytes(l.value), SaveCheck::NEW, {}, {}};
      const SaveCheck c = check_save(p.name, p.bytes, absent);
      if (c.kind == SaveCheck::REFUSED)
        fail(1, where() + "the value under '" + escaped(l.key) + "' cannot land: " + c.why + "; nothing saved");
      if (c.kind == SaveCheck::NOT_REGULAR)
        fail(1, where() + shown_name(name_path(p.name)) + " is not a regular file; nothing saved");
      if (c.link)
        fail(1, where() + shown_name(name_path(p.name)) + " is a link, which import does not replace; nothing saved");
      p.kind = c.kind;
      if (c.kind == SaveCheck::CHANGED) {
        p.before = stamp_of(p.name);
        p.previous = remember(p.name);
      }
      plan.push_back(std::move(p));
    }
  }
  stop_if_interrupted(plan, lines, 0);
  if (call.has("--dry-run")) {
    std::size_t changing = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const bool same = plan[i].kind == SaveCheck::UNCHANGED;
      const std::string what = same                             ? "unchanged"
                               : plan[i].kind == SaveCheck::NEW ? "new"
                                                                : "changed" + was(plan[i].name);
      changing += !same;
      out(escaped(lines[i].key) + "\t" + whole(lines[i].value) + "\t" + what + "\n");
    }
    if (!flush_output().empty()) return 1;  // main says why
    note("dry run: " + std::to_string(changing) + " of " + std::to_string(plan.size()) +
         " values would change; nothing saved");
    return 0;
  }
  std::size_t made = 0, changed = 0;
  const bool new_file_suffices = new_file_shows_landing();
  {
    Progress progress(plan.size() > 0 ? "saved" : nullptr, plan.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      stop_if_interrupted(plan, lines, i);
      progress.step();
      const Planned& p = plan[i];
      if (p.kind == SaveCheck::UNCHANGED) continue;  // the library would write nothing
      bool unknown = false;
      const std::string problem =
          save_and_check(lib, lines[i].key, lines[i].value, p.name, p.bytes, p.before, unknown, new_file_suffices);
      if (problem.empty()) {
        ++(p.kind == SaveCheck::NEW ? made : changed);
        continue;
      }
      const std::string message = "line " + std::to_string(lines[i].line) + ": the value under '" +
                                  escaped(lines[i].key) + (unknown ? "' may not have landed: " : "' did not land: ") +
                                  problem;
      const std::size_t saved = i + (unknown ? 1 : 0);
      const std::string failed = put_back_saved(plan, lines, saved);
      fail(1, message + put_back_text(lines, i, failed));
    }
    // One that came during the last save undoes the whole import too.
    stop_if_interrupted(plan, lines, plan.size());
  }
  note("imported " + std::to_string(plan.size()) + " value" + (plan.size() == 1 ? "" : "s") + ": " +
       std::to_string(made) + " new, " + std::to_string(changed) + " changed, " +
       std::to_string(plan.size() - made - changed) + " unchanged");
  return 0;
}

// ---- remove, tidy ----------------------------------------------------------------------

// Removes only a value file: what a load reads under the key's name and
// what a save wrote, exactly or not.
int remove_command(const Library&, const Call& call) {
  const std::string& key = call.args[0];
  const std::string name = key_file(key);
  const fs::path path = name_path(name);
  const Stamp before = stamp_of(name);
  Reading r;
  read_like_a_load(name, r);
  if (r.status == Read::ABSENT) {
    if (call.has("-f")) return 0;
    fail(1, "nothing is saved under '" + escaped(key) + "' (-f takes that as done)");
  }
  if (r.status == Read::UNREADABLE)
    fail(1, "cannot read " + shown_name(path) + " to tell whether it is a value file: " + r.why + "; nothing removed");
  if (r.status != Read::OK) fail(1, shown_name(path) + " is not a value file (" + r.why + "); nothing removed");
  if (r.state == State::NOT_VALUE) fail(1, shown_name(path) + " is not a value file; nothing removed");
  if (stamp_of(name) != before) fail(1, shown_name(path) + " changed while it was read; nothing removed");
  std::string why;
  if (!remove_file(path, why)) fail(1, "cannot remove " + shown_name(path) + ": " + why);
  return 0;
}

// Leftovers of saves that were killed: over a minute old by the file
// system's clock, and held by no save (a save holds its temporary file
// until its rename, however long its flush takes). Also old value files a
// FUSE mount set aside (.fuse_hidden...) and kept after its client went:
// only value files, over a minute old.
int tidy_command(const Library&, const Call&) {
  int removed = 0, code = 0;
  Reading r;
  for (const Listed& listed : names_here()) {
    const fs::path& name = listed.name;
    const auto bytes = name_bytes(name);
    if (!bytes || what_is_at(*bytes) != AtName::REGULAR_FILE) continue;
    const bool hidden = is_hidden_leftover_name(*bytes);
    if (!hidden && !is_temporary_name(*bytes)) continue;
    if (hidden) {
      read_like_a_load(*bytes, r);
      if (r.status != Read::OK || r.state == State::NOT_VALUE) continue;  // not one of ours
    }
    if (!older_than_a_minute(name)) continue;
    if (temporary_in_use(name)) {
      note("left " + shown_name(name) + ": a save in progress holds it");
      continue;
    }
    std::string why;
    if (remove_file(name, why)) {
      out("removed " + shown_name(name) + "\n");
      ++removed;
    } else {
      note("cannot remove " + shown_name(name) + ": " + why);
      code = 1;
    }
  }
  out(std::to_string(removed) + " leftover temporary file" + (removed == 1 ? "" : "s") + " removed\n");
  return code;
}

}  // namespace quelbo
