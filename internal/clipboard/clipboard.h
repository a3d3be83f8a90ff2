// Text onto the clipboard without a window of its own: links the share
// command copies, and secrets (an S3 secret key) that clipboard history,
// cloud clipboard and clipboard monitors are asked to leave alone.
//
// On a Linux desktop the text also goes to the desktop's clipboard
// (platform::HandToDesktop); a secret stays there for 45 seconds at most.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace davevizida::clipboard {

// What WriteSensitive gives for a clipboard that cannot mark its content;
// the caller then uses another clipboard. This writer can always mark.
inline const base::Error ErrSensitiveUnsupported =
    base::New("this clipboard cannot mark text as sensitive");

// Replaces the clipboard's content with the text.
base::Error Write(std::string_view text);
// Replaces it with the text marked as sensitive, and wipes the copies of
// the text made on the way.
base::Error WriteSensitive(std::string_view text);

}  // namespace davevizida::clipboard
