/*
 * Checks the table, the registry, the request copy, the path and alignment helpers and the error
 * codes directly, then the callbacks end to end on a simulated platform. CallbackTest starts a
 * provider with a scripted sync loop: file operations by simulated programs raise callbacks, hooks
 * on the loop decide what the handlers get, and the tests read the recorded replies, loop calls
 * and logs. RawCallbackTest calls the table's functions itself. Handlers run on other threads, so
 * a test has to wait for them before it reads their results, and the platform's time-outs pass
 * when a test advances the simulated clock.
 */
#include "internal/winsync/callbacks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/http.h"
#include "internal/testkit/matchers.h"
#include "internal/winsync/identity.h"
#include "internal/winsync/names.h"
#include "internal/winsync/task_group.h"
#include "internal/winsync/testing/provider_world.h"
#include "internal/winsync/win_fs.h"
#include "pkg/nimbo/errors.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {
namespace {

namespace pf = platform;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int64_t kMiB = 1 << 20;

// Polls a condition that another task brings about; bounded.
template <class Pred>
bool eventually(Pred pred) {
  // Up to 3000 sleeps of 10 ms, about 30 seconds of real time; the simulated clock plays no part.
  // The last look after the loop catches a change during the final sleep.
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(Callbacks, TheTableIsBuiltOnceInTheRegisteredOrder) {
  const cfCallbackRegistration* table = callbacks();
  EXPECT_EQ(table, callbacks());
  // Written as numbers, not as the constants the table is built from, so that a wrong constant
  // shows too. The last is the NONE entry, the one row without a function.
  const uint32_t want[] = {0, 2, 3, 9, 10, 11, 0xFFFFFFFF};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(table[i].Type, want[i]) << i;
    EXPECT_EQ(table[i].Callback == nullptr, i == 6) << i;
  }
}

// Null providers are enough here, because providerFor enters the handler count only for a provider
// that is set. The registry is shared by the whole process, so keys are compared with each other
// and not with fixed numbers.
TEST(Callbacks, RegistryKeysCountUpAndAreNeverReused) {
  auto none = pf::NewNoCloudPlatform();
  uintptr_t a = addProvider(nullptr, *none);
  uintptr_t b = addProvider(nullptr, *none);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(b, a + 1);
  removeProvider(a);
  // Greater than b although a was removed just before: the freed key is not handed out again.
  EXPECT_GT(addProvider(nullptr, *none), b);
  // A key that was registered still names its platform; one never
  // registered names nothing.
  EXPECT_EQ(providerFor(a).platformOf(), none.get());
  EXPECT_EQ(providerFor(a).get(), nullptr);
  EXPECT_EQ(providerFor(0).platformOf(), nullptr);
  EXPECT_EQ(providerFor(b + 1000000).platformOf(), nullptr);
}

// Only a path with exactly one leading backslash gets the volume; the empty, UNC and relative ones
// come back as they were.
TEST(Callbacks, AbsCallbackPathPutsTheVolumeBeforeARootedPath) {
  struct Case {
    std::u16string volume, path;
    std::string want;
  } cases[] = {
      {u"C:", u"\\Users\\a\\Nimbo\\x.txt", "C:\\Users\\a\\Nimbo\\x.txt"},
      {u"C:", u"", ""},
      {u"C:", u"\\\\server\\share\\x", "\\\\server\\share\\x"},
      {u"C:", u"relative\\x", "relative\\x"},
      {u"D:", u"\\", "D:\\"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(absCallbackPath(c.volume.c_str(), c.path.c_str()), c.want) << c.want;
  EXPECT_EQ(absCallbackPath(nullptr, nullptr), "");
  // A path that runs on without its NUL is not read past Windows' limit.
  std::u16string endless(40000, u'a');
  // With one leading backslash the text would qualify for the volume, so the empty result can only
  // come from the limit: 40000 units without a NUL exceed 32767.
  endless[0] = u'\\';
  EXPECT_EQ(absCallbackPath(u"C:", endless.data()), "");
}

// 5000 and 5100 are the two ends of a read of 100 bytes at 5000, which widens to 4096 up to 8192.
// Values already on a boundary must not move to the next page.
TEST(Callbacks, AlignmentWidensToWholePages) {
  EXPECT_EQ(alignDown(5000), 4096);
  EXPECT_EQ(alignUp(5100), 8192);
  EXPECT_EQ(alignDown(4096), 4096);
  EXPECT_EQ(alignUp(4096), 4096);
  EXPECT_EQ(alignUp(0), 0);
  // A plain remainder would leave -1 at 0; rounding down has to go below it.
  EXPECT_EQ(alignDown(-1), -4096);
  EXPECT_EQ(alignUp(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max());
}

// Starts from a full record whose members have different values, so that a mixed-up field shows.
// The tests then shorten the record or edit single members.
class CopyRequestTest : public ::testing::Test {
 protected:
  CopyRequestTest() {
    pf::SimOptions o;
    o.stateDir = dir.file("cf");
    sim = std::make_unique<pf::SimPlatform>(o);
    info.StructSize = sizeof(cfCallbackInfo);
    info.ConnectionKey = 11;
    info.TransferKey = 22;
    info.RequestKey = 33;
    info.FileSize = 44;
    info.VolumeDosName = u"C:";
    info.NormalizedPath = u"\\Nimbo\\a.txt";
    process.StructSize = sizeof process;
    process.ProcessId = sim->Process().CurrentProcessId();
    // The record points at a member of the fixture, so it stays valid and a test can change the
    // process between two copies.
    info.ProcessInfo = &process;
  }
  // Declared before sim and so destroyed after it, as sim keeps its state in this directory.
  testkit::TempDir dir;
  std::unique_ptr<pf::SimPlatform> sim;
  cfCallbackInfo info;
  pf::CfProcessInfo process;
};

TEST_F(CopyRequestTest, TakesWhatTheRecordHolds) {
  request r = copyRequest(*sim, info);
  EXPECT_EQ(r.connKey, 11);
  EXPECT_EQ(r.transferKey, 22);
  EXPECT_EQ(r.requestKey, 33);
  EXPECT_TRUE(r.newInfo);
  EXPECT_EQ(r.fileSize, 44);
  EXPECT_EQ(r.path, "C:\\Nimbo\\a.txt");
  EXPECT_TRUE(r.ownProcess);

  // The record now ends just before RequestKey: the key falls back to 0 and newInfo to false,
  // while the process is still known.
  info.StructSize = pf::kCfCallbackInfoSizeWithoutRequestKey;
  r = copyRequest(*sim, info);
  EXPECT_EQ(r.requestKey, 0);
  EXPECT_FALSE(r.newInfo);
  EXPECT_TRUE(r.ownProcess);

  // Below 144 bytes the process is not known, and nothing past the record
  // is read.
  info.StructSize = 100;
  r = copyRequest(*sim, info);
  EXPECT_FALSE(r.ownProcess);
  EXPECT_EQ(r.transferKey, 0);
  EXPECT_EQ(r.connKey, 11);
  EXPECT_EQ(r.fileSize, 44);
  EXPECT_EQ(r.path, "");
}

TEST_F(CopyRequestTest, TellsThisProcessFromOthers) {
  struct Case {
    std::string name;
    // Changes one thing in a complete process record. A size of 4 does not reach the process id,
    // so the id must not be used even though it would match.
    std::function<void()> edit;
    bool own;
  } cases[] = {
      {"this process", [] {}, true},
      {"another process", [&] { process.ProcessId += 1; }, false},
      {"no process record", [&] { info.ProcessInfo = nullptr; }, false},
      {"a record too short", [&] { process.StructSize = 4; }, false},
  };
  for (const Case& c : cases) {
    // Sets the process record back before each edit, so that no case depends on the one before.
    process.StructSize = sizeof process;
    process.ProcessId = sim->Process().CurrentProcessId();
    info.ProcessInfo = &process;
    c.edit();
    EXPECT_EQ(copyRequest(*sim, info).ownProcess, c.own) << c.name;
  }
}

TEST_F(CopyRequestTest, CopiesAnIdentityOfOneTo4096Bytes) {
  // One byte longer than the largest identity, so that the case of 4097 points at memory that
  // really exists.
  std::string blob(4097, 'i');
  for (uint32_t n : {0u, 1u, 4096u, 4097u}) {
    info.FileIdentity = blob.data();
    info.FileIdentityLength = n;
    // 4097 gives size 0 and not 4096: an identity that is too long is dropped whole.
    EXPECT_EQ(copyRequest(*sim, info).identity.size(), n <= 4096 ? n : 0) << n;
  }
  // A length without a pointer must give an empty identity too.
  info.FileIdentity = nullptr;
  info.FileIdentityLength = 10;
  EXPECT_EQ(copyRequest(*sim, info).identity, "");
}

// Several rows match more than one rule, and the order inside ntstatusFor decides them: a
// cancelled transport error is a cancellation, and a join of "outside" and "exists" gives the name
// collision because that sentinel stands earlier in the table.
TEST(NTStatusFor, TheFirstMatchingRowWinsThroughWrapsAndJoins) {
  auto http = [](int status) {
    return base::MakeError<nimbo::HTTPError>("GET", "a.txt", status, "");
  };
  // Takes a cause so that a cancellation can be hidden inside a transport error.
  auto transport = [](base::Error cause) {
    return base::MakeError<base::TransportError>("GET", "https://x/a", "connection refused", 7,
                                                 cause);
  };
  struct Case {
    std::string name;
    base::Error err;
    // Unsigned, so that the codes can be written in hex; the signed status is cast before it is
    // compared.
    uint32_t want;
  } cases[] = {
      {"none", {}, 0},
      {"cancelled", base::Wrap(base::ErrCanceled, "download"), 0xC000CF1B},
      {"deadline", base::ErrDeadlineExceeded, 0xC000CF1F},
      {"cancelled beats transport", transport(base::ErrCanceled), 0xC000CF1B},
      {"changed", base::Wrap(syncengine::ErrChanged, "move"), 0xC000CF08},
      {"changed here", ErrLocalChanged, 0xC000CF08},
      {"stale", newStaleError(syncengine::Item{}), 0xC000CF08},
      {"changed remotely", base::Wrapf(ErrChangedRemotely, "a: {}", ErrChangedRemotely),
       0xC000CF08},
      {"exists", base::Wrap(syncengine::ErrExists, "rename"), 0xC0000035},
      {"not empty", syncengine::ErrNotEmpty, 0xC0000101},
      {"invalid name", syncengine::ErrInvalidName, 0xC0000033},
      {"bad windows name", base::Wrap(ErrBadWindowsName, "\"a:b\""), 0xC0000033},
      {"not our identity", ErrNotOurIdentity, 0xC000CF0B},
      {"outside", base::Wrap(ErrOutsideRoot, "D:\\x"), 0xC000CF0B},
      {"401", base::Wrap(http(401), "download a.txt"), 0xC000CF0F},
      {"403", http(403), 0xC000CF0F},
      {"500", http(500), 0xC000CF12},
      {"403 joined after 500", base::Join({http(500), http(403)}), 0xC000CF0F},
      {"transport", base::Wrap(transport({}), "download"), 0xC000CF11},
      {"exists joined with outside", base::Join({ErrOutsideRoot, syncengine::ErrExists}),
       0xC0000035},
      {"anything else", base::New("disk on fire"), 0xC000CF12},
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<uint32_t>(ntstatusFor(c.err)), c.want) << c.name;
}

// Through the simulated platform ------------------------------------------------

// A hydration that waits until its context ends.
hydrateResult waitForTheEnd(const base::Context& ctx, std::string_view, std::string_view,
                            int64_t size, int64_t, int64_t, const sendFunc&) {
  // The predicate stays false, so only the end of the context ends the wait. The result then
  // reports no bytes sent and the context's error.
  std::condition_variable_any cv;
  std::mutex m;
  std::unique_lock lock(m);
  ctx.Wait(cv, lock, [] { return false; });
  return {0, size, ctx.Err()};
}

// Holds every hydration until the test opens the gate, counting how many
// run at once; then each serves its file as "r" bytes. With untilCancelled,
// a hold also ends with the request; otherwise only the gate ends it.
class heldReads {
 public:
  // Holds end only with the gate, not with their request.
  void throughCancel() {
    // Has to come before the first hydration: each one reads the flag once, when it begins to
    // wait.
    std::lock_guard lock(mu);
    untilCancelled = false;
  }
  // The returned function keeps a pointer to this object, which must outlive every hydration that
  // uses it.
  auto hook() {
    return [this](const base::Context& ctx, std::string_view, std::string_view, int64_t size,
                  int64_t, int64_t, const sendFunc& send) -> hydrateResult {
      {
        std::unique_lock lock(mu);
        // Raises the count and records the peak in one step under the lock, so no moment with more
        // hydrations at the gate is missed.
        most = std::max(most, ++now);
        if (untilCancelled) {
          // Returns when the gate opens or when the request's context ends, whichever is first.
          ctx.Wait(cv, lock, [&] { return open; });
        } else {
          cv.wait(lock, [&] { return open; });
        }
        // Lowered before the data is sent: running() counts the hydrations held at the gate, not
        // those sending.
        --now;
      }
      // A request cancelled during the hold sends nothing, even if the gate has opened since.
      if (ctx.Done()) return {0, size, ctx.Err()};
      std::string data(static_cast<size_t>(size), 'r');
      if (base::Error err = send(data, 0)) return {0, size, err};
      return {size, size, {}};
    };
  }
  // The gate stays open, so later hydrations pass without waiting; a second call does no harm.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int running() {
    std::lock_guard lock(mu);
    return now;
  }
  int peak() {
    std::lock_guard lock(mu);
    return most;
  }

 private:
  std::mutex mu;
  bool untilCancelled = true;
  std::condition_variable_any cv;
  bool open = false;
  int now = 0;
  int most = 0;
};

// Runs a started provider on the simulated platform. Most tests script the loop through w.loop,
// act through other and then look at the replies, the calls and the logs.
class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test when the simulated world cannot be set up; prov is then still null, which
    // TearDown allows for.
    if (base::Error e = w.ready()) GTEST_SKIP() << e.Text();
    prov = w.make();
    ASSERT_OK(prov->Start(base::Context()));
    // Start may return before the loop's task has run, so the tests begin once its "run" call is
    // recorded.
    ASSERT_TRUE(w.loop->waitFor("run"));
  }
  void TearDown() override {
    // Readers a failed test left behind end once their fetches may.
    held.release();
    // The readers are joined before Stop, and only after the gate was opened: a read held there
    // would keep the join from returning.
    finish();
    if (prov) {
      EXPECT_OK(prov->Stop());
    }
  }
  void place(std::string_view parent, const std::vector<syncengine::Item>& items) {
    w.place(parent, items);
  }
  // Keeps the order in which the replies were recorded, so tests can use the index as the number
  // of the chunk or answer.
  std::vector<recordedReply> repliesOf(uint32_t type) {
    std::vector<recordedReply> out;
    for (const recordedReply& r : w.replies->replies())
      if (r.type == type) out.push_back(r);
    return out;
  }
  // A move whose acknowledgement never reaches the platform: the platform
  // waits until its time-out, and the move fails.
  void moveUnanswered(std::string from, std::string to) {
    // A base::Error is true when it holds an error, so EXPECT_TRUE here means that the move must
    // fail.
    std::thread mover([&] { EXPECT_TRUE(other.Move(from, to)); });
    ASSERT_TRUE(eventually([&] { return w.logs.Has("could not acknowledge a rename"); }));
    // The log line comes before the undo has necessarily run, so the handler's end is awaited as
    // well.
    ASSERT_TRUE(handlersDone());
    // The clock may move only once the platform's wait sleeps on it; advanced earlier, the 61
    // seconds might not count for that wait.
    ASSERT_TRUE(w.clock.WaitForSleepers(1));
    w.clock.Advance(std::chrono::seconds(61));
    mover.join();
  }
  // n other programs each read their own placeholder "r<i>.txt" of 9000
  // bytes on a thread; finish joins them.
  void readMany(int n, bool expectData = true) {
    std::vector<syncengine::Item> items;
    for (int i = 0; i < n; ++i)
      items.push_back(
          worldItem("id-r" + std::to_string(i), "r" + std::to_string(i) + ".txt", 9000));
    place("", items);
    for (int i = 0; i < n; ++i) {
      programs.push_back(std::make_unique<pf::SimProgram>(*w.sim, 8000 + i));
      // The thread gets the program's address, not the vector's element: the vector may move its
      // pointers while it grows, but the program itself stays where it is.
      pf::SimProgram* program = programs.back().get();
      readers.emplace_back([program, i, expectData] {
        auto got = program->ReadAll("C:\\Nimbo\\r" + std::to_string(i) + ".txt");
        // expectData is false where the reads are meant to time out; a read that still brings data
        // is then a failure.
        EXPECT_EQ(got.has_value(), expectData) << i;
        if (got && expectData) {
          EXPECT_EQ(*got, std::string(9000, 'r')) << i;
        }
      });
    }
  }
  void finish() {
    for (std::thread& t : readers) t.join();
    // Emptied so that TearDown can call finish again after a test already has.
    readers.clear();
  }
  int queued() { return providerTesting::handlersQueued(*prov); }
  // Runs op, which waits for a callback's answer, on a thread: false when
  // no answer came while the test waited; the held reads are let go and the
  // platform's time-out ends the wait then.
  bool answered(const std::function<base::Error()>& op) {
    std::atomic<bool> done{false};
    base::Error err;
    std::thread t([&] {
      err = op();
      done = true;
    });
    // Waits in real time. Only if no answer came are the held reads let go and the clock moved
    // past the time-out, so that the join below cannot hang.
    bool in = eventually([&] { return done.load(); });
    if (!in) {
      held.release();
      w.clock.Advance(std::chrono::seconds(61));
    }
    t.join();
    // After a time-out the operation's own error says nothing more; the false result already fails
    // the caller's check.
    if (in) {
      EXPECT_OK(err);
    }
    return in;
  }
  int callsStarting(std::string_view prefix) {
    auto calls = w.loop->calls();
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }
  bool handlersDone() {
    // Counts queued handlers along with running ones, so 0 means that none is waiting for a thread
    // either.
    Provider* p = current != nullptr ? current : prov.get();
    return eventually([&] { return providerTesting::handlersRunning(*p) == 0; });
  }

  // Declared first: other is built from its simulation, and the provider is destroyed before the
  // world it uses.
  providerWorld w;
  std::unique_ptr<Provider> prov;
  // Whose handlers handlersDone waits for, when not prov's.
  Provider* current = nullptr;
  pf::SimProgram other{*w.sim, 7100};
  heldReads held;
  std::vector<std::unique_ptr<pf::SimProgram>> programs;
  std::vector<std::thread> readers;
};

TEST_F(CallbackTest, AnOpenedPlaceholderGetsItsDataInChunksWithProgress) {
  std::string data(3 * kMiB + 100, 0);
  // The letters repeat every 26 bytes, which does not divide 1 MiB, so swapped or repeated chunks
  // change the content.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  w.loop->serve("id-f", data);
  place("", {worldItem("id-f", "f.bin", static_cast<int64_t>(data.size()))});
  // One request for the whole file.
  ASSERT_OK(prov->Hydrate("f.bin"));
  auto read = other.ReadAll("C:\\Nimbo\\f.bin");
  ASSERT_OK(read);
  EXPECT_EQ(*read, data);
  auto sent = repliesOf(pf::kCfOperationTypeTransferData);
  // 3 MiB and 100 bytes make three full chunks and one of 100 bytes.
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].status, 0) << i;
    EXPECT_EQ(sent[i].offset, static_cast<int64_t>(i) * kMiB) << i;
    EXPECT_EQ(sent[i].infoSize, 48u);
    EXPECT_EQ(sent[i].paramSize, 40u);
    EXPECT_TRUE(sent[i].buffer);
  }
  EXPECT_EQ(sent[3].length, 100);
  // 3 * 1048576 + 100 = 3145828, once as the total and once as completed.
  EXPECT_THAT(w.sim->CfCalls(), Contains(HasSubstr(" 3145828 3145828")));  // the last progress
}

