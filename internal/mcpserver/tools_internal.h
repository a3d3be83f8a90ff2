// The storage tools' own helpers, for the package and its tests.
#pragma once

#ifndef DZ_PACKAGE_MCPSERVER
#error "internal/mcpserver/tools_internal.h is private to the mcpserver package"
#endif

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mcpserver/mcpserver.h"
#include "internal/mcpserver/records.h"
#include "internal/mcpserver/schema.h"
#include "internal/rclone/records.h"

namespace davevizida::mcpserver {

inline constexpr size_t kMaxListEntries = 1000;
inline constexpr size_t kMaxMatches = 200;
inline constexpr size_t kMaxExamined = 100000;
inline constexpr size_t kMaxLookups = 256;
inline constexpr int64_t kDefaultReadBytes = 64 * 1024;
inline constexpr int64_t kMaxReadBytes = 1024 * 1024;
inline constexpr base::Duration kLocalReadLimit = std::chrono::seconds(10);

// A client's path as a storage path: trimmed, backslashes as "/", cleaned;
// "invalid path %q" for one that holds ".." and is not already clean.
base::Result<std::string> cleanRemote(std::string_view path);

// One listing entry as the tools answer it.
FileInfo toInfo(const rclone::Entry& e);

// A listing failure as the client hears it: "folder %q not found in Nimbo"
// when rclone said so; an answer too large for one reply as a request for a
// smaller path; any other error unchanged.
base::Error notFound(const base::Error& err, std::string_view folder);

// The names of the folder's regular files in the order read, from a task
// that ends on its own; waits at most 10 s (less when ctx ends first). The
// group owns the task when the wait gives up.
base::Result<std::vector<std::string>> readDirFiles(const base::Context& ctx,
                                                    const std::string& folder, TaskGroup& group);

// The records' schemas.
const Record& emptyRecord();
const Record& pathRecord();
const Record& listRecord();
const Record& searchRecord();
const Record& readRecord();
const Record& downloadRecord();
const Record& uploadRecord();
const Record& fileInfoRecord();
const Record& statusRecord();
const Record& storageRecord();
const Record& listOutputRecord();
const Record& searchOutputRecord();
const Record& readOutputRecord();
const Record& transferRecord();
const Record& mkdirOutputRecord();

}  // namespace davevizida::mcpserver
