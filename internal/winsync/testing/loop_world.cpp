#include "internal/winsync/testing/loop_world.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/winsync/names.h"

namespace davevizida::winsync {

using namespace std::chrono_literals;

loopWorld::loopWorld(std::shared_ptr<syncengine::Remote> base) {
  if ((setup = w.ready())) return;
  // The engine stamps and ages its listings by the world's clock.
  base::Ignore(w.eng->Close());  // nothing was written yet
  w.eng.reset();
  store = std::make_shared<lossyRemote>(base ? base : w.remote);
  syncengine::Options eo;
  eo.Now = [this] { return w.clock.Now(); };
  eo.Clock = &w.clock;
  auto opened = syncengine::Engine::Open(store, w.dir.file("loop.db"), eo);
  if (!opened) {
    setup = opened.error();
    return;
  }
  w.eng = std::move(*opened);
}

loopWorld::~loopWorld() = default;

base::Error loopWorld::ready() const {
  return setup;
}

providerParts loopWorld::parts() {
  providerParts parts;
  parts.shell = w.entry;
  parts.loop = [this](syncengine::Engine& eng, std::shared_ptr<localFS> view, std::string_view root,
                      const Options& opt) {
    auto made = std::make_unique<syncer>(*w.replies, eng, std::move(view), std::string(root), opt);
    loop = made.get();
    return made;
  };
  return parts;
}

std::unique_ptr<Provider> loopWorld::make() {
  return newProvider(*w.replies, w.eng.get(), kWorldRoot, w.options(), parts());
}

bool loopWorld::eventually(const std::function<bool()>& pred, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool loopWorld::settled() {
  return eventually([&] { return loop->idle() && w.clock.Sleepers() >= 1; });
}

bool loopWorld::delivered() {
  // Change records come in the order the changes were made: once the
  // marker's has reached the loop, so have all before it. The name is one
  // the loop ignores, so the marker itself plans nothing.
  std::string name = "~$mark" + std::to_string(++barriers);
  std::ofstream(local(name)) << "x";
  if (!eventually([&] {
        for (const std::string& rel : loop->deb.rels())
          if (rel == name) return true;
        return false;
      })) {
    std::fprintf(stderr, "the watcher did not report %s (%zu paths waiting)\n", name.c_str(),
                 loop->deb.len());
    return false;
  }
  return settled();
}

bool loopWorld::advance(base::Duration d) {
  if (!settled()) return false;
  base::SteadyClock::time_point until = loop->sleepsUntil();
  uint64_t woke = loop->wakeUps();
  w.clock.Advance(d);
  // A sleep that the move ended is over only once the loop has woken.
  if (w.clock.Steady() >= until && !eventually([&] { return loop->wakeUps() > woke; }))
    return false;
  return settled();
}

bool loopWorld::quietDown() {
  for (int round = 0; round < 100; ++round) {
    if (!delivered()) return false;
    int64_t steps = loop->steps();
    // Everything touched by now is due after one quiet period.
    if (!advance(loop->opt.Debounce + 1ms)) return false;
    if (loop->deb.len() == 0 && loop->steps() == steps) return true;
  }
  return false;
}

bool loopWorld::openGate(Provider& prov) {
  if (!eventually([&] { return providerTesting::handlersRunning(prov) == 0; })) return false;
  // The gate's timer may be set only just after the handler is counted out:
  // move the clock again until it has fired.
  for (int i = 0; i < 20; ++i) {
    w.clock.Advance(1s);
    if (eventually([&] { return loop->quiet().counted() == 0; }, 1s)) return true;
  }
  return false;
}

std::string loopWorld::stateFile() {
  std::ifstream in(w.dir.file("state") + "/winsync.json");
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string loopWorld::stored(std::string_view name) {
  auto got = w.remote->Get(base::Context(), name, 0, -1);
  if (!got) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = got->body->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::string loopWorld::local(std::string_view rel) {
  return w.linuxPath(windowsPath(kWorldRoot, rel));
}

}  // namespace davevizida::winsync
