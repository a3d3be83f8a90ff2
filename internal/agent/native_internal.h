// The Explorer-folder mode's own pieces: what sign-out does with the files
// that were only on this computer, and the keep walk both modes share.
#pragma once

#ifndef DZ_PACKAGE_AGENT
#error "internal/agent/native_internal.h is private to the agent package"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/backend.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace davevizida::platform {
class Platform;
}

namespace davevizida::agent {

// Leftovers at sign-out -------------------------------------------------------

// The system's and office programs' scratch files, by a file's name.
bool junkName(std::string_view name);
// The files under a path (a file counts as one) that are not scratch files;
// links count as one and are never followed.
int64_t countFiles(std::string_view path);
// A path in the folder that is not taken now: the name, else "%s (%d)%s"
// with n = 2, 3, ...
std::string freeName(std::string_view dir, std::string_view name);
// Moves an item into dir under its name or the next free "%s (%d)%s",
// never replacing anything: a rename that refuses to replace, else (across
// file systems) a copy flushed to disk before the original is deleted. The
// path it landed at.
base::Result<std::string> moveNoReplace(const std::string& from, std::string_view dir,
                                        std::string_view name);
// "Nimbo Zovaz leftovers" in the user's Documents folder.
std::string localOnlyDest();
// Moves the folder's entries into the leftovers folder, never over what is
// there; the number of files moved and the failures joined.
base::WithError<int64_t> moveLocalOnly(std::string_view folder, std::string_view dest);
// The note for the user after sign-out; empty when there is nothing to say.
std::string localOnlyNote(int64_t moved, std::string_view dest, std::string_view folder,
                          const base::Error& err);

// Keep passes -----------------------------------------------------------------

// A keep that failed after finding files: the error of Keep carries the
// counts, so that the pin shows how far the keep got.
class keepPartial : public base::ErrorDetail {
 public:
  keepPartial(KeepResult result, base::Error cause) : Result(result), Cause(std::move(cause)) {}
  std::string Text() const override { return Cause.Text(); }
  std::vector<base::Error> Unwrap() const override { return {Cause}; }
  KeepResult Result;
  base::Error Cause;
};
// The Keep answer of a walk: the result, or its error with the counts.
base::Result<KeepResult> keepAnswer(base::WithError<KeepResult> walked);

using keepStep = std::function<base::Error(const std::string& local, int64_t size)>;
// Walks the pinned path below root (a mount point or the folder's root) and
// runs the step on every file, counting what it finds.
base::WithError<KeepResult> keepTree(const base::Context& ctx, std::string_view root,
                                     std::string_view path, const keepStep& step);
// Whether the path is a folder below root; "the drive is not running" for an
// empty root.
base::Result<bool> lookupLocal(std::string_view root, std::string_view path);
// Whether rclone's cache metadata record shows the file held whole.
bool vfsCachedWhole(const std::string& metaFile, int64_t size);

// Reads a file in 8 KiB reads, testing the context before each, into
// nothing; the bytes read.
class ctxReader {
 public:
  ctxReader(const base::Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
  // One read of at most n bytes; 0 at the end.
  base::Result<size_t> Read(char* buffer, size_t n);
  // Reads to the end; the count read so far comes with an error.
  base::WithError<int64_t> Drain();

 private:
  const base::Context& ctx_;
  int fd_;
};

// The drive mode's keep of a pinned path through the mount.
struct driveKeepInput {
  std::string mountPoint;
  std::string meta;  // rclone's metadata folder of the remote; empty when none
};
base::WithError<KeepResult> driveKeep(const base::Context& ctx, const driveKeepInput& in,
                                      std::string_view path);

// The native mode -------------------------------------------------------------

inline constexpr std::string_view kNativeProviderID = "{6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14}";
inline const base::Error ErrFolderNotConnected = base::New("the Nimbo folder is not connected");

// The account key of an e-mail address: lower case, "@" as "_at_", "/", "\"
// and ":" as "_".
std::string nativeAccountKey(std::string_view email);

// Where the provider's sync root is and how the folder the user opens is
// served from it.
struct nativePlace {
  // The platform the provider runs on.
  platform::Platform* platform = nullptr;
  // The root as the provider names it ("C:\..."), and its folder here.
  std::string providerRoot;
  // The folder the user opens (the status's location).
  std::string userRoot;
  // Presents the provider's root at the user's folder while it is served,
  // and takes it away; none when the two are one folder.
  std::function<base::Error(const base::Context&)> present;
  std::function<base::Error()> withdraw;
  // The provider root's local folder, for the walks of the keep.
  std::string localRoot;
  // Moves what a release left in localRoot into userRoot; none when they
  // are one folder.
  std::function<base::Error()> unpack;
};

std::shared_ptr<Backend> newNativeBackendAt(const paths::Dirs& dirs, const Deps& deps,
                                            const logging::Logger& log, nativePlace place);

}  // namespace davevizida::agent
