// The errors that cross the agent's boundary.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace davevizida::agent {

// No saved e-mail, or no saved password for it.
inline const base::Error ErrSignedOut = base::New("not signed in to Nimbo");

// The refusal of sign-out, unmount, mode switch and uninstall while uploads
// wait. Found with base::As<PendingUploadsError>.
class PendingUploadsError : public base::ErrorDetail {
 public:
  PendingUploadsError(int64_t files, int64_t bytes) : Files(files), Bytes(bytes) {}
  // "%d file(s) (%s) have not finished uploading to Nimbo".
  std::string Text() const override;

  int64_t Files;
  int64_t Bytes;
};

// Marks a mount failure that retrying cannot fix (rclone missing or too old,
// an unusable mount point, no Cloud Files); the agent then stops retrying and
// shows "stopped". Its text and its unwrapping are those of the wrapped
// error: base::MakeError<configError>(err).
class configError : public base::ErrorDetail {
 public:
  explicit configError(base::Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  std::vector<base::Error> Unwrap() const override { return {err_}; }

 private:
  base::Error err_;
};

// Whether err is, or wraps, a configError.
bool isConfigError(const base::Error& err);

// Sizes in decimal units with one decimal: "999 B", "1.0 KB", "123.5 MB".
std::string HumanBytes(int64_t n);
// Counts with "," between groups of three digits: "1,234,567", "-1,234".
std::string HumanCount(int64_t n);

}  // namespace davevizida::agent
