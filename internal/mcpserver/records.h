// The records the storage tools take and give. Members marked "left out
// when empty" are not written when they are "", 0 or false; the lists are
// always arrays, never null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace davevizida::mcpserver {

// Input records. Paths are storage paths as the client wrote them.
struct empty {};
struct pathInput {
  std::string Path;  // "path", optional
};
struct listInput {
  std::string Path;        // "path", optional
  bool Recursive = false;  // "recursive", optional
};
struct searchInput {
  std::string Query;  // "query"
  std::string Path;   // "path", optional
};
struct readInput {
  std::string Path;      // "path"
  int64_t MaxBytes = 0;  // "max_bytes", optional
};
struct downloadInput {
  std::string Path;        // "path"
  std::string LocalDir;    // "local_dir"
  bool Overwrite = false;  // "overwrite", optional
};
struct uploadInput {
  std::string LocalPath;   // "local_path"
  std::string Path;        // "path"
  bool Overwrite = false;  // "overwrite", optional
};

// One file or folder in an answer.
struct FileInfo {
  std::string Path;       // "path"
  bool IsFolder = false;  // "is_folder"
  int64_t Size = 0;       // "size_bytes", left out when empty; files only
  std::string Modified;   // "modified" (UTC, seconds, "Z"), left out when empty
  std::string MimeType;   // "mime_type", left out when empty
  bool operator==(const FileInfo&) const = default;
};

// Output records.
struct statusOutput {
  bool AppRunning = false;     // "app_running"
  std::string State;           // "state", left out when empty
  std::string Account;         // "account", left out when empty
  std::string MountPoint;      // "mount_point", left out when empty
  int64_t FilesUploading = 0;  // "files_uploading"
  int64_t PendingBytes = 0;    // "pending_bytes"
  std::string Note;            // "note", left out when empty
};
struct storageOutput {
  int64_t UsedBytes = 0;   // "used_bytes"
  int64_t TotalBytes = 0;  // "total_bytes", left out when empty
  int64_t FreeBytes = 0;   // "free_bytes", left out when empty
  std::string Summary;     // "summary"
};
struct listOutput {
  std::string Path;               // "path"
  std::vector<FileInfo> Entries;  // "entries"
  bool Truncated = false;         // "truncated", left out when empty
  std::string Note;               // "note", left out when empty
};
struct searchOutput {
  std::vector<FileInfo> Matches;  // "matches"
  bool Truncated = false;         // "truncated", left out when empty
};
struct readOutput {
  std::string Path;        // "path"
  int64_t Size = 0;        // "size_bytes"
  std::string Text;        // "text"
  bool Truncated = false;  // "truncated", left out when empty
};
struct transferOutput {
  std::string From;     // "from"
  std::string To;       // "to"
  int64_t Size = 0;     // "size_bytes"
  std::string Message;  // "message"
};
struct mkdirOutput {
  std::string Path;  // "path"
};

// Readers of arguments that already fit their record's schema.
base::Error FromJSON(const base::Json& j, empty& out);
base::Error FromJSON(const base::Json& j, pathInput& out);
base::Error FromJSON(const base::Json& j, listInput& out);
base::Error FromJSON(const base::Json& j, searchInput& out);
base::Error FromJSON(const base::Json& j, readInput& out);
base::Error FromJSON(const base::Json& j, downloadInput& out);
base::Error FromJSON(const base::Json& j, uploadInput& out);

base::Json ToJSON(const FileInfo& f);
base::Json ToJSON(const statusOutput& o);
base::Json ToJSON(const storageOutput& o);
base::Json ToJSON(const listOutput& o);
base::Json ToJSON(const searchOutput& o);
base::Json ToJSON(const readOutput& o);
base::Json ToJSON(const transferOutput& o);
base::Json ToJSON(const mkdirOutput& o);

}  // namespace davevizida::mcpserver