TEST_F(CallbackTest, WithoutTheProgressFunctionTheDataStillComes) {
  // Takes the progress function away from the library: reporting is optional, and its absence must
  // not fail the fetch.
  w.sim->MakeUnresolvable("cldapi.dll", "CfReportProviderProgress");
  w.loop->serve("id-f", "hello");
  place("", {worldItem("id-f", "f.txt", 5)});
  EXPECT_EQ(*other.ReadAll("C:\\Nimbo\\f.txt"), "hello");
  EXPECT_THAT(w.sim->CfCalls(), Not(Contains(StartsWith("CfReportProviderProgress"))));
}

TEST_F(CallbackTest, AFailedDownloadIsAnsweredFromWhereItStopped) {
  // Delivers 3 of 10 MiB and then fails, so the handler has to answer for the rest.
  w.loop->onHydrate = [](const base::Context&, std::string_view, std::string_view, int64_t size,
                         int64_t, int64_t, const sendFunc& send) -> hydrateResult {
    std::string chunk(kMiB, 'c');
    for (int64_t at = 0; at < 3 * kMiB; at += kMiB)
      if (base::Error err = send(chunk, at)) return {at, size, err};
    // Half of the fourth chunk came; none of it is handed on.
    return {3 * kMiB, size,
            base::MakeError<base::TransportError>("GET", "https://x/f", "reset", 56)};
  };
  place("", {worldItem("id-f", "f.bin", 10 * kMiB)});
  // Must return an error, since the download broke off.
  EXPECT_TRUE(prov->Hydrate("f.bin"));
  ASSERT_TRUE(handlersDone());
  auto sent = repliesOf(pf::kCfOperationTypeTransferData);
  // Three chunks with data and one failing reply. That one starts at 3 MiB and covers the 7 MiB
  // that never came, so no part of the request stays unanswered.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].status, static_cast<pf::NTSTATUS>(0xC000CF11));
  EXPECT_EQ(sent[3].offset, 3 * kMiB);
  EXPECT_EQ(sent[3].length, 7 * kMiB);
  EXPECT_FALSE(sent[3].buffer);
  EXPECT_TRUE(w.logs.Has("download for an opened file failed"));
}

