// What the desktop's stand-ins read from files others may have written or
// damaged: shortcut (.desktop) files, whose identity line a save rewrites,
// the clipboard's item file, and documents given to the XML reader of
// notifications. The first byte picks which one the rest becomes.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_platform.h"
#include "internal/platform/clipboard.h"
#include "internal/platform/combase.h"
#include "internal/platform/root.h"
#include "internal/platform/win_platform.h"
#include "internal/winnotify/winnotify.h"
#include "internal/winrt/winrt.h"

namespace platform = davevizida::platform;
namespace winrt = davevizida::winrt;
namespace winnotify = davevizida::winnotify;
namespace fs = std::filesystem;

namespace {

std::string root;
std::unique_ptr<platform::Platform> linux;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = FuzzScratchRoot("fuzz");
  linux = platform::NewNoCloudPlatform();
  fs::create_directories(root + "/platform/users/fuzz/clipboard");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = FuzzInput(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {  // a shortcut file
      const std::string path = root + "/link.desktop";
      FuzzPut(path, input);
      (void)winnotify::ShortcutAppID(*linux, path);
      if (!winnotify::SetShortcutAppID(*linux, path, winnotify::AppID)) {
        auto id = winnotify::ShortcutAppID(*linux, path);
        FUZZ_CHECK(id.has_value() && *id == winnotify::AppID, "the identity did not read back");
      }
      break;
    }
    case 1: {  // the clipboard's items
      FuzzPut(root + "/platform/users/fuzz/clipboard/items.json", input);
      (void)platform::ClipboardItems();
      break;
    }
    case 2: {  // a document for the XML reader
      (void)winrt::Do(*linux, [&]() -> davevizida::base::Error {
        auto doc =
            winrt::Activate(*linux, platform::kXmlDocumentClass, platform::kIIDXmlDocumentIO);
        FUZZ_CHECK(doc.has_value(), "no XML document");
        auto text = winrt::NewHString(*linux, input);
        if (text) {
          (void)doc->Call(6, {text->h});
          text->Delete(*linux);
        }
        doc->Release();
        return {};
      });
      break;
    }
  }
  return 0;
}
