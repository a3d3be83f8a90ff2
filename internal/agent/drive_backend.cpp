// The drive mode until rclone's daemon is driven from here: it cannot start,
// in a way that retrying does not fix, and it clears the drive's cache.
#include <filesystem>
#include <system_error>

#include "internal/agent/agent.h"
#include "internal/agent/internal.h"

namespace davevizida::agent {

namespace {

class standInDrive : public Backend {
 public:
  explicit standInDrive(paths::Dirs dirs) : dirs_(std::move(dirs)) {}

  // No statistics at all, as opposed to a Stats with zero counts, since there is no running drive
  // to report on.
  std::optional<Stats> Check(const base::Context&) override { return std::nullopt; }
  base::WithError<int> Expedite(const base::Context&) override { return {}; }
  // A cache folder that does not exist counts as removed: remove_all sets no error for a missing
  // path. When a removal fails partway, what was deleted before it stays deleted.
  base::Error Forget(const base::Context&) override {
    std::error_code ec;
    std::filesystem::remove_all(dirs_.VFSCache(), ec);
    if (ec) return base::PathErrorFromErrno("remove", dirs_.VFSCache(), ec.value());
    return {};
  }
  std::string Name() override { return "rclone"; }
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context&) override {
    return std::vector<rclone::QueueItem>{};
  }
  base::Error Refresh(const base::Context&) override { return {}; }
  // The configError wrapper is what makes isConfigError true for this failure; a plain error with
  // the same text would look like one worth retrying.
  base::Result<Started> Start(const base::Context&, const nimbo::Account&, const config::Settings&,
                              const nimbo::Info&) override {
    return base::Fail(base::MakeError<configError>(
        base::New("the drive mode is not available in this build of Nimbo Zovaz")));
  }
  base::Error Stop(const base::Context&) override { return {}; }

 private:
  paths::Dirs dirs_;
};

}  // namespace

// The dependencies and the logger are not used; each call makes a separate backend with its own
// copy of the directories.
std::shared_ptr<Backend> newRcloneBackend(const paths::Dirs& dirs, const Deps&,
                                          const logging::Logger&) {
  return std::make_shared<standInDrive>(dirs);
}

}  // namespace davevizida::agent