TEST_F(CallbackTest, AStalePlaceholderIsBroughtUpToDateBeforeTheHandlerEnds) {
  syncengine::Item newer = worldItem("id-s", "s.txt", 7);
  newer.Version = "v2-7";
  std::atomic<bool> refreshed{false};
  w.loop->onRefreshStale = [&](std::string_view, const syncengine::Item&) {
    // Gives a handler that did not wait for the refresh time to end first; the check after
    // handlersDone would then find refreshed still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    refreshed = true;
  };
  w.loop->onHydrate = [&](const base::Context&, std::string_view, std::string_view, int64_t size,
                          int64_t, int64_t, const sendFunc&) -> hydrateResult {
    return {0, size, newStaleError(newer)};
  };
  place("", {worldItem("id-s", "s.txt", 5)});
  // The read fails this time, because the content it asked for is no longer the current version.
  EXPECT_FALSE(other.ReadAll("C:\\Nimbo\\s.txt"));
  ASSERT_TRUE(handlersDone());
  EXPECT_TRUE(refreshed);
  EXPECT_THAT(w.loop->calls(), Contains("refreshStale s.txt v2-7"));
  auto sent = repliesOf(pf::kCfOperationTypeTransferData);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, pf::kStatusCloudFileNotInSync);
  // The newer item was at hand, so the case counts as settled: no failure in the log and no poll.
  EXPECT_FALSE(w.logs.Has("download for an opened file failed"));
  EXPECT_EQ(w.loop->count("kick"), 0);

  // Stale without the newer item: a poll is asked for.
  w.loop->onHydrate = [&](const base::Context&, std::string_view, std::string_view, int64_t size,
                          int64_t, int64_t, const sendFunc&) -> hydrateResult {
    return {0, size, base::Wrapf(ErrStalePlaceholder, "{}: deleted in Nimbo", ErrStalePlaceholder)};
  };
  place("", {worldItem("id-t", "t.txt", 5)});
  EXPECT_FALSE(other.ReadAll("C:\\Nimbo\\t.txt"));
  ASSERT_TRUE(handlersDone());
  EXPECT_EQ(w.loop->count("kick"), 1);
  EXPECT_TRUE(w.logs.Has("download for an opened file failed"));
}

