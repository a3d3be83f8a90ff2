/*
 * Gives an installation its lasting identifier: 32 hexadecimal digits made from 16 random bytes,
 * stored in a file and read back on later calls.
 */
#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/update/checker.h"

namespace davevizida::update {

base::Result<std::string> InstallID(std::string_view folder) {
  const std::string path = (std::filesystem::path(folder) / "install-id").string();
  base::Result<std::string> content = config::ReadFile(path);
  // A missing file leads on to a new identifier; another read error ends here, so that an existing
  // one is not replaced.
  if (!content && !base::Is(content.error(), base::ErrNotExist)) return base::Fail(content.error());
  if (content) {
    const std::string_view id = base::TrimSpace(*content);
    // Content of another length or form is no error; it is replaced below.
    if (id.size() == 32 && base::HexDecode(id)) return std::string(id);
  }
  base::Result<std::string> id = base::RandomHex(16);
  if (!id) return base::Fail(id.error());
  if (base::Error err = config::MkdirAll(folder, 0700)) return base::Fail(err);
  if (base::Error err = config::WriteFileAtomic(path, *id + "\n", 0600)) return base::Fail(err);
  return *id;
}

}  // namespace davevizida::update
