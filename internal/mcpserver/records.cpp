/*
 * Keeps two views of each storage tool's data: Record tables that describe the JSON members, and
 * FromJSON and ToJSON functions that move those members between JSON and plain structs. Arguments
 * are checked against an input table by CheckValue first and read by FromJSON afterwards, which is
 * why the readers here report no errors. A handler's output struct goes back through ToJSON. The
 * keys are spelled out once in the table and again in the converter, so a change to one needs the
 * same change in the other. The tables are function-local statics, built on first use and then
 * shared unchanged.
 */
#include "internal/mcpserver/records.h"

#include <cmath>
#include <limits>

#include "internal/mcpserver/tools_internal.h"

namespace davevizida::mcpserver {

namespace {

// Descriptions used by more than one input record; SchemaOf publishes them to clients word for
// word.
constexpr const char* kFolderPath = "folder path inside Nimbo; empty for the root";
constexpr const char* kFilePath = "file path inside Nimbo";

// An integer the schema let through: a JSON integer, or a number with a zero
// fraction; saturated to 64 bits.
int64_t integerOf(const base::Json& v) {
  // Integers are read as integers, without a detour through double, which would round values above
  // 2^53.
  if (v.is_number_integer()) {
    // An unsigned value may exceed the signed range: 9223372036854775808 (2^63) comes out as 2^63
    // - 1 instead of wrapping to a negative number.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  double d = v.get<double>();
  // The constant is 2^63, the first double that no longer fits. Casting it or anything larger to
  // int64_t is undefined, so the test is >= and comes before the cast. For example 1e300, which
  // isInteger accepts, becomes the largest int64_t, while 1000.0 passes both tests and becomes
  // 1000.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The member's text, switch or number; absent members keep the zero value.
void get(const base::Json& j, const char* key, std::string& out) {
  // These overloads are picked by the type of out. A missing member or one of another type leaves
  // out as it was, so the default in the input struct is what the handler sees.
  if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
}
void get(const base::Json& j, const char* key, bool& out) {
  if (auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
}
void get(const base::Json& j, const char* key, int64_t& out) {
  // Accepts a float as well, because the schema check lets 20.0 through as an integer.
  if (auto it = j.find(key); it != j.end() && it->is_number()) out = integerOf(*it);
}

base::Json infos(const std::vector<FileInfo>& list) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  base::Json out = base::Json::array();
  for (const FileInfo& f : list) out.push_back(ToJSON(f));
  return out;
}

}  // namespace

// A record without fields: CheckValue then refuses any member at all, and SchemaOf leaves out
// "required".
const Record& emptyRecord() {
  static const Record r{};
  return r;
}
const Record& pathRecord() {
  static const Record r{{{"path", Kind::kString, kFolderPath, true}}};
  return r;
}
const Record& listRecord() {
  static const Record r{
      {{"path", Kind::kString, kFolderPath, true},
       {"recursive", Kind::kBoolean, "also list everything in subfolders", true}}};
  return r;
}
// Only the presence and type of "query" are enforced; an empty string passes the check and reaches
// the handler.
const Record& searchRecord() {
  static const Record r{
      {{"query", Kind::kString, "text to look for in file names"},
       {"path", Kind::kString, "folder to search in; empty for everything", true}}};
  return r;
}
// "max_bytes" carries no range. When it is absent the handler gets 0, the same as for an explicit
// 0, and negative numbers arrive as sent.
const Record& readRecord() {
  static const Record r{{{"path", Kind::kString, kFilePath},
                         {"max_bytes", Kind::kInteger, "maximum bytes to return", true}}};
  return r;
}
// "overwrite" may be left out and then reads as false, so replacing a file has to be asked for.
const Record& downloadRecord() {
  static const Record r{
      {{"path", Kind::kString, kFilePath},
       {"local_dir", Kind::kString, "absolute path of an existing local folder to save into"},
       {"overwrite", Kind::kBoolean, "replace a local file with the same name", true}}};
  return r;
}
const Record& uploadRecord() {
  static const Record r{
      {{"local_path", Kind::kString, "absolute path of the local file to upload"},
       {"path", Kind::kString, "destination file path inside Nimbo"},
       {"overwrite", Kind::kBoolean, "replace an existing Nimbo file at path", true}}};
  return r;
}

// The element shape for both list and search answers. Members marked optional are the ones ToJSON
// may omit; marking one required here while it is still omitted there would make answers break the
// published schema.
const Record& fileInfoRecord() {
  static const Record r{{{"path", Kind::kString},
                         {"is_folder", Kind::kBoolean},
                         {"size_bytes", Kind::kInteger, "", true},
                         {"modified", Kind::kString, "", true},
                         {"mime_type", Kind::kString, "", true}}};
  return r;
}
// The two counters are required and so are written even when 0, whereas the texts vanish when
// empty.
const Record& statusRecord() {
  static const Record r{{{"app_running", Kind::kBoolean},
                         {"state", Kind::kString, "", true},
                         {"account", Kind::kString, "", true},
                         {"mount_point", Kind::kString, "", true},
                         {"files_uploading", Kind::kInteger},
                         {"pending_bytes", Kind::kInteger},
                         {"note", Kind::kString, "", true}}};
  return r;
}
const Record& storageRecord() {
  static const Record r{{{"used_bytes", Kind::kInteger},
                         {"total_bytes", Kind::kInteger, "", true},
                         {"free_bytes", Kind::kInteger, "", true},
                         {"summary", Kind::kString}}};
  return r;
}
// The entries field keeps a pointer to the element record. That is sound because fileInfoRecord
// returns a static, which this call also builds first if it does not exist yet.
const Record& listOutputRecord() {
  static const Record r{{{"path", Kind::kString},
                         {"entries", Kind::kArray, "", false, &fileInfoRecord()},
                         {"truncated", Kind::kBoolean, "", true},
                         {"note", Kind::kString, "", true}}};
  return r;
}
const Record& searchOutputRecord() {
  static const Record r{{{"matches", Kind::kArray, "", false, &fileInfoRecord()},
                         {"truncated", Kind::kBoolean, "", true}}};
  return r;
}
const Record& readOutputRecord() {
  static const Record r{{{"path", Kind::kString},
                         {"size_bytes", Kind::kInteger},
                         {"text", Kind::kString},
                         {"truncated", Kind::kBoolean, "", true}}};
  return r;
}
const Record& transferRecord() {
  static const Record r{{{"from", Kind::kString},
                         {"to", Kind::kString},
                         {"size_bytes", Kind::kInteger},
                         {"message", Kind::kString}}};
  return r;
}
const Record& mkdirOutputRecord() {
  static const Record r{{{"path", Kind::kString}}};
  return r;
}

// Nothing to read: a check against emptyRecord has already turned away any member.
base::Error FromJSON(const base::Json&, empty&) {
  return {};
}
base::Error FromJSON(const base::Json& j, pathInput& out) {
  get(j, "path", out.Path);
  return {};
}
base::Error FromJSON(const base::Json& j, listInput& out) {
  get(j, "path", out.Path);
  get(j, "recursive", out.Recursive);
  return {};
}
base::Error FromJSON(const base::Json& j, searchInput& out) {
  get(j, "query", out.Query);
  get(j, "path", out.Path);
  return {};
}
// A "max_bytes" of 4096.0 is stored as 4096, and one beyond 64 bits is saturated by integerOf.
base::Error FromJSON(const base::Json& j, readInput& out) {
  get(j, "path", out.Path);
  get(j, "max_bytes", out.MaxBytes);
  return {};
}
base::Error FromJSON(const base::Json& j, downloadInput& out) {
  get(j, "path", out.Path);
  get(j, "local_dir", out.LocalDir);
  get(j, "overwrite", out.Overwrite);
  return {};
}
base::Error FromJSON(const base::Json& j, uploadInput& out) {
  get(j, "local_path", out.LocalPath);
  get(j, "path", out.Path);
  get(j, "overwrite", out.Overwrite);
  return {};
}

// A file of 0 bytes has no "size_bytes", just as a folder has none, so a client tells them apart
// by "is_folder", which is always written.
base::Json ToJSON(const FileInfo& f) {
  base::Json j = base::Json::object();
  j["path"] = f.Path;
  j["is_folder"] = f.IsFolder;
  base::SetOmitEmpty(j, "size_bytes", f.Size);
  base::SetOmitEmpty(j, "modified", f.Modified);
  base::SetOmitEmpty(j, "mime_type", f.MimeType);
  return j;
}
// Unlike the optional texts, the counters are assigned directly, so an idle app reports 0 rather
// than leaving the client to guess.
base::Json ToJSON(const statusOutput& o) {
  base::Json j = base::Json::object();
  j["app_running"] = o.AppRunning;
  base::SetOmitEmpty(j, "state", o.State);
  base::SetOmitEmpty(j, "account", o.Account);
  base::SetOmitEmpty(j, "mount_point", o.MountPoint);
  j["files_uploading"] = o.FilesUploading;
  j["pending_bytes"] = o.PendingBytes;
  base::SetOmitEmpty(j, "note", o.Note);
  return j;
}
// A total or free figure of 0 is left out, so clients cannot tell zero from unknown; "used_bytes"
// is kept even at 0.
base::Json ToJSON(const storageOutput& o) {
  base::Json j = base::Json::object();
  j["used_bytes"] = o.UsedBytes;
  base::SetOmitEmpty(j, "total_bytes", o.TotalBytes);
  base::SetOmitEmpty(j, "free_bytes", o.FreeBytes);
  j["summary"] = o.Summary;
  return j;
}
base::Json ToJSON(const listOutput& o) {
  base::Json j = base::Json::object();
  j["path"] = o.Path;
  // Required by the schema, so it is set even for an empty folder, as [].
  j["entries"] = infos(o.Entries);
  base::SetOmitEmpty(j, "truncated", o.Truncated);
  base::SetOmitEmpty(j, "note", o.Note);
  return j;
}
base::Json ToJSON(const searchOutput& o) {
  base::Json j = base::Json::object();
  j["matches"] = infos(o.Matches);
  // Appears only when true; its absence means the matches were not cut.
  base::SetOmitEmpty(j, "truncated", o.Truncated);
  return j;
}
// The size is written even when 0, unlike in FileInfo: an empty file gives "size_bytes" 0 and
// "text" "".
base::Json ToJSON(const readOutput& o) {
  base::Json j = base::Json::object();
  j["path"] = o.Path;
  j["size_bytes"] = o.Size;
  j["text"] = o.Text;
  base::SetOmitEmpty(j, "truncated", o.Truncated);
  return j;
}
base::Json ToJSON(const transferOutput& o) {
  base::Json j = base::Json::object();
  j["from"] = o.From;
  j["to"] = o.To;
  j["size_bytes"] = o.Size;
  j["message"] = o.Message;
  return j;
}
base::Json ToJSON(const mkdirOutput& o) {
  base::Json j = base::Json::object();
  j["path"] = o.Path;
  return j;
}

}  // namespace davevizida::mcpserver
