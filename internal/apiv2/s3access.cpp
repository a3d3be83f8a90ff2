/*
 * Turns the choices made for a storage key into checked limits, turns stored limits back into a
 * form and a sentence, and sends limits to the service. Access derives actions and prefixes from a
 * preset or from the custom fields, then applies the count caps before looking at single entries.
 * S3AccessFormOf goes the other way and settles on a preset only if Access, run on a probe form,
 * gives back the stored prefixes, so a change to Access also changes which preset existing keys
 * show. AccessText builds on that result. The two Session calls send the limits they are given
 * without running these checks again.
 */
#include "internal/apiv2/s3access.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/apiv2/errors.h"
#include "internal/apiv2/session.h"
#include "internal/base/text.h"

namespace davevizida::apiv2 {
namespace {

// Applied to custom prefixes after repeats are removed.
constexpr size_t kMaxPrefixes = 20;
// Repeats count here: 21 lines with the same address are refused.
constexpr size_t kMaxSources = 20;
// Bytes, not characters, and with the closing slash that Access adds for a preset, which leaves
// 511 for the folder's own name.
constexpr size_t kMaxPrefixBytes = 512;
// Large objects keep their segments there; a key below it could reach the
// pieces of every large file.
constexpr std::string_view kSegments = ".file-segments";

// Null for an unknown name. Otherwise the pointer leads into the static table of S3Presets, so it
// stays valid after the call.
const S3PresetInfo* FindPreset(std::string_view preset) {
  for (const S3PresetInfo& row : S3Presets())
    if (row.Preset == preset) return &row;
  return nullptr;
}

// Dotted decimal as Go reads it: four numbers of 0 to 255 without leading
// zeros.
bool IPv4(std::string_view s) {
  std::vector<std::string> parts = base::Split(s, ".");
  if (parts.size() != 4) return false;
  for (const std::string& p : parts) {
    // The cap of three characters and the digit check below must come before std::stoi, which
    // throws on text without a number and on one too large for an int. "0" passes, "07" does not.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

// An IPv6 address without a zone; its 16 bytes go to out. An IPv4 part at
// the end is held to the same rules as IPv4 alone.
bool IPv6(std::string_view s, in6_addr& out) {
  if (s.find(':') == std::string_view::npos || s.find('%') != std::string_view::npos) return false;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon > dot || !IPv4(s.substr(colon + 1))) return false;
  }
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  return inet_pton(AF_INET6, std::string(s).c_str(), &out) == 1;
}

// Keeps the first of equal lines and the order in which they were typed.
std::vector<std::string> Unique(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  return out;
}

// An empty prefix stands for everywhere, so a single "" outweighs whatever other prefixes are in
// the list.
bool HasEmpty(const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), "") != list.end();
}

}  // namespace

const std::vector<S3PresetInfo>& S3Presets() {
  // Actions must be listed in the order of S3Actions: S3AccessFormOf compares them with a list
  // sorted that way, and a row in another order would never match.
  static const std::vector<S3PresetInfo> presets = {
      {"read", "Read only", "See file names and download.",
       std::vector<std::string>{"list", "read"}},
      {"upload", "Upload only",
       "Upload, but not list, download or delete. It can replace files with the same name.",
       std::vector<std::string>{"write"}},
      {"upload_read", "Upload and read",
       "Everything except delete. It can replace files with the same name.",
       std::vector<std::string>{"list", "read", "write"}},
      {"folder", "One folder only", "Everything, but only inside one folder.", std::nullopt},
      {"custom", "Custom", "Choose each permission yourself.", std::nullopt},
  };
  return presets;
}

std::vector<std::string> formLines(std::string_view text, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    // Skips the whole run of line ends, so "\r\n" and blank lines count as one break. At the end
    // of the text the search finds nothing, and i is set to the size to end the loop.
    i = text.find_first_not_of("\r\n", end);
    if (i == std::string_view::npos) i = text.size();
    // Happens when the text starts with a line end: "\na" gives "" first, then "a".
    if (line.empty()) continue;
    // With " x/ " in keep, " x/ " is taken as it is while " y/ " becomes "y/". Trimming both would
    // change a stored prefix the user never touched.
    bool kept = std::find(keep.begin(), keep.end(), line) != keep.end();
    std::string_view taken = kept ? line : base::TrimSpace(line);
    if (!taken.empty()) out.emplace_back(taken);
  }
  return out;
}

