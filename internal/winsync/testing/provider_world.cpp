/*
 * Builds a simulated platform over a temporary folder and makes providers that reach it through a
 * reply log. The constructor stops at the first failure and keeps it in setup, so a test looks at
 * ready() before it relies on the engine. make() joins the reply log, the engine or null, and the
 * scripted parts into a provider, and leaves its loop in loop. place() goes to the simulation
 * directly, beside any provider.
 */
#include "internal/winsync/testing/provider_world.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/testkit/matchers.h"
#include "internal/winsync/names.h"
#include "internal/winsync/task_counter.h"
#include "internal/winsync/task_group.h"
#include "internal/winsync/task_pool.h"
#include "internal/winsync/transfers.h"
#include "internal/winsync/win_fs.h"

namespace davevizida::winsync {

namespace pf = platform;

int providerTesting::handlersRunning(Provider& p) {
  return p.handlers->running();
}

int providerTesting::handlersQueued(Provider& p) {
  // The four queues are asked one after another, so the sum is not a single snapshot while
  // handlers are moving.
  return p.fetches->queued() + p.ownFetches->queued() + p.deletes->queued() + p.renames->queued();
}

void providerTesting::closeHandlers(Provider& p, bool closed) {
  if (closed) {
    p.handlers->close();
  } else {
    p.handlers->reopen();
  }
}

size_t providerTesting::transfersActive(Provider& p) {
  return p.transfers->size();
}

providerWorld::providerWorld(pf::SimOptions o) {
  scoped.emplace(dir.file("platform"));
  std::string volume = dir.file("c");
  ::mkdir(volume.c_str(), 0700);
  // A stateDir given by the test is kept, but the clock is replaced by the world's own in any
  // case.
  if (o.stateDir.empty()) o.stateDir = dir.file("cloudfiles");
  o.clock = &clock;
  sim = std::make_unique<pf::SimPlatform>(o);
  // The log keeps a reference to the simulation, so sim has to exist first.
  replies = std::make_unique<replyLog>(*sim);
  // After a failure here eng stays null, and make() then passes a null engine even when one is
  // asked for.
  if ((setup = sim->AddVolume("C:", volume))) return;
  auto opened = syncengine::Engine::Open(remote, dir.file("sync.db"), {});
  if (!opened) {
    setup = opened.error();
    return;
  }
  eng = std::move(*opened);
}

providerWorld::~providerWorld() {
  // The simulation's callback threads end first: a late one still reaches
  // the platform the providers were given, the reply log, which would
  // otherwise be gone before them.
  sim.reset();
  if (eng) base::Ignore(eng->Close());  // the test is over; nothing was written
}

Options providerWorld::options() {
  Options o;
  o.ProviderID = std::string(kWorldProviderID);
  o.AccountID = std::string(kWorldAccount);
  o.StateDir = dir.file("state");
  o.Logger = logs.logger();
  return o;
}

providerParts providerWorld::parts() {
  // The maker holds the address of loop and writes it for each loop it makes, so it must not
  // outlive the world. The entry is shared by all providers made from these parts.
  return {scriptedMaker(clock, &loop), entry};
}

std::unique_ptr<Provider> providerWorld::make(bool withEngine, std::optional<Options> opt,
                                              std::string_view root) {
  // Options given by the caller replace options() as a whole; nothing is merged, so they need
  // their own IDs, state folder and logger.
  return newProvider(*replies, withEngine ? eng.get() : nullptr, root, opt ? *opt : options(),
                     parts());
}

syncengine::Item worldItem(std::string id, std::string path, int64_t size, bool folder) {
  syncengine::Item it;
  it.ID = std::move(id);
  it.Path = path;
  it.Name = std::string(baseName(path));
  it.IsFolder = folder;
  it.Size = folder ? 0 : size;
  // A size of 5 gives "v1-5", so two files of equal size have equal versions. ParentID is left
  // unset.
  it.Version = folder ? "folder" : "v1-" + std::to_string(size);
  return it;
}

void providerWorld::place(std::string_view parent, const std::vector<syncengine::Item>& items,
                          std::string_view root) {
  taskGroup tasks;
  // Built on the simulation, not on the reply log, so its work leaves no records there.
  winFS view(*sim, std::string(root), nullptr, tasks, {});
  for (const base::Error& err : view.CreatePlaceholders(parent, items)) ASSERT_OK(err);
  tasks.Stop();
}

std::string providerWorld::linuxPath(std::string_view windows) {
  auto p = sim->LinuxPath(windows);
  // A path that cannot be mapped gives an empty string; the error itself is dropped.
  return p ? *p : std::string();
}

}  // namespace davevizida::winsync
