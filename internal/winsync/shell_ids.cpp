/*
 * Converts GUID text to 16 bytes and those bytes to the Windows record, and joins provider, user
 * and account into the sync-root ID and identity; each function works from its arguments alone, so
 * they can be called in any order.
 */
#include "internal/winsync/shell_ids.h"

#include "internal/base/text.h"

namespace davevizida::winsync {

namespace {

std::string safePart(std::string_view part) {
  std::string out(part);
  for (char& c : out)
    if (c == '!' || c == '\\') c = '_';
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<guidBytes> parseGUID(std::string_view text) {
  auto invalid = [&] { return base::Fail(base::Newf("invalid GUID {}", base::Quote(text))); };
  std::string_view s = base::TrimSpace(text);
  // Each brace is dropped on its own, so one may be missing; a second pair stays and fails the
  // length check.
  if (s.starts_with('{')) s.remove_prefix(1);
  if (s.ends_with('}')) s.remove_suffix(1);
  if (s.size() != 36) return invalid();
  guidBytes out{};
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    // The dash positions. The groups between them have even lengths, so a pair of digits never
    // straddles a dash.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return invalid();
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return invalid();
    int hi = hexValue(s[i]);
    int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0 || n >= out.size()) return invalid();
    out[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (n != out.size()) return invalid();
  return out;
}

platform::Guid windowsGUID(const guidBytes& b) {
  platform::Guid g;
  // Built by shifts, so the value doesn't depend on the machine's byte order: 6E 1F 3B 2A gives
  // 0x6E1F3B2A.
  g.Data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

std::string syncRootID(std::string_view provider, std::string_view sid, std::string_view account) {
  return safePart(provider) + "!" + safePart(sid) + "!" + safePart(account);
}

std::string syncRootIdentity(std::string_view account) {
  return "davevizida:" + std::string(account);
}

}  // namespace davevizida::winsync
