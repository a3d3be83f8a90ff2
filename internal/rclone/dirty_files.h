// What rclone's disk cache still has to upload, read from its cache metadata
// when no daemon can be asked.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/rclone/records.h"

namespace davevizida::rclone {

// The files below "vfsMeta" of cacheDir whose metadata record ("Size",
// "Dirty") says they still have to be uploaded, in lexical order of their
// paths; each with Name (the path below "vfsMeta", "/"-separated) and Size
// only. A missing folder is an empty list; records that cannot be read or
// decoded are passed over; links are not followed. Any other failure of
// the walk ends it and comes back with the files found so far.
base::WithError<std::vector<QueueItem>> DirtyFiles(const std::string& cacheDir);

}  // namespace davevizida::rclone