TEST_F(CallbackTest, AFetchThePlatformCancelsGetsNoAnswer) {
  // Keeps the fetch open until its context ends, so nothing but the cancellation can finish it.
  w.loop->onHydrate = waitForTheEnd;
  place("", {worldItem("id-c", "c.txt", 5)});
  std::thread reader([&] { EXPECT_FALSE(other.ReadAll("C:\\Nimbo\\c.txt")); });
  ASSERT_TRUE(w.loop->waitFor("hydrate"));
  // The reader's time-out must be waiting on the clock before the clock is moved.
  ASSERT_TRUE(w.clock.WaitForSleepers(1));
  // The platform's time-out ends the request and cancels the fetch.
  w.clock.Advance(std::chrono::seconds(61));
  reader.join();
  ASSERT_TRUE(handlersDone());
  // The platform has closed the request itself, so a reply would have no one to go to; the fetch
  // must also be off the list and not logged as failed.
  EXPECT_THAT(repliesOf(pf::kCfOperationTypeTransferData), IsEmpty());
  EXPECT_EQ(providerTesting::transfersActive(*prov), 0u);
  EXPECT_FALSE(w.logs.Has("download for an opened file failed"));
}

TEST_F(CallbackTest, StopDuringABlockedFetchEndsItAndLeavesNoTask) {
  w.loop->onHydrate = waitForTheEnd;
  place("", {worldItem("id-b", "b.txt", 5)});
  std::thread reader([&] { EXPECT_FALSE(other.ReadAll("C:\\Nimbo\\b.txt")); });
  ASSERT_TRUE(w.loop->waitFor("hydrate"));
  // Has to return although a reader is still blocked: it ends the fetch's context and waits for
  // the handler.
  ASSERT_OK(prov->Stop());
  EXPECT_EQ(providerTesting::handlersRunning(*prov), 0);
  EXPECT_EQ(w.loop->loopsRunning(), 0);
  reader.join();
  auto sent = repliesOf(pf::kCfOperationTypeTransferData);
  // Unlike a fetch the platform cancelled, this request is still open and is owed an answer: one
  // reply, cancelled, over the 5 bytes asked for.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, pf::kStatusCloudFileRequestCanceled);
  EXPECT_EQ(sent[0].offset, 0);
  EXPECT_EQ(sent[0].length, 5);
}

