// The share command: links to files and folders made, reused, listed and
// revoked; with "--copy --notify" also the body of the file manager's
// "Copy Nimbo link" menu entry.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/share.h is private to the cli package"
#endif

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiv2/records.h"
#include "internal/apiv2/session.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/cli/prompter.h"

namespace davevizida::cli {

struct shareOpts {
  std::string path;
  std::string expires;
  bool password = false;
  bool viewOnly = false;
  int64_t maxDownloads = 0;
  bool list = false;
  std::string revoke;
  bool json = false;
  bool copy = false;
  bool notify = false;
  // Set only with "--notify": receives the sentence of copiedMessage.
  std::function<void(const std::string&)> report;
  std::FILE* notes = stderr;

  // Options that make a new link rather than reuse the item's.
  bool hasLinkOptions() const;
};

// Writes the clipboard; replaceable so that a test can watch or refuse it.
extern std::function<base::Error(std::string_view)> writeClipboard;

base::Result<shareOpts> parseShareArgs(const std::vector<std::string>& args, std::FILE* errOut);
base::Result<base::Time> parseExpiry(std::string_view text, const base::Time& now);
base::Result<std::string> sharePassword(prompter& p);
base::Error runShare(const base::Context& ctx, apiv2::Session& session, prompter& p,
                     const std::vector<std::string>& roots, std::FILE* out, const shareOpts& opts);
std::string copiedMessage(std::string_view path, bool reused, const apiv2::Share& share);
std::string describeLink(std::string_view path, const apiv2::Share& share);
base::Error shareErr(const base::Error& err);

// Tells the user outside the console: a failure at once in a dialog, a
// report through the running instance's notifications, else in a dialog.
void notifyUser(const base::Context& ctx, const std::string& text, bool failure);
// A notification of its own; whether one was shown (else the text went to
// standard error).
bool showDialog(const std::string& title, const std::string& text, bool failure);

base::Error cmdShare(const std::vector<std::string>& args);

}  // namespace davevizida::cli
