// The program's application identity and its notifications: the identity
// on the process, in the user's registry (the name and icon notifications
// show) and on shortcut files, and one toast per notification.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/combase.h"
#include "internal/platform/win_platform.h"

namespace davevizida::winnotify {

inline constexpr std::string_view AppID = "com.nimbo.zovaz";
// The identity key under HKEY_CURRENT_USER.
inline constexpr std::string_view kIdentityKey =
    "Software\\Classes\\AppUserModelId\\com.nimbo.zovaz";

// Gives the process the identity (skipped where the system lacks the call)
// and writes the identity key: "DisplayName", and "IconUri" when the icon
// path is not empty. Every step is tried; the failures come back joined.
base::Error Setup(platform::Platform& p, std::string_view displayName, std::string_view iconPath);

// Deletes the identity key; a missing key is no error.
base::Error Remove();

// The toast document for a title and a body, each escaped for XML
// character data; characters XML cannot hold and bytes that are not UTF-8
// become U+FFFD. An urgent toast is of the "urgent" scenario.
std::string ToastXML(std::string_view title, std::string_view body, bool urgent = false);

// Shows one toast under the identity, in an apartment of its own. The
// caller shows its own notification instead when this fails.
base::Error Show(platform::Platform& p, std::string_view title, std::string_view body,
                 bool urgent = false);

// Sets, and reads back, the identity property of a shortcut file.
base::Error SetShortcutAppID(platform::Platform& p, std::string_view path, std::string_view id);
base::Result<std::string> ShortcutAppID(platform::Platform& p, std::string_view path);

// The shell property key and text value as Windows lays them out.
using propertyKey = platform::PropertyKey;
using propVariantLPWSTR = platform::PropVariant;

}  // namespace davevizida::winnotify
