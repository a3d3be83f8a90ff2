/*
 * Reads a login out of name = value text in a single pass, and brings drive values to one form.
 * Whether there is a login is judged only after the loop, so a pass that ended early still
 * succeeds if it had found both parts.
 */
#include "internal/legacy/legacy.h"

#include "internal/base/text.h"

namespace davevizida::legacy {
namespace {

// The longest line read, its line feed included.
constexpr size_t kMaxLine = 64 * 1024;

// Plain ASCII ranges, so the locale has no say and the bytes of a UTF-8 letter do not count.
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string_view trimQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

}  // namespace

base::Result<Login> Parse(std::string_view content) {
  Login login;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    size_t next = end == std::string_view::npos ? content.size() : end + 1;
    // The line feed counts: 65535 characters and their line feed still pass.
    if (next - pos > kMaxLine) break;
    std::string_view line = content.substr(pos, (end == std::string_view::npos ? next : end) - pos);
    pos = next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = base::TrimSpace(line.substr(0, eq));
    // White space goes before the quotes, so blanks inside the quotes survive.
    std::string_view value = trimQuotes(base::TrimSpace(line.substr(eq + 1)));
    if (name == "user") {
      login.User = value;
    } else if (name == "key") {
      login.Key = value;
    } else if (name == "zovaz") {
      login.Zovaz = normaliseZovaz(value);
    }
  }
  if (login.User.empty() || login.Key.empty()) return base::Fail(ErrNoLogin);
  return login;
}

std::string normaliseZovaz(std::string_view value) {
  if (value.empty() || !isLetter(value[0])) return std::string(value);
  std::string drive{upper(value[0]), ':'};
  if (value.size() == 1) return drive;
  // Rejects longer names: "nimbo:" has "i" here.
  if (value[1] != ':') return std::string(value);
  if (value.size() == 2) return drive;
  if (value.size() == 3 && (value[2] == '\\' || value[2] == '/')) return drive;
  return std::string(value);
}

}  // namespace davevizida::legacy
