/*
 * Gives the process core a backend whose Start fails with a configuration error, while its other
 * calls answer as an idle backend would: no stats, nothing pending, no error. The factory makes a
 * new object per call and looks at none of its arguments, so directories, dependencies and logger
 * play no part.
 */
#include "internal/cli/native_standin.h"

#include "internal/agent/backend.h"
#include "internal/agent/errors.h"

namespace davevizida::cli {

namespace {

class standIn : public agent::Backend {
 public:
  std::optional<agent::Stats> Check(const base::Context&) override { return std::nullopt; }
  base::WithError<int> Expedite(const base::Context&) override { return {0, {}}; }
  base::Error Forget(const base::Context&) override { return {}; }
  std::string Name() override { return "native"; }
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context&) override {
    // An empty list counts as success here, not as an error.
    return std::vector<rclone::QueueItem>{};
  }
  base::Error Refresh(const base::Context&) override { return {}; }
  base::Result<agent::Started> Start(const base::Context&, const nimbo::Account&,
                                     const config::Settings&, const nimbo::Info&) override {
    return base::Fail(base::MakeError<agent::configError>(
        base::New("the Explorer folder mode (native) is not in this build yet")));
  }
  base::Error Stop(const base::Context&) override { return {}; }
};

}  // namespace

agent::BackendFactory nativeStandIn() {
  return [](const paths::Dirs&, const agent::Deps&, const logging::Logger&) {
    return std::make_shared<standIn>();
  };
}

}  // namespace davevizida::cli
