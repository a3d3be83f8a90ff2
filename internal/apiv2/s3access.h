// Restricted S3 keys: limits on what a key may do (actions), where (folder
// prefixes) and from which addresses, the presets the keys page offers, and
// the form that turns the user's choices into checked limits. The endpoints
// are Session's CreateRestrictedS3Key and SetS3KeyAccess (session.h); a
// key's limits as answered are S3KeyAccess (s3keys.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiv2/s3keys.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace davevizida::apiv2 {

// Limits as they are sent.
struct S3Access {
  std::optional<std::vector<std::string>> Allow;     // "allow"; absent is sent as null
  std::optional<std::vector<std::string>> Prefixes;  // "prefixes"; one "" is everywhere
  std::vector<std::string> SourceIPs;                // "source_ips", left out when empty
};

// A preset's name: "read", "upload", "upload_read", "folder" or "custom".
using S3AccessPreset = std::string;

struct S3PresetInfo {
  S3AccessPreset Preset;
  std::string Label;  // shown for the choice
  std::string Help;   // shown under it
  // The actions; none for "folder" (everything inside one folder) and
  // "custom".
  std::optional<std::vector<std::string>> Allow;
};

// The actions in their fixed order.
inline constexpr std::array<std::string_view, 4> S3Actions = {"list", "read", "write", "delete"};

// The presets in the order offered.
const std::vector<S3PresetInfo>& S3Presets();

// The editing form of a key's limits.
struct S3AccessForm {
  S3AccessPreset Preset;
  std::string Folder;              // the one folder of a preset other than "custom"
  std::vector<std::string> Allow;  // the actions chosen for "custom"
  std::string Folders;             // "custom" prefixes, one on each line
  std::string IPs;                 // allowed addresses, one on each line
  // The limits the form was made from; none for a new key.
  std::optional<S3KeyAccess> Before;

  // The checked limits; an InvalidInput saying what to mend otherwise.
  base::Result<S3Access> Access() const;
};

// The form for existing limits, with the preset they were made with where
// one fits.
S3AccessForm S3AccessFormOf(const S3KeyAccess& access);

// Nothing, or an InvalidInput for a folder prefix that cannot be used.
base::Error checkS3Prefix(std::string_view prefix);
// An IPv4 or IPv6 address, or a range of them ("203.0.113.0/24"); no zone,
// no IPv4-mapped range.
bool validS3Source(std::string_view text);
// The lines of a multi-line field: split at runs of line ends, each trimmed
// unless it equals one of keep exactly, empty ones dropped.
std::vector<std::string> formLines(std::string_view text, const std::vector<std::string>& keep);

base::Json ToJSON(const S3Access& a);

}  // namespace davevizida::apiv2