TEST_F(CallbackTest, AHandlerFaultIsLoggedAndTheCallbackAnsweredOnce) {
  w.loop->onHydrate = [](const base::Context&, std::string_view, std::string_view, int64_t, int64_t,
                         int64_t,
                         const sendFunc&) -> hydrateResult { throw std::runtime_error("boom"); };
  place("", {worldItem("id-p", "p.txt", 5)});
  // The exception must not leave the handler's thread; the reader just sees its read fail.
  EXPECT_FALSE(other.ReadAll("C:\\Nimbo\\p.txt"));
  ASSERT_TRUE(handlersDone());
  EXPECT_TRUE(w.logs.Has("callback handler panicked"));
  bool found = false;
  for (const std::string& line : w.logs.Lines())
    if (line.find("callback handler panicked") != std::string::npos) {
      found = true;
      EXPECT_THAT(line, HasSubstr("panic=boom"));
      EXPECT_THAT(line, HasSubstr("stack="));
    }
  EXPECT_TRUE(found);
  auto sent = repliesOf(pf::kCfOperationTypeTransferData);
  // Exactly one reply although the handler never sent its own.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].status, pf::kStatusCloudFileUnsuccessful);

  // A fault after the answer gets no second one: an undo that throws once
  // the acknowledgement of a rename failed.
  w.loop->onRename = [](const base::Context&, std::string_view, std::string_view, bool, bool,
                        std::string_view) -> renameResult {
    return {[] { throw std::runtime_error("undo failed"); }, {}};
  };
  place("", {worldItem("id-r", "r.txt", 5)});
  // Makes the acknowledgement fail, which is what sets off the undo.
  w.replies->failNext(pf::kCfOperationTypeAckRename, pf::E_FAIL);
  moveUnanswered("C:\\Nimbo\\r.txt", "C:\\Nimbo\\r2.txt");
  // One attempt only: the throwing undo must not bring a second acknowledgement.
  EXPECT_EQ(repliesOf(pf::kCfOperationTypeAckRename).size(), 1u);
  EXPECT_TRUE(w.logs.Has("could not acknowledge a rename"));
}

TEST_F(CallbackTest, AFolderListingBecomesPlaceholdersAndIndexEntries) {
  place("", {worldItem("id-docs", "Docs", 0, true)});
  // Returns a file and a folder under the asked path, so both kinds of placeholder are made.
  w.loop->onPopulate = [](const base::Context&,
                          std::string_view rel) -> base::Result<std::vector<syncengine::Item>> {
    return std::vector<syncengine::Item>{worldItem("id-1", std::string(rel) + "/one.txt", 3),
                                         worldItem("id-2", std::string(rel) + "/Sub", 0, true)};
  };
  auto status = w.sim->RaiseFetchPlaceholders("C:\\Nimbo\\Docs");
  ASSERT_OK(status);
  EXPECT_EQ(*status, 0);
  ASSERT_TRUE(handlersDone());
  EXPECT_THAT(w.loop->calls(), Contains("populate Docs"));
  auto sent = repliesOf(pf::kCfOperationTypeTransferPlaceholders);
  ASSERT_EQ(sent.size(), 1u);
  // The flag that ends on-demand population of the folder; count and total agree because the
  // listing is complete.
  EXPECT_EQ(sent[0].flags, 2u);
  EXPECT_EQ(sent[0].count, 2u);
  EXPECT_EQ(sent[0].total, 2);
  EXPECT_TRUE(w.sim->State("C:\\Nimbo\\Docs\\one.txt")->placeholder);
  EXPECT_TRUE(w.sim->State("C:\\Nimbo\\Docs\\Sub")->placeholder);
  // Found under a lower-case path, while pathOf below gives back the spelling "Docs/Sub".
  auto one = w.loop->idx().at("docs/one.txt");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->ID, "id-1");
  EXPECT_EQ(w.loop->idx().pathOf("id-2"), "Docs/Sub");

  // A failing listing is answered with its code and logged.
  w.loop->onPopulate = [](const base::Context&,
                          std::string_view) -> base::Result<std::vector<syncengine::Item>> {
    return base::Fail(base::Wrap(syncengine::ErrNotEmpty, "list Docs/Sub"));
  };
  status = w.sim->RaiseFetchPlaceholders("C:\\Nimbo\\Docs\\Sub");
  ASSERT_OK(status);
  // The sentinel is found through the wrap and becomes the status for a directory that is not
  // empty.
  EXPECT_EQ(*status, static_cast<pf::NTSTATUS>(0xC0000101));
  ASSERT_TRUE(handlersDone());
  EXPECT_TRUE(w.logs.Has("listing a folder for Explorer failed"));
  // A failed listing carries no placeholder array.
  EXPECT_FALSE(repliesOf(pf::kCfOperationTypeTransferPlaceholders).back().array);
}

TEST_F(CallbackTest, DeletesAreApprovedOrRefusedInsideTheQuietGate) {
  place("", {worldItem("id-d", "d.txt", 5), worldItem("id-k", "k.txt", 5)});
  // Starts at -1, so a hook that never ran cannot pass for a gate count of 0.
  std::atomic<int> gateDuring{-1};
  w.loop->onApproveDelete = [&](const base::Context&, std::string_view rel, std::string_view,
                                bool) -> base::Error {
    gateDuring = w.loop->quiet().counted();
    if (rel == "k.txt") return base::Wrapf(ErrChangedRemotely, "k.txt: {}", ErrChangedRemotely);
    return {};
  };
  ASSERT_OK(other.Delete("C:\\Nimbo\\d.txt"));
  EXPECT_EQ(gateDuring, 1);
  // Reported by the completion callback, which comes after the acknowledgement, hence the wait.
  EXPECT_TRUE(w.loop->waitFor("deleted d.txt"));
  // Must fail: the hook refuses k.txt, and the placeholder has to be there still.
  EXPECT_TRUE(other.Delete("C:\\Nimbo\\k.txt"));
  EXPECT_TRUE(w.sim->State("C:\\Nimbo\\k.txt")->placeholder);
  ASSERT_TRUE(handlersDone());
  EXPECT_TRUE(w.logs.Has("delete refused"));
  auto acks = repliesOf(pf::kCfOperationTypeAckDelete);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].status, 0);
  EXPECT_EQ(acks[1].status, pf::kStatusCloudFileNotInSync);
  EXPECT_EQ(acks[1].paramSize, 16u);
  // Left after the acknowledgement: once the settle time has passed, steps
  // may run again.
  w.clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return w.loop->quiet().counted() == 0; }));
}

TEST_F(CallbackTest, ThisProgramsOwnDeleteNeedsNoApproval) {
  place("", {worldItem("id-o", "o.txt", 5)});
  // Goes through the simulation's own file system and not through other, so the callback names
  // this process. The delete right is needed to mark the file, and closing the handle completes
  // the deletion.
  auto h = w.sim->Fs().CreateFile("C:\\Nimbo\\o.txt", pf::kDelete | pf::kFileReadAttributes, 0,
                                  pf::kOpenExisting, 0);
  ASSERT_OK(h);
  ASSERT_OK(w.sim->Fs().SetFileDisposition(*h, true));
  ASSERT_OK(w.sim->Fs().CloseHandle(*h));
  ASSERT_TRUE(handlersDone());
  EXPECT_EQ(w.loop->count("approveDelete o.txt false"), 0);
  auto acks = repliesOf(pf::kCfOperationTypeAckDelete);
  ASSERT_EQ(acks.size(), 1u);
  // Acknowledged with success although the loop was never asked.
  EXPECT_EQ(acks[0].status, 0);
  // The gate is not entered for this program's own deletes.
  EXPECT_EQ(w.loop->quiet().counted(), 0);
  // Nor does its completion count as a user's deletion.
  EXPECT_THAT(w.loop->calls(), Not(Contains("deleted o.txt")));
}

