// The commands that look after the installation: start at login, the
// update check, the doctor's checks, and the installer's stamping of the
// program's identity on a shortcut.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/maintenance.h is private to the cli package"
#endif

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/paths/paths.h"
#include "internal/update/checker.h"

namespace davevizida::cli {

// One line for the offer the checker finds.
base::Error runUpdateCheck(const base::Context& ctx, const update::Checker& checker,
                           std::FILE* out);

// Every check's line, then "some checks failed" when one that counts did.
base::Error runDoctor(const base::Context& ctx, std::FILE* out, const std::string& authURL);
std::pair<bool, std::string> dataFoldersCheck(const paths::Dirs& dirs);
// The drive's file-system driver: WinFsp where it is registered, else
// FUSE.
std::pair<bool, std::string> fuseCheck();
// WinFsp's install folder as the registry names it; empty when none.
std::string winfspPath();

base::Error cmdAutostart(const std::vector<std::string>& args);
base::Error cmdUpdate(const std::vector<std::string>& args);
base::Error cmdDoctor(const std::vector<std::string>& args);
base::Error cmdShortcutAppID(const std::vector<std::string>& args);

}  // namespace davevizida::cli
