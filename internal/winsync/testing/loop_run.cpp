#include "internal/winsync/testing/loop_run.h"

#include "internal/winsync/testing/loop_world.h"

namespace davevizida::winsync {

loopRun::loopRun(std::shared_ptr<syncengine::Remote> store)
    : l(std::make_unique<loopWorld>(std::move(store))) {}

loopRun::~loopRun() {
  stop();
}

base::Error loopRun::ready() const {
  return l->ready();
}

base::Error loopRun::start() {
  prov = l->make();
  return prov->Start(base::Context());
}

void loopRun::stop() {
  if (prov) base::Ignore(prov->Stop());  // always succeeds
}

bool loopRun::saved() {
  return !l->stateFile().empty();
}

bool loopRun::waitSaved(std::chrono::seconds limit) {
  return loopWorld::eventually([&] { return saved(); }, limit);
}

std::string loopRun::localRoot() {
  return l->local("");
}

bool loopRun::quietDown() {
  return l->quietDown();
}

bool loopRun::advance(base::Duration d) {
  return l->advance(d);
}

int64_t loopRun::steps() {
  return l->loop->steps();
}

size_t loopRun::cloudFilesCalls() {
  return l->w.sim->CfCalls().size();
}

}  // namespace davevizida::winsync