base::Error checkS3Prefix(std::string_view prefix) {
  // Where char is signed, bytes from 0x80 up are negative and would count as below 32. The cast
  // keeps a name such as "été/" usable.
  bool control = std::any_of(prefix.begin(), prefix.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
  if (!base::ValidUTF8(prefix) || prefix.size() > kMaxPrefixBytes || base::HasPrefix(prefix, "/") ||
      control) {
    return MakeInvalidInput(
        "A folder must be written like photos/ or work/reports/, without a slash in front.");
  }
  // Compares the whole first part, so ".file-segmentsX/" passes.
  if (prefix == kSegments || base::HasPrefix(prefix, std::string(kSegments) + "/"))
    return MakeInvalidInput("The folder .file-segments is reserved. Choose another folder.");
  // Only whole parts are refused: "a/.b/..c/" passes. The empty prefix gets through all of these
  // checks, as it means everywhere.
  for (const std::string& part : base::Split(prefix, "/"))
    if (part == "." || part == "..")
      return MakeInvalidInput("A folder can't have . or .. in its path.");
  return {};
}

bool validS3Source(std::string_view text) {
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view addr = text.substr(0, slash), bits = text.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0') ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    int n = std::stoi(std::string(bits));
    if (IPv4(addr)) return n <= 32;
    in6_addr a6{};
    // An IPv4 range written in IPv6 form would not match the addresses the
    // service sees.
    return IPv6(addr, a6) && n <= 128 && !IN6_IS_ADDR_V4MAPPED(&a6);
  }
  in6_addr a6{};
  return IPv4(text) || IPv6(text, a6);
}

// Stops at the first thing to mend, in the order actions, folders, addresses, so the user gets one
// message at a time.
base::Result<S3Access> S3AccessForm::Access() const {
  S3Access out;
  if (Preset == "custom") {
    std::vector<std::string> allow;
    // Walking the fixed list instead of the user's choices sets the order, drops repeats and
    // ignores unknown names: "delete", "list", "list", "fly" gives list, delete.
    for (std::string_view action : S3Actions)
      if (std::find(Allow.begin(), Allow.end(), action) != Allow.end()) allow.emplace_back(action);
    if (allow.empty())
      return base::Fail(MakeInvalidInput("Choose at least one thing the key may do."));
    out.Allow = std::move(allow);
    std::vector<std::string> keep = Before ? Before->Prefixes : std::vector<std::string>{};
    // Repeats go after trimming, since "a/" and "  a/  " are equal only then.
    std::vector<std::string> prefixes = Unique(formLines(Folders, keep));
    // An empty box means the whole storage, not nothing.
    if (prefixes.empty()) prefixes.push_back("");
    out.Prefixes = std::move(prefixes);
  } else {
    const S3PresetInfo* row = FindPreset(Preset);
    if (row == nullptr)
      return base::Fail(MakeInvalidInput("Choose what this key should be able to do."));
    // Stays absent for "folder" and is then sent as null.
    out.Allow = row->Allow;
    std::string_view folder = base::TrimSpace(Folder);
    while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    if (!folder.empty()) {
      // " /photos/ " has become "photos" by now and ends as "photos/". The closing slash keeps a
      // neighbour such as "photos-old/" outside the prefix.
      out.Prefixes = std::vector<std::string>{std::string(folder) + "/"};
    } else if (Preset == "folder") {
      // A folder of " / " ends up empty as well. Falling through to "" would open the whole
      // storage to a key meant for one folder.
      return base::Fail(MakeInvalidInput("Enter the folder this key should be limited to."));
    } else {
      out.Prefixes = std::vector<std::string>{""};
    }
  }
  // Both branches above have set Prefixes, so it can be dereferenced. Counting first means that 21
  // unusable folders are reported as too many.
  if (out.Prefixes->size() > kMaxPrefixes)
    return base::Fail(
        MakeInvalidInput(fmt::format("A key can name at most {} folders.", kMaxPrefixes)));
  for (const std::string& p : *out.Prefixes)
    if (base::Error err = checkS3Prefix(p)) return base::Fail(err);
  out.SourceIPs = formLines(IPs, {});
  if (out.SourceIPs.size() > kMaxSources)
    return base::Fail(
        MakeInvalidInput(fmt::format("A key can name at most {} addresses.", kMaxSources)));
  for (const std::string& s : out.SourceIPs) {
    if (!validS3Source(s)) {
      return base::Fail(MakeInvalidInput(
          "Addresses must look like 203.0.113.7 or 203.0.113.0/24, one on each line."));
    }
  }
  return out;
}

