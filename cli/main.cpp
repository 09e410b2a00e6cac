// SPDX-License-Identifier: Zlib
//
// quelbo: a command-line host for the Quelbo library, to see, back up and
// move a folder's values. The command table, which also makes --help
// (cli/quelbo.1 is checked against it), the command line, and main. The map
// of the tool's files is in quelbo.h.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quelbo.h"

namespace quelbo {

[[noreturn]] void fail(int code, const std::string& message) { throw Failure{code, message}; }

namespace {

// The width of the progress line now on stderr, 0 for none.
std::size_t progress_width = 0;

// The first error of a write to stdout, kept where it happens: a text larger
// than the stream's buffer is written at once, and only that write's errno
// says why it failed (a later flush finds nothing to write).
int output_error = 0;

}  // namespace

void clear_progress() {
  if (progress_width == 0) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(progress_width), "");
  std::fflush(stderr);
  progress_width = 0;
}

void note(const std::string& message) {
  clear_progress();
  std::fprintf(stderr, "quelbo: %s\n", message.c_str());
}

void out(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && output_error == 0)
    output_error = errno ? errno : EIO;
}

std::string flush_output() {
  errno = 0;
  if (std::fflush(stdout) != 0 && output_error == 0) output_error = errno ? errno : EIO;
  if (std::ferror(stdout) && output_error == 0) output_error = EIO;
  return output_error ? std::strerror(output_error) : "";
}

namespace {

std::string finish_output() {
  std::string why = flush_output();
  errno = 0;
  if (std::fclose(stdout) != 0 && why.empty()) why = std::strerror(errno ? errno : EIO);
  return why;
}

}  // namespace

Progress::Progress(const char* doing, std::size_t total)
    : doing_(doing), total_(total), start_(now_ms()), terminal_(doing != nullptr && stderr_is_terminal()) {}

// The clock is asked once every 256 steps: a step may be a file of 72 bytes.
void Progress::step() {
  ++done_;
  if (!terminal_ || (done_ & 255) != 0) return;
  if (!shown_ && now_ms() - start_ < 1000) return;
  shown_ = true;
  const int width = std::fprintf(stderr, "\rquelbo: %s %zu of %zu", doing_, done_, total_);
  std::fflush(stderr);
  progress_width = std::max(progress_width, static_cast<std::size_t>(std::max(width - 1, 0)));
}

// A finished progress line is wiped, not left: what follows (a message, the
// summary) is then the last line on the terminal.
Progress::~Progress() { clear_progress(); }

std::string Call::named(const std::string& file) const {
  if (dir.empty() || !path_of(file).is_relative()) return escaped(file);
  return escaped(text_of(path_of(dir) / path_of(file)));
}

