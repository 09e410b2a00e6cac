// SPDX-License-Identifier: Zlib
//
// quelbo: the text forms it reads and writes (escaped bytes, JSON, numbers,
// the import formats) and how a file departs from a save's.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quelbo.h"

namespace quelbo {

namespace {
const std::size_t VALUE_LINE = 10;  // the eleventh line, counted from 0
}

// Bytes outside printable ASCII, and the backslash, as \xNN.
std::string escaped(const std::string& bytes) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 4);
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      const char escape[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
  return out;
}

// The inverse of escaped(); nullopt for a malformed escape.
std::optional<std::string> unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 3 >= text.size()) return std::nullopt;
    if (text[i + 1] != 'x' || !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 3])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
    i += 3;
  }
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

extern const char* const RANGE;
const char* const RANGE = "-2147483648..2147483647";

// The one number grammar, for save and import: the whole text must be a
// number as strtod reads one ("1234.7", "-5", "1e3"), finite, and truncate
// into the 32-bit range (a host passing anything else stores -2147483648,
// which a person never means). nullopt and the reason otherwise.
std::optional<double> read_number(const std::string& text, std::string& why) {
  if (text.empty()) {
    why = "NUMBER is empty";
    return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0]))) {
    why = "not a number: '" + escaped(text) + "'";
    return std::nullopt;
  }
  if (!(value > -2147483649.0 && value < 2147483648.0)) {
    why = "'" + escaped(text) + "' is out of range: NUMBER must be finite and its whole part within " + RANGE;
    return std::nullopt;
  }
  return value;
}

// A whole number as export prints it: plain decimal, no sign for 0.
std::string whole(double value) { return std::to_string(static_cast<long long>(std::trunc(value))); }

namespace {

std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = bytes.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(bytes.substr(start, at - start));
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string differences(std::string actual, const std::string& reference) {
  std::vector<std::string> found;
  // A file written on the other system differs in its line ends alone.
  const bool crlf_here = reference.find('\r') != std::string::npos;
  const std::size_t ends = count_of(actual, "\n");
  if (!crlf_here && ends > 0 && count_of(actual, "\r\n") == ends) {
    actual = replaced(actual, "\r\n", "\n");
    found.push_back("CR LF line ends, as a Windows save writes them");
  } else if (crlf_here && ends > 0 && actual.find('\r') == std::string::npos) {
    actual = replaced(actual, "\n", "\r\n");
    found.push_back("LF line ends, as a Linux save writes them");
  }
  if (actual != reference) {
    if (actual.size() > reference.size() && actual.compare(0, reference.size(), reference) == 0) {
      const std::size_t extra = actual.size() - reference.size();
      found.push_back(std::to_string(extra) + " extra byte" + (extra > 1 ? "s" : "") + " after the last line");
    } else {
      const auto got = lines_of(actual), want = lines_of(reference);
      if (got.size() != want.size())
        found.push_back(std::to_string(got.size()) + " lines, not " + std::to_string(want.size()));
      std::string decoys;
      int differing = 0;
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (i == VALUE_LINE || (i < got.size() && got[i] == want[i])) continue;
        decoys += (differing++ ? "," : "") + std::to_string(i + 1);
      }
      if (differing)
        found.push_back("decoy line" + std::string(differing > 1 ? "s " : " ") + decoys +
                        (differing > 1 ? " differ" : " differs"));
      if (got.size() <= VALUE_LINE || got[VALUE_LINE] != want[VALUE_LINE]) found.push_back("the value line differs");
      if (got.size() == want.size() && !differing && got[VALUE_LINE] == want[VALUE_LINE])
        found.push_back("the final line end differs");
    }
  }
  std::string text;
  for (const auto& f : found) text += (text.empty() ? "" : "; ") + f;
  return text;
}

