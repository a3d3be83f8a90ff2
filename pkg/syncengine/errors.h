// The fixed error values of the sync engine, compared with base::Is.
#pragma once

#include "internal/base/error.h"

namespace davevizida::syncengine {

inline const base::Error ErrItemNotFound = base::New("item not found");
inline const base::Error ErrExists = base::New("an item with that name already exists");
inline const base::Error ErrNotEmpty = base::New("folder is not empty");
inline const base::Error ErrChanged = base::New("item changed in Nimbo since it was last synced");
inline const base::Error ErrAnchorExpired =
    base::New("change anchor expired; enumerate again from scratch");
inline const base::Error ErrInvalidName = base::New("invalid name");

}  // namespace davevizida::syncengine