namespace {

// Checks that need no library, made with the command line.
void check_save_arguments(const Args& args) {
  std::string why;
  if (!read_number(args[1], why)) fail(2, why);
}

struct Option {
  const char* name;
  const char* help;
};

struct Command {
  const char* name;
  std::vector<Option> options;
  const char* operands;
  std::size_t min_args, max_args;
  void (*check)(const Args&);
  int (*run)(const Library&, const Call&);
  const char* help;
};

const Option SKIP_UNREADABLE = {"--skip-unreadable", "leave out files that cannot be read; exit 0"};

const Command COMMANDS[] = {
    {"save",
     {},
     "KEY NUMBER",
     2,
     2,
     check_save_arguments,
     save_command,
     "save NUMBER under KEY; check the file holds what a save writes"},
    {"load",
     {{"--strict", "exit 1 when KEY has no value file"},
      {"--json", "print key, file, value and the file's state as JSON"}},
     "KEY",
     1,
     1,
     nullptr,
     load_command,
     "print the integer saved under KEY (0 when there is none)"},
    {"where",
     {{"--raw", "print the name's bytes as they stand, for a shell"}},
     "KEY",
     1,
     1,
     nullptr,
     where_command,
     "print the name of KEY's file, as the file system holds it"},
    {"show", {}, "FILE", 1, 1, nullptr, show_command, "print what a load reads from FILE; compare FILE with a save"},
    {"list",
     {{"--json", "print it as JSON, for scripts"}, SKIP_UNREADABLE},
     "",
     0,
     0,
     nullptr,
     list_command,
     "list every value file and leftover temporary file here"},
    {"remove",
     {{"-f", "exit 0 when KEY has no file"}},
     "KEY",
     1,
     1,
     nullptr,
     remove_command,
     "remove KEY's value file, and never any other file"},
    {"export",
     {{"--json", "print a JSON array of {\"key\", \"value\"} instead"}, SKIP_UNREADABLE},
     "",
     0,
     0,
     nullptr,
     export_command,
     "print every value here: KEY<TAB>VALUE lines, bytes as \\xNN"},
    {"import",
     {{"--dry-run", "check every line, print what would change, save nothing"}},
     "[FILE|-]",
     0,
     1,
     nullptr,
     import_command,
     "save every line of FILE (- or none: stdin); all or nothing"},
    {"tidy", {}, "", 0, 0, nullptr, tidy_command, "remove temporary files of killed saves, over a minute old"},
};

// A help line: the head, then its text from column 39 (two spaces at least).
std::string help_line(const std::string& indent, const std::string& head, const std::string& text) {
  std::string line = indent + head;
  line.resize(std::max<std::size_t>(line.size() + 2, 39), ' ');
  return line + text + "\n";
}

std::string usage() {
  std::string text =
      "usage: quelbo [--library PATH] [--dir DIR] [--] COMMAND [COMMAND OPTIONS] [--] [ARGUMENTS]\n"
      "\n"
      "commands:\n";
  for (const Command& c : COMMANDS) {
    std::string head = c.name;
    for (const Option& o : c.options) head += std::string(" [") + o.name + "]";
    if (*c.operands) head += std::string(" ") + c.operands;
    text += help_line("  ", head, c.help);
    for (const Option& o : c.options) text += help_line("      ", o.name, o.help);
  }
  text += "\noptions (before the command):\n";
  text += help_line("  ", "--library PATH", "load this library instead of the one beside quelbo");
  text += help_line("  ", "--dir DIR", "work in DIR, as if started there (FILE arguments too)");
  text += help_line("  ", "--", "end the options");
  text += help_line("  ", "--help", "show this help");
  text += help_line("  ", "--version", "show the version and the library loaded");
  text += "\nexit codes:\n";
  text += help_line("  ", "0", "done");
  text += help_line("  ", "1", "a failure at run time, said on stderr");
  text += help_line("  ", "2", "a wrong command line or import file; nothing changed");
  text += help_line("  ", "130, 143, 129", "import interrupted by SIGINT, SIGTERM, SIGHUP; nothing saved");
  text +=
      "\n"
      "A command's own options come right after it; \"--\" ends them, so a KEY may start with \"-\".\n"
      "save, show and tidy take no options: their arguments are taken as they stand.\n"
      "NUMBER is read as a host passes it (1234.7, -5, 1e3) and must lie within -2147483648..2147483647.\n"
      "KEY's bytes are taken as they stand; messages show bytes beyond printable ASCII as \\xNN.\n"
      "Keys of ASCII letters, digits, '_' and '-' always work; only a key's first three bytes count.\n";
  return text;
}

// The command's own options, right after it, then its arguments. "--" ends
// the options, unless the command would then lack an argument: then it is
// the argument itself (save -- 5 saves 5 under "--").
std::optional<Call> read_call(const Command& command, const Args& words) {
  Call call;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      if (words.size() - i - 1 >= command.min_args) ++i;
      break;
    }
    if (command.options.empty() || word.size() < 2 || word[0] != '-') break;
    if (word == "-h" || word == "--help") return std::nullopt;
    const auto known =
        std::find_if(command.options.begin(), command.options.end(), [&](const Option& o) { return word == o.name; });
    if (known == command.options.end())
      fail(2, std::string(command.name) + ": unknown option '" + escaped(word) +
                  "' (see --help; a KEY that starts with '-' goes after '--')");
    call.options.insert(word);
  }
  call.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  if (call.args.size() < command.min_args)
    fail(2, std::string(command.name) + ": missing argument " + command.operands + " (see --help)");
  if (call.args.size() > command.max_args) fail(2, std::string(command.name) + ": too many arguments (see --help)");
  if (command.check) command.check(call.args);
  return call;
}

int run(const std::vector<std::string>& argv) {
  std::optional<fs::path> library_path;
  std::optional<std::string> folder;
  bool help = false, version = false;
  std::size_t i = 1;
  // Options come before the command; the first word that is not one, or
  // "--", ends them.
  for (; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--library" || arg == "--dir") {
      if (i + 1 == argv.size()) fail(2, arg + " needs a value");
      if (arg == "--library")
        library_path = path_of(argv[++i]);
      else
        folder = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      fail(2, "unknown option " + escaped(arg) + " (see --help)");
    } else {
      break;
    }
  }
  if (help) {
    out(usage());
    return 0;
  }
  if (version) {
    out(std::string("quelbo ") + QUELBO_VERSION + "\n");
    out("library: " + escaped(load_library(library_path ? *library_path : default_library()).file) + "\n");
    return 0;
  }
  if (i == argv.size()) fail(2, "no command given (see --help)");
  const std::string& name = argv[i];
  const Command* command = nullptr;
  for (const Command& c : COMMANDS)
    if (name == c.name) command = &c;
  if (!command) fail(2, "unknown command '" + escaped(name) + "' (see --help)");
  // Everything about the command line is checked before anything is loaded,
  // saved or changed.
  auto call = read_call(*command, Args(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end()));
  if (!call) {
    out(usage());
    return 0;
  }
  const Library lib = load_library(library_path ? *library_path : default_library());
  if (folder) {
    std::error_code ec;
    fs::current_path(path_of(*folder), ec);
    if (ec) fail(1, "cannot work in " + escaped(*folder) + ": " + ec.message());
    call->dir = *folder;
  }
  // A person at a terminal hears once that the folder is shared: what holds
  // there depends on the mount (README, "Folders on a network").
  if (stderr_is_terminal() && std::string(command->name) != "where")
    if (const std::string shared = shared_file_system(); !shared.empty())
      note("this folder is on " + shared + ", which other machines may share: see \"Folders on a network\" in README");
  return command->run(lib, *call);
}

}  // namespace

}  // namespace quelbo

using namespace quelbo;

int main(int argc, char** argv) {
  prepare_process();
  int code;
  try {
    code = run(arguments(argc, argv));
  } catch (const Failure& f) {
    note(f.message);
    code = f.code;
  } catch (const std::exception& e) {
    note(escaped(e.what()));
    code = 1;
  }
  // Output that did not reach its file is a failure, whatever the command.
  const std::string why = finish_output();
  if (!why.empty()) {
    note("cannot write the output: " + why + "; it is not whole");
    if (code == 0) code = 1;
  }
  return code;
}