namespace {

// The key and value texts as export writes them: the key escaped exactly as
// escaped() writes it, the value a whole number in plain decimal.
ImportLine import_entry(int line, const std::string& key_text, const std::string& value_text) {
  const std::string where = "line " + std::to_string(line) + ": ";
  const auto key = unescaped(key_text);
  if (!key) fail(2, where + "a malformed \\xNN escape in the key");
  if (escaped(*key) != key_text)
    fail(2, where + "the key must be written as export writes it ('" + escaped(*key) + "')");
  std::string why;
  const auto value = read_number(value_text, why);
  if (!value || whole(*value) != value_text)
    fail(2, where + "the value must be a whole number within " + RANGE + ", written as export writes it, not '" +
                escaped(value_text) + "'");
  return {line, *key, *value};
}

// KEY<TAB>VALUE lines, each with its line end (LF, or CR LF as export writes
// on Windows). A last line without one is a cut file.
std::vector<ImportLine> parse_lines(const std::string& text) {
  std::vector<ImportLine> lines;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) fail(2, where + "no line end: the file is cut short");
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos)
      fail(2, where + "expected KEY<TAB>VALUE, as export prints");
    lines.push_back(import_entry(number, line.substr(0, tab), line.substr(tab + 1)));
  }
  return lines;
}

// What export --json writes: an array of {"key": ..., "value": ...}.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}
  std::vector<ImportLine> entries() {
    std::vector<ImportLine> found;
    expect('[');
    if (peek() == ']') {
      ++at_;
    } else {
      for (;;) {
        found.push_back(entry());
        if (peek() == ',') {
          ++at_;
          continue;
        }
        expect(']');
        break;
      }
    }
    if (peek() != '\0') problem("text after the closing ']'");
    return found;
  }

 private:
  ImportLine entry() {
    expect('{');
    const int line = line_here();
    std::optional<std::string> key, value;
    for (;;) {
      const std::string member = string();
      expect(':');
      if (member == "key" && !key) {
        key = string();
      } else if (member == "value" && !value) {
        skip_space();
        const std::size_t start = at_;
        while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-')) ++at_;
        value = text_.substr(start, at_ - start);
      } else {
        problem("expected only \"key\" and \"value\", once each, as export --json writes");
      }
      if (peek() == ',') {
        ++at_;
        continue;
      }
      expect('}');
      break;
    }
    if (!key || !value) problem("an entry without \"key\" or \"value\"");
    return import_entry(line, *key, *value);
  }
  std::string string() {
    expect('"');
    std::string s;
    for (; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      if (static_cast<unsigned char>(text_[at_]) < 0x20) problem("a control byte in a string");
      if (text_[at_] == '\\') {
        if (++at_ == text_.size() || (text_[at_] != '\\' && text_[at_] != '"' && text_[at_] != '/'))
          problem("a string escape export --json does not write");
      }
      s += text_[at_];
    }
    if (at_ == text_.size()) problem("the file ends inside a string: it is cut short");
    ++at_;
    return s;
  }
  void skip_space() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) && text_[at_] != '\0') ++at_;
  }
  char peek() {
    skip_space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  void expect(char c) {
    if (peek() == c) {
      ++at_;
      return;
    }
    if (at_ == text_.size()) problem(std::string("the file ends before '") + c + "': it is cut short");
    problem(std::string("expected '") + c + "'");
  }
  // The line at at_, counted on from where it was last asked (at_ only
  // moves on): counting from the start each time made an import of a large
  // export quadratic.
  int line_here() {
    line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(counted_),
                                         text_.begin() + static_cast<std::ptrdiff_t>(at_), '\n'));
    counted_ = at_;
    return line_;
  }
  [[noreturn]] void problem(const std::string& what) { fail(2, "line " + std::to_string(line_here()) + ": " + what); }
  const std::string& text_;
  std::size_t at_ = 0;
  std::size_t counted_ = 0;  // newlines before this are in line_
  int line_ = 1;
};

}  // namespace

std::vector<ImportLine> parse_import(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string::npos && text[first] == '[' ? JsonReader(text).entries() : parse_lines(text);
}

std::string failure_text(SystemError failure) {
  switch (failure) {
    case SystemError::DISK_FULL:
      return "the disk is full";
    case SystemError::QUOTA_USED_UP:
      return "the disk quota is used up";
    case SystemError::READ_ONLY:
      return "the file system is read-only";
    case SystemError::INPUT_OUTPUT:
      return "the disk reported an input/output error";
    case SystemError::FILE_TOO_BIG:
      return "the file-size limit is reached";
    case SystemError::ACCESS_DENIED:
      return "access denied";
    case SystemError::IN_USE:
      return "the file is in use";
    case SystemError::NO_SUCH_FILE:
      return "no such file";
    case SystemError::OTHER:
      break;
  }
  return system_error_text();
}

std::string last_error_text() { return failure_text(last_failure()); }

}  // namespace quelbo
