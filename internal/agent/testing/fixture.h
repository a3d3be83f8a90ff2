// What the agent's tests share: a clock that never waits, a scripted store
// probe, a status recorder, and a fixture with an agent over temporary
// folders, a private platform root and a fake drive backend.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/settings.h"
#include "internal/creds/creds.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/platform/root.h"
#include "internal/testkit/fakebackend/fake_backend.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::agent::testing {

// A clock whose sleeps pass at once (moving the time on) unless the context
// has ended; it remembers every sleep.
class AutoClock : public base::Clock {
 public:
  base::Time Now() override {
    std::lock_guard lock(mu_);
    return start_.Add(elapsed_);
  }
  base::SteadyClock::time_point Steady() override {
    std::lock_guard lock(mu_);
    return base::SteadyClock::time_point(
        std::chrono::duration_cast<base::SteadyClock::duration>(elapsed_));
  }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    if (base::Error err = ctx.Err()) return err;
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    elapsed_ += d;
    return {};
  }
  std::vector<base::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  base::Time start_ = base::Time::Unix(1767225600, 0).Local();
  base::Duration elapsed_{};
  std::vector<base::Duration> sleeps_;
};

// The store probe of Deps, scripted: one-shot results first, then the
// standing one; every call's account is recorded.
class ProbeScript {
 public:
  ProbeFunc Func() {
    return [this](const base::Context& ctx, std::string_view,
                  const nimbo::Account& account) -> base::Result<nimbo::Info> {
      if (base::Error err = ctx.Err()) return base::Fail(err);
      std::lock_guard lock(mu_);
      calls_.push_back(account);
      if (!script_.empty()) {
        base::WithError<nimbo::Info> r = script_.front();
        script_.pop_front();
        if (r.err) return base::Fail(r.err);
        return r.value;
      }
      if (err_) return base::Fail(err_);
      return info_;
    };
  }
  void Once(base::Error err) {
    std::lock_guard lock(mu_);
    script_.push_back({{}, err});
  }
  void Once(nimbo::Info info) {
    std::lock_guard lock(mu_);
    script_.push_back({info, {}});
  }
  void Always(base::Error err) {
    std::lock_guard lock(mu_);
    err_ = err;
  }
  void Always(nimbo::Info info) {
    std::lock_guard lock(mu_);
    info_ = info;
    err_ = {};
  }
  std::vector<nimbo::Account> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<base::WithError<nimbo::Info>> script_;
  nimbo::Info info_;
  base::Error err_;
  std::vector<nimbo::Account> calls_;
};

// Every status a listener saw, in order.
class Recorder {
 public:
  Agent::Listener Listener() {
    return [this](const Status& s) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      cv_.notify_all();
    };
  }
  std::vector<Status> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The states in order, repeats collapsed.
  std::vector<std::string> States() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Status& s : seen_)
      if (out.empty() || out.back() != s.State.String()) out.push_back(s.State.String());
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // Waits (at most 10 s) until some status seen satisfies pred.
  bool WaitFor(const std::function<bool(const Status&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const Status& s : seen_)
        if (pred(s)) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> seen_;
};

inline constexpr const char* kEmail = "ana@example.com";
inline constexpr const char* kPassword = "correct horse";

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.emplace(tmp_.file("platform"), "ana");
    dirs = paths::Under(tmp_.file("home"));
    drive = testkit::FakeBackend::Make("fake drive");
    deps.Probe = probe.Func();
    deps.Drive = drive->Factory();
    deps.Clock = &clock;
    deps.Autostart = autostartManager;
  }

  // A new agent over the folders with the current deps.
  std::unique_ptr<Agent> MakeAgent(logging::Logger log = {}) {
    auto a = Agent::New(dirs, std::move(log), deps);
    EXPECT_TRUE(a) << a.error().Text();
    if (!a) return nullptr;
    return std::move(*a);
  }

  // Settings written before the agent starts.
  void WriteSettings(const std::function<void(config::Settings&)>& change) {
    config::Settings s = config::Defaults();
    change(s);
    ASSERT_OK(config::Save(dirs.SettingsFile(), s));
  }
  // A saved login, as an earlier sign-in leaves it: settings and the
  // password in the owner-only file.
  void WriteLogin(std::string email = kEmail, std::string password = kPassword,
                  const std::function<void(config::Settings&)>& more = {}) {
    WriteSettings([&](config::Settings& s) {
      s.Email = email;
      s.CredentialStore = "file";
      if (more) more(s);
    });
    ASSERT_OK(FileStore().Set(email, password));
  }
  creds::File FileStore() { return creds::File(dirs.CredentialsFile()); }
  std::unique_ptr<creds::Store> Keyring() { return creds::Open("keyring", ""); }

  testkit::TempDir tmp_;
  std::optional<platform::ScopedRoot> root_;
  paths::Dirs dirs;
  AutoClock clock;
  ProbeScript probe;
  std::shared_ptr<testkit::FakeBackend> drive;
  std::shared_ptr<autostart::Noop> autostartManager = std::make_shared<autostart::Noop>();
  Deps deps;
  base::Context ctx;
};

}  // namespace davevizida::agent::testing