TEST_F(CallbackTest, RenamesInsideOutOfAndIntoTheFolder) {
  place("", {worldItem("id-docs", "Docs", 0, true), worldItem("id-m", "m.txt", 5),
             worldItem("id-n", "n.txt", 5)});
  ::mkdir(w.dir.file("c/Out").c_str(), 0700);
  // A move within the root, followed by one out of it; both need a decision because their source
  // lies in the root.
  ASSERT_OK(other.Move("C:\\Nimbo\\m.txt", "C:\\Nimbo\\Docs\\m.txt"));
  ASSERT_OK(other.Move("C:\\Nimbo\\n.txt", "C:\\Out\\n.txt"));
  ASSERT_TRUE(handlersDone());
  EXPECT_THAT(w.loop->calls(), Contains("rename m.txt Docs/m.txt false true"));
  // Two spaces, because a target outside the root is passed as an empty path.
  EXPECT_THAT(w.loop->calls(), Contains("rename n.txt  false false"));
  for (const recordedReply& r : repliesOf(pf::kCfOperationTypeAckRename)) EXPECT_EQ(r.status, 0);

  // The acknowledgement fails after the move in Nimbo: it is put back.
  w.replies->failNext(pf::kCfOperationTypeAckRename, pf::E_FAIL);
  moveUnanswered("C:\\Nimbo\\Docs\\m.txt", "C:\\Nimbo\\m3.txt");
  EXPECT_THAT(w.loop->calls(), Contains("undo Docs/m.txt m3.txt"));
}

// Callbacks the simulation does not raise by itself, made as Windows makes
// them.
class RawCallbackTest : public CallbackTest {
 protected:
  void call(uint32_t type, std::u16string path, uint32_t flags, std::u16string target = u"",
            int64_t offset = 0, int64_t length = 0) {
    // The pointer is taken from the stored string after the push, because a growing vector may
    // move the strings it holds.
    paths.push_back(std::move(path));
    targets.push_back(std::move(target));
    cfCallbackInfo info;
    info.StructSize = sizeof info;
    info.ConnectionKey = 1;
    info.CallbackContext = reinterpret_cast<void*>(key);
    info.VolumeDosName = u"C:";
    info.NormalizedPath = paths.back().c_str();
    // Both keys follow from next, so each call has its own and last() can pick out its replies by
    // the request key 9000 + next - 1.
    info.TransferKey = 900 + next;
    info.RequestKey = 9000 + next;
    ++next;
    pf::CfProcessInfo process;
    process.StructSize = sizeof process;
    // The same id as other, so the callback counts as coming from another program.
    process.ProcessId = 7100;
    info.ProcessInfo = &process;
    cfCallbackParameters params;
    if (type == pf::kCfCallbackTypeFetchData) {
      params.FetchData.RequiredFileOffset = offset;
      params.FetchData.RequiredLength = length;
    } else if (type == pf::kCfCallbackTypeNotifyRename) {
      params.Rename.Flags = flags;
      params.Rename.TargetPath = targets.back().c_str();
    } else {
      params.Delete.Flags = flags;
    }
    // Looks the function up in the table, as the platform would, and stops at the row without one.
    for (const cfCallbackRegistration* r = callbacks(); r->Callback != nullptr; ++r)
      if (r->Type == type) r->Callback(&info, &params);
    // The work may still be on a lane; without this wait last() could look before the reply is
    // there.
    ASSERT_TRUE(handlersDone());
  }
  // Needs at least one reply to the latest call, since back() of an empty list is undefined.
  recordedReply last() { return w.replies->repliesTo(9000 + next - 1).back(); }

  // Passed as the callback's context; each test sets it to the provider it means to reach.
  uintptr_t key = 0;
  int next = 0;
  std::vector<std::u16string> paths, targets;
};

TEST_F(RawCallbackTest, AnUndeleteWithdrawsTheApproval) {
  key = providerTesting::key(*prov);
  // The undelete flag turns the notice around: the loop is told to undo and is not asked for
  // approval.
  call(pf::kCfCallbackTypeNotifyDelete, u"\\Nimbo\\u.txt", pf::kCfCallbackDeleteFlagIsUndelete);
  EXPECT_THAT(w.loop->calls(), Contains("undoDelete u.txt"));
  EXPECT_EQ(last().status, 0);
  EXPECT_EQ(w.loop->count("approveDelete u.txt false"), 0);
}

TEST_F(RawCallbackTest, ATargetInScopeOutsideTheRootIsRefused) {
  key = providerTesting::key(*prov);
  // The flags claim that the target is in scope while its path lies outside the root. The path
  // decides, and the loop is not asked to rename.
  uint32_t flags = pf::kCfCallbackRenameFlagSourceInScope | pf::kCfCallbackRenameFlagTargetInScope;
  call(pf::kCfCallbackTypeNotifyRename, u"\\Nimbo\\x.txt", flags, u"\\Elsewhere\\x.txt");
  EXPECT_EQ(last().status, static_cast<pf::NTSTATUS>(0xC000CF0B));
  EXPECT_THAT(w.loop->calls(), Not(Contains(StartsWith("rename "))));
  EXPECT_TRUE(w.logs.Has("rename refused"));
  bool named = false;
  // The log must name the whole target, with the volume that was put before it.
  for (const std::string& line : w.logs.Lines())
    named = named || line.find("to=C:\\Elsewhere\\x.txt") != std::string::npos;
  EXPECT_TRUE(named);

  // Something moved in from outside needs no decision.
  call(pf::kCfCallbackTypeNotifyRename, u"\\Outside\\y.txt", pf::kCfCallbackRenameFlagTargetInScope,
       u"\\Nimbo\\y.txt");
  // Only the target flag is set here, so the callback is acknowledged with success.
  EXPECT_EQ(last().status, 0);
  EXPECT_THAT(w.loop->calls(), Not(Contains(StartsWith("rename "))));
}

