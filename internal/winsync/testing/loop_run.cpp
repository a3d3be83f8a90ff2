/*
 * Forwards to a loopWorld and to the provider it builds, keeping both types out of the header's
 * users. start comes before quietDown, advance and steps, which work on the loop made for the
 * provider.
 */
#include "internal/winsync/testing/loop_run.h"

#include "internal/winsync/testing/loop_world.h"

namespace davevizida::winsync {

loopRun::loopRun(std::shared_ptr<syncengine::Remote> store)
    : l(std::make_unique<loopWorld>(std::move(store))) {}

// Stops the provider while the world it borrows from still exists; a run that was not started has
// none to stop.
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
  // A missing file and an empty one both read as empty text, so neither counts as saved.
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

base::Result<int64_t> loopRun::readThrough(std::string_view rel) {
  platform::SimProgram reader(*l->w.sim, 7070);
  auto h = reader.Fs().CreateFile(windowsPath(kWorldRoot, rel), platform::kGenericRead,
                                  platform::kFileShareRead, platform::kOpenExisting, 0);
  if (!h) return base::Fail(h.error());
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  base::Error err;
  for (;;) {
    auto n = reader.Fs().ReadFile(*h, buf.data(), static_cast<uint32_t>(buf.size()));
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  base::Ignore(reader.Fs().CloseHandle(*h));  // a read-only handle: nothing to lose
  // Checked after the close so the handle is released on failure too; the bytes counted so far are
  // dropped.
  if (err) return base::Fail(err);
  return total;
}

}  // namespace davevizida::winsync
