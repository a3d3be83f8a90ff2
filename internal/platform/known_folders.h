// The user's known folders: roaming and local application data, documents
// and the home folder.
//
// The Windows variables AppData and LocalAppData are honoured when set (their
// names compared without regard to case, as Windows does); otherwise the
// Linux folders with the same role are used.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace davevizida::platform {

// The user's home folder: HOME, else the password database.
base::Result<std::string> Home();
// Roaming application data: AppData, else XDG_CONFIG_HOME, else ~/.config.
base::Result<std::string> RoamingAppData();
// Local application data: LocalAppData, else XDG_DATA_HOME, else
// ~/.local/share.
base::Result<std::string> LocalAppData();
// The Documents known folder: XDG_DOCUMENTS_DIR, else ~/Documents.
base::Result<std::string> Documents();

// An environment variable looked up as Windows does: an exact match first,
// else the first one whose name matches without regard to ASCII case. Empty
// when unset.
std::string WindowsEnv(std::string_view name);

// A text with %NAME% references replaced by the variables' values, as
// Windows expands a REG_EXPAND_SZ value; an unknown name stays as written.
base::Result<std::string> ExpandEnvironment(std::string_view text);

inline const base::Error ErrNoHome = base::New("the user's home folder is not known");

}  // namespace davevizida::platform