S3AccessForm S3AccessFormOf(const S3KeyAccess& access) {
  S3AccessForm form;
  // Starts as "custom" with the stored values filled in, so limits that fit no preset are still
  // shown in full.
  form.Preset = "custom";
  form.Allow = access.Allow;
  form.IPs = base::JoinStrings(access.SourceIPs, "\n");
  form.Before = access;
  if (!HasEmpty(access.Prefixes)) form.Folders = base::JoinStrings(access.Prefixes, "\n");
  // Under a preset Access yields exactly one prefix, so none or several cannot have come from one.
  if (access.Prefixes.size() != 1) return form;

  // Unknown actions rank -1 and sort to the front: "read", "fly", "list" becomes fly, list, read,
  // which equals no preset's list.
  auto rank = [](const std::string& action) {
    auto it = std::find(S3Actions.begin(), S3Actions.end(), action);
    return it == S3Actions.end() ? -1 : static_cast<int>(it - S3Actions.begin());
  };
  std::vector<std::string> sorted = access.Allow;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  std::string candidate = access.Prefixes[0];
  // Takes off the slash that Access will put back. A stored "photos" without one probes as
  // "photos/", differs from what is stored and stays "custom".
  if (base::HasSuffix(candidate, "/")) candidate.pop_back();
  for (const S3PresetInfo& row : S3Presets()) {
    // An absent list compares as empty, so limits without actions reach the "folder" row. They can
    // reach the "custom" row too, but a probe with no actions chosen is refused by Access.
    if (row.Allow.value_or(std::vector<std::string>{}) != sorted) continue;
    S3AccessForm probe;
    probe.Preset = row.Preset;
    probe.Folder = candidate;
    base::Result<S3Access> limits = probe.Access();
    if (limits && limits->Prefixes == access.Prefixes) {
      form.Preset = row.Preset;
      form.Folder = candidate;
      break;
    }
  }
  return form;
}

std::string S3Key::AccessText() const {
  if (!Access) return "";
  S3AccessForm form = S3AccessFormOf(*Access);
  std::string text;
  // S3AccessFormOf sets no preset name outside the table, so the last branch can use FindPreset's
  // answer without a null check.
  if (form.Preset == "custom")
    text = base::JoinStrings(Access->Allow, ", ");
  else if (form.Preset == "folder")
    text = "Everything";
  else
    text = FindPreset(form.Preset)->Label;
  if (!HasEmpty(Access->Prefixes))
    text += ", in " + base::JoinStrings(Access->Prefixes, ", ");
  else
    text += ", everywhere";
  if (!Access->SourceIPs.empty()) text += ", from " + base::JoinStrings(Access->SourceIPs, ", ");
  // The date is the local one: 23:30 UTC on 7 March reads as 8 March in a zone 14 hours ahead.
  if (ExpiresAt)
    text += ". Stops working on " + ExpiresAt->Local().Format("2 Jan 2006") + ".";
  else
    text += ". Does not expire.";
  if (Access->Status == "pending") text += " A change is being saved.";
  return text;
}

std::string S3Key::AccessSavedText() const {
  if (Access && Access->Status == "pending") return "Saved. Takes effect shortly.";
  return "Saved. Takes effect within 5 minutes.";
}

base::Json ToJSON(const S3Access& a) {
  base::Json j = base::Json::object();
  // An absent list is written as null, not left out, so "allow" and "prefixes" are in the object
  // whatever the limits.
  j["allow"] = base::StringList(a.Allow);
  j["prefixes"] = base::StringList(a.Prefixes);
  if (!a.SourceIPs.empty()) j["source_ips"] = a.SourceIPs;
  return j;
}

// Endpoints ---------------------------------------------------------------------

base::WithError<NewS3Key> Session::CreateRestrictedS3Key(const base::Context& ctx,
                                                         std::string_view name,
                                                         const std::optional<base::Time>& expires,
                                                         std::string_view password,
                                                         const S3Access& access) {
  base::Json body = base::Json::object();
  body["name"] = std::string(base::TrimSpace(name));
  body["expires_at"] = utcOrNil(expires);
  body["password"] = std::string(password);
  body["access"] = ToJSON(access);
  base::WithError<NewS3Key> created = createS3Key(ctx, "/account/s3-keys/restricted", body);
  // A key that comes back without limits is reported as an error and its secret is dropped, as the
  // caller would otherwise take it for a restricted one.
  if (!created.err && !created.value.Access) {
    return {NewS3Key(),
            MakeUnreachable(base::New("the new key came back without its limits"), kStartPage)};
  }
  return created;
}

base::WithError<S3Key> Session::SetS3KeyAccess(const base::Context& ctx, std::string_view id,
                                               std::string_view password, const S3Access& access) {
  if (UnusableID(id)) return {S3Key(), MakeInvalidInput("Give the ID of the S3 key.")};
  // Returns before any request goes out when there is no token.
  if (base::Result<std::string> tok = token(ctx); !tok) return {S3Key(), tok.error()};
  base::Json body = ToJSON(access);
  // The limits lie at the top level here, beside the password; on creation they are nested under
  // "access".
  body["password"] = std::string(password);
  S3Key key;
  base::Error err =
      Do(ctx, "PUT", "/account/s3-keys/" + base::PathEscape(id) + "/access", body, Into(key));
  if (IsCode(err, "invalid_credentials")) return {S3Key(), wrongPassword(err)};
  return {std::move(key), err};
}

}  // namespace davevizida::apiv2