TEST_F(RawCallbackTest, WithoutAProviderEveryCallbackIsRefusedAtOnce) {
  // Read before Stop, to play a callback that still carries the key of a provider that has gone.
  key = providerTesting::key(*prov);
  ASSERT_OK(prov->Stop());
  call(pf::kCfCallbackTypeFetchData, u"\\Nimbo\\f.txt", 0, u"", 5000, 100);
  recordedReply r = last();
  EXPECT_EQ(r.type, pf::kCfOperationTypeTransferData);
  EXPECT_EQ(r.status, pf::kStatusCloudFileUnsuccessful);
  // 5000 to 5100 widens to 4096 to 8192, so offset and length are both 4096.
  EXPECT_EQ(r.offset, 4096);
  EXPECT_EQ(r.length, 4096);
  EXPECT_FALSE(r.buffer);
  call(pf::kCfCallbackTypeFetchPlaceholders, u"\\Nimbo", 0);
  EXPECT_EQ(last().type, pf::kCfOperationTypeTransferPlaceholders);
  EXPECT_EQ(last().status, pf::kStatusCloudFileUnsuccessful);
  EXPECT_EQ(last().count, 0u);
  call(pf::kCfCallbackTypeNotifyDelete, u"\\Nimbo\\f.txt", 0);
  EXPECT_EQ(last().type, pf::kCfOperationTypeAckDelete);
  EXPECT_EQ(last().status, pf::kStatusCloudFileUnsuccessful);
  call(pf::kCfCallbackTypeNotifyRename, u"\\Nimbo\\f.txt", pf::kCfCallbackRenameFlagSourceInScope,
       u"\\Nimbo\\g.txt");
  EXPECT_EQ(last().type, pf::kCfOperationTypeAckRename);
  EXPECT_EQ(last().status, pf::kStatusCloudFileUnsuccessful);
  EXPECT_THAT(w.loop->calls(), Not(Contains(StartsWith("hydrate"))));

  // A context never registered names no platform: nothing is sent.
  size_t before = w.replies->replies().size();
  key = 0;
  call(pf::kCfCallbackTypeNotifyDelete, u"\\Nimbo\\f.txt", 0);
  EXPECT_EQ(w.replies->replies().size(), before);
}

// A callback that comes once disconnecting has begun starts no task that
// could outlive the wait for the handlers: it is refused at once.
TEST_F(RawCallbackTest, OnceDisconnectingBeganNoHandlerStarts) {
  key = providerTesting::key(*prov);
  // Makes the state between the start of disconnecting and the removal of the key: the provider is
  // still registered, but its handlers take no one in.
  providerTesting::closeHandlers(*prov, true);
  call(pf::kCfCallbackTypeFetchData, u"\\Nimbo\\f.txt", 0, u"", 5000, 100);
  EXPECT_EQ(last().status, pf::kStatusCloudFileUnsuccessful);
  EXPECT_EQ(last().offset, 4096);
  EXPECT_EQ(last().length, 4096);
  call(pf::kCfCallbackTypeNotifyDelete, u"\\Nimbo\\f.txt", 0);
  EXPECT_EQ(last().status, pf::kStatusCloudFileUnsuccessful);
  EXPECT_THAT(w.loop->calls(), Not(Contains(StartsWith("hydrate"))));
  EXPECT_THAT(w.loop->calls(), Not(Contains(StartsWith("approveDelete"))));
  EXPECT_EQ(providerTesting::handlersRunning(*prov), 0);
  // Opened again before TearDown stops the provider.
  providerTesting::closeHandlers(*prov, false);
}

TEST_F(RawCallbackTest, AProviderWithoutASyncLoopRefusesWhileConnected) {
  ASSERT_OK(prov->Stop());
  // Made without a sync loop and only connected, so callbacks do reach its handlers, which have
  // nothing to work with.
  auto bare = w.make(false);
  ASSERT_OK(providerTesting::connect(*bare));
  key = providerTesting::key(*bare);
  // handlersDone would otherwise watch prov, which is already stopped, and not wait for this one.
  current = bare.get();
  call(pf::kCfCallbackTypeFetchData, u"\\Nimbo\\f.txt", 0, u"", 0, 10);
  EXPECT_EQ(last().status, pf::kStatusCloudFileUnsuccessful);
  // A read of 10 bytes at 0 is refused over the whole first page.
  EXPECT_EQ(last().length, 4096);
  call(pf::kCfCallbackTypeFetchPlaceholders, u"\\Nimbo", 0);
  EXPECT_EQ(last().status, pf::kStatusCloudFileUnsuccessful);
  EXPECT_FALSE(last().array);
  call(pf::kCfCallbackTypeNotifyDelete, u"\\Nimbo\\f.txt", 0);
  EXPECT_EQ(last().status, pf::kStatusCloudFileUnsuccessful);
  call(pf::kCfCallbackTypeNotifyRename, u"\\Nimbo\\f.txt", pf::kCfCallbackRenameFlagSourceInScope,
       u"\\Nimbo\\g.txt");
  EXPECT_EQ(last().status, pf::kStatusCloudFileUnsuccessful);
  // These lines show that the provider's handlers refused: the refusal made in dispatch writes no
  // log.
  EXPECT_TRUE(w.logs.Has("delete refused"));
  EXPECT_TRUE(w.logs.Has("rename refused"));
  providerTesting::disconnect(*bare);
  // bare ends with this test, so the pointer to it must not stay behind.
  current = nullptr;
}

// Windows may call back as soon as the root is connected, before the start
// has finished: the loop context is already live then.
TEST_F(CallbackTest, ACallbackDuringTheStartIsServed) {
  // Stopped first so that the start can be run again with a hook in the middle.
  ASSERT_OK(prov->Stop());
  w.loop->serve("id-e", "early");
  place("", {worldItem("id-e", "e.txt", 5)});
  std::string read;
  // Runs inside Start and reads a file there. The read returns only when its callback has been
  // served, so a provider not yet ready would fail it.
  w.loop->onStartWatcher = [&] {
    auto got = other.ReadAll("C:\\Nimbo\\e.txt");
    if (got) read = *got;
  };
  ASSERT_OK(prov->Start(base::Context()));
  // The hook refers to the local string read, so it must not stay set beyond this test.
  w.loop->onStartWatcher = nullptr;
  EXPECT_EQ(read, "early");
}

TEST_F(CallbackTest, TwoProvidersServeTwoRootsAtOnce) {
  // w.loop points to the loop made last, so the first one is kept before the second provider
  // replaces it.
  scriptedLoop* first = w.loop;
  auto second = w.make(true, std::nullopt, "C:\\Second");
  ASSERT_OK(second->Start(base::Context()));
  scriptedLoop* secondLoop = w.loop;
  ASSERT_NE(first, secondLoop);
  // The same file name under both roots but different text and size, so a callback led to the
  // wrong provider shows in the bytes and in the calls.
  first->serve("id-1", "first");
  secondLoop->serve("id-2", "second");
  place("", {worldItem("id-1", "a.txt", 5)});
  w.place("", {worldItem("id-2", "a.txt", 6)}, "C:\\Second");
  EXPECT_EQ(*other.ReadAll("C:\\Nimbo\\a.txt"), "first");
  EXPECT_EQ(*other.ReadAll("C:\\Second\\a.txt"), "second");
  EXPECT_EQ(first->count("hydrate a.txt 0 5"), 1);
  EXPECT_EQ(secondLoop->count("hydrate a.txt 0 6"), 1);
  // Only prov is stopped by TearDown; this one has to be stopped here.
  ASSERT_OK(second->Stop());
}

