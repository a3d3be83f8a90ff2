// Moving an item without ever replacing what is at the target, also across
// file systems.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace davevizida::platform {

// The target name is taken; nothing was changed. Matches base::ErrExist.
inline const base::Error ErrTargetTaken = base::Errorf({base::ErrExist}, "the name is taken");

// Renames from to to, refusing to replace (RENAME_NOREPLACE). Across file
// systems the item is copied (links as links, folders whole, files flushed
// to disk) to a target made afresh, and the original is deleted only once
// the copy is complete; a failed copy is removed again and the original
// stays.
base::Error MoveNoReplace(const std::string& from, const std::string& to);

}  // namespace davevizida::platform
