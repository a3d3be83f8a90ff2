// Semantic versions as the release feed writes them ("v" is put in front):
// "v1", "v1.2" and "v1.2.3" with an optional pre-release after the patch
// number and build metadata that is ignored. Numbers may be of any length;
// they compare by length first, then digit by digit.
#include <optional>
#include <string>
#include <string_view>

#include "internal/update/checker.h"
#include "internal/update/internal.h"

namespace davevizida::update {
namespace {

struct Parsed {
  std::string_view major, minor, patch;
  std::string_view prerelease;  // with its "-", empty when none
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without leading zeros at the front of v.
std::optional<std::string_view> TakeNumber(std::string_view& v) {
  size_t i = 0;
  while (i < v.size() && IsDigit(v[i])) ++i;
  if (i == 0 || (v[0] == '0' && i != 1)) return std::nullopt;
  std::string_view n = v.substr(0, i);
  v.remove_prefix(i);
  return n;
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// Dot-separated non-empty identifiers after the leading "-" or "+"; in a
// pre-release a numeric identifier has no leading zero.
bool ValidIdentifiers(std::string_view s, bool prerelease) {
  s.remove_prefix(1);
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '.') {
      if (!IsIdentChar(s[i])) return false;
      continue;
    }
    const std::string_view id = s.substr(start, i - start);
    if (id.empty()) return false;
    if (prerelease && id.size() > 1 && id[0] == '0' && AllDigits(id)) return false;
    start = i + 1;
  }
  return true;
}

std::optional<Parsed> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  auto major = TakeNumber(v);
  if (!major) return std::nullopt;
  p.major = *major;
  p.minor = p.patch = "0";
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto minor = TakeNumber(v);
  if (!minor) return std::nullopt;
  p.minor = *minor;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  auto patch = TakeNumber(v);
  if (!patch) return std::nullopt;
  p.patch = *patch;
  if (!v.empty() && v[0] == '-') {
    const size_t end = v.find('+');
    p.prerelease = v.substr(0, end);
    if (!ValidIdentifiers(p.prerelease, true)) return std::nullopt;
    v.remove_prefix(p.prerelease.size());
  }
  if (!v.empty() && v[0] == '+') {
    if (!ValidIdentifiers(v, false)) return std::nullopt;
    v = {};
  }
  if (!v.empty()) return std::nullopt;
  return p;
}

int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release comes after its pre-releases
  if (b.empty()) return -1;
  a.remove_prefix(1);
  b.remove_prefix(1);
  while (!a.empty() && !b.empty()) {
    const std::string_view x = a.substr(0, a.find('.'));
    const std::string_view y = b.substr(0, b.find('.'));
    const bool xn = AllDigits(x), yn = AllDigits(y);
    int c = 0;
    if (xn && yn) {
      c = CompareNumbers(x, y);
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers come first
    } else {
      c = x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
    }
    if (c != 0) return c;
    a.remove_prefix(std::min(a.size(), x.size() + 1));
    b.remove_prefix(std::min(b.size(), y.size() + 1));
  }
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

// Go's semver.Compare: invalid versions are equal to each other and earlier
// than every valid one.
int Compare(std::string_view a, std::string_view b) {
  const std::optional<Parsed> x = Parse(a), y = Parse(b);
  if (!x || !y) return x ? 1 : (y ? -1 : 0);
  if (int c = CompareNumbers(x->major, y->major)) return c;
  if (int c = CompareNumbers(x->minor, y->minor)) return c;
  if (int c = CompareNumbers(x->patch, y->patch)) return c;
  return ComparePrerelease(x->prerelease, y->prerelease);
}

}  // namespace

bool ValidVersion(std::string_view version) {
  return Parse("v" + std::string(version)).has_value();
}

bool Newer(std::string_view a, std::string_view b) {
  return Compare("v" + std::string(a), "v" + std::string(b)) > 0;
}

}  // namespace davevizida::update