// Many readers at once while the provider stops: every read ends, and no
// handler is left once Stop has returned.
TEST_F(CallbackTest, AStormOfReadsWithStopRacingIt) {
  constexpr int kFiles = 24;
  std::vector<syncengine::Item> items;
  for (int i = 0; i < kFiles; ++i) {
    items.push_back(worldItem("id-" + std::to_string(i), "f" + std::to_string(i) + ".txt", 9000));
    w.loop->serve(items.back().ID, std::string(9000, 'a' + i % 26));
  }
  place("", items);
  // Local vectors that hide the fixture's, so TearDown does not join these threads; the loop after
  // Stop does.
  std::vector<std::thread> readers;
  std::vector<std::unique_ptr<pf::SimProgram>> programs;
  for (int i = 0; i < kFiles; ++i) {
    programs.push_back(std::make_unique<pf::SimProgram>(*w.sim, 8000 + i));
    readers.emplace_back([&, i] {
      auto read = programs[i]->ReadAll("C:\\Nimbo\\f" + std::to_string(i) + ".txt");
      // Stop may cut a read off, so a failed one is accepted, but a read that succeeds must have
      // the right bytes.
      if (read) {
        EXPECT_EQ(*read, std::string(9000, 'a' + i % 26));
      }
    });
  }
  // Called without waiting for the readers, so it meets reads that have not begun, that wait or
  // that are being served.
  ASSERT_OK(prov->Stop());
  EXPECT_EQ(providerTesting::handlersRunning(*prov), 0);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(providerTesting::transfersActive(*prov), 0u);
}

// A burst of reads from many programs: eight fetch at once, the others wait
// for a thread rather than each starting one, and every read gets its
// bytes.
TEST_F(CallbackTest, ABurstOfReadsFetchesAtMostEightAtOnce) {
  constexpr int kReads = 20;
  w.loop->onHydrate = held.hook();
  readMany(kReads);
  // Every request has reached the provider; those not fetching wait.
  ASSERT_TRUE(eventually([&] {
    // handlersRunning includes the queued ones, so all 20 have arrived when it reaches 20 and each
    // is either held or queued: 8 and 12. The test for at least 8 lets a larger number through,
    // which the exact check below then reports.
    return providerTesting::handlersRunning(*prov) == kReads &&
           held.running() + queued() == kReads && held.running() >= 8;
  }));
  EXPECT_EQ(held.running(), 8);
  held.release();
  finish();
  // Checked again after the gate opened, because the 12 that waited must not push the number past
  // 8 either.
  EXPECT_EQ(held.peak(), 8);
  ASSERT_TRUE(handlersDone());
  // One hydration for each read: none was lost in the queue and none fetched twice.
  EXPECT_EQ(callsStarting("hydrate "), kReads);
}

// Deletes and renames never wait behind reads, and this program's own
// delete never waits behind other programs' deletes.
TEST_F(CallbackTest, DeletesAndRenamesAreAnsweredWhileEveryReadWaits) {
  w.loop->onHydrate = held.hook();
  readMany(10);
  // Every thread for reads is taken and two reads wait, so a delete sharing their lane would be
  // stuck.
  ASSERT_TRUE(eventually([&] { return held.running() == 8 && queued() == 2; }));
  place("", {worldItem("id-d", "d.txt", 5), worldItem("id-m", "m.txt", 5)});
  EXPECT_TRUE(answered([&] { return other.Delete("C:\\Nimbo\\d.txt"); }));
  EXPECT_TRUE(answered([&] { return other.Move("C:\\Nimbo\\m.txt", "C:\\Nimbo\\m2.txt"); }));
  EXPECT_THAT(w.loop->calls(), Contains("approveDelete d.txt false"));
  EXPECT_THAT(w.loop->calls(), Contains("rename m.txt m2.txt false true"));
  // Still 8: the delete and the move were answered while no read had ended.
  EXPECT_EQ(held.running(), 8);
  held.release();
  finish();

  // Other programs' deletes wait for Nimbo; this program's own goes by.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Holds each approval until open is set, to fill the lane for deletes in the same way.
  w.loop->onApproveDelete = [&](const base::Context&, std::string_view, std::string_view,
                                bool) -> base::Error {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    return {};
  };
  std::vector<syncengine::Item> items;
  for (int i = 0; i < 6; ++i)
    items.push_back(worldItem("id-x" + std::to_string(i), "x" + std::to_string(i) + ".txt", 5));
  items.push_back(worldItem("id-o", "o.txt", 5));
  place("", items);
  std::vector<std::thread> deleters;
  for (int i = 0; i < 6; ++i)
    deleters.emplace_back(
        [&, i] { EXPECT_OK(programs[i]->Delete("C:\\Nimbo\\x" + std::to_string(i) + ".txt")); });
  // Four approvals run and two deletes wait, so one more delete on that lane would have to queue.
  EXPECT_TRUE(eventually([&] { return callsStarting("approveDelete x") == 4 && queued() == 2; }));
  // A delete by this process; it must be answered while the six others are still held.
  EXPECT_TRUE(answered([&]() -> base::Error {
    auto h = w.sim->Fs().CreateFile("C:\\Nimbo\\o.txt", pf::kDelete | pf::kFileReadAttributes, 0,
                                    pf::kOpenExisting, 0);
    if (!h) return h.error();
    if (base::Error err = w.sim->Fs().SetFileDisposition(*h, true)) return err;
    return w.sim->Fs().CloseHandle(*h);
  }));
  // The file is really gone, not merely acknowledged.
  EXPECT_FALSE(w.sim->State("C:\\Nimbo\\o.txt").has_value());
  {
    std::lock_guard lock(mu);
    // Set under the lock, so that no approval can check open and then miss the wake-up.
    open = true;
  }
  cv.notify_all();
  for (std::thread& t : deleters) t.join();
  EXPECT_EQ(callsStarting("approveDelete x"), 6);
}

// The platform gives up on reads that wait too long, whether their fetch
// runs or still waits for a thread: none of them is answered, and the one
// that never had a thread never asks Nimbo.
TEST_F(CallbackTest, AReadCancelledWhileItWaitsForAThreadIsNeverFetched) {
  constexpr int kReads = 9;
  // The held fetches must keep their threads through the cancellation; otherwise a freed thread
  // could start the ninth read and the test would prove nothing.
  held.throughCancel();
  w.loop->onHydrate = held.hook();
  readMany(kReads, false);
  ASSERT_TRUE(eventually([&] {
    return providerTesting::handlersRunning(*prov) == kReads &&
           held.running() + queued() == kReads && held.running() >= 8;
  }));
  // All nine reads must be waiting on the clock, so that the one step ends every one of them.
  ASSERT_TRUE(w.clock.WaitForSleepers(kReads));
  w.clock.Advance(std::chrono::seconds(61));
  // Each cancellation takes its fetch off the provider's list.
  ASSERT_TRUE(eventually([&] { return providerTesting::transfersActive(*prov) == 0; }));
  held.release();
  finish();
  ASSERT_TRUE(handlersDone());
  // Eight of nine: the read that had to wait was dropped without a call to the loop.
  EXPECT_EQ(callsStarting("hydrate "), 8);
  EXPECT_THAT(repliesOf(pf::kCfOperationTypeTransferData), IsEmpty());
}

}  // namespace
}  // namespace davevizida::winsync
