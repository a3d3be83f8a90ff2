/*
 * Checks slot calls, error unwrapping, string handles, waiting and activation against hand-built
 * objects and a simulated platform. A Fake offers three interfaces over one State; the functions
 * in their method tables count references and calls there, and a test scripts the outcome by
 * setting State before it calls. The reference count starts at 1, so a test that finds 1 at the
 * end shows that every reference taken was given back. Time comes from a fake clock moved by hand,
 * so the time-out test does not wait out its limit.
 */
#include "internal/winrt/winrt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>

#include "internal/platform/cloud_sim.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"

namespace davevizida::winrt {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace pf = davevizida::platform;

constexpr pf::Guid kIIDWidget = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// A fake object: its first word is its method table, as COM lays it out.
// One shared state sits behind the interfaces an object hands out.
struct State {
  // The 1 is the test's own reference. The counters are atomic because some tests make the calls
  // from another thread; the plain fields are scripted before such a thread starts.
  std::atomic<int> refs{1};
  std::atomic<int> statusReads{0};
  std::atomic<int> cancels{0};
  std::atomic<int> closes{0};
  uint32_t status = 0;      // AsyncStatus
  uint32_t errorCode = 0;   // IAsyncInfo.ErrorCode
  uint32_t resultHr = 0;    // of GetResults and of method 6
  bool resultNull = false;  // GetResults succeeds with no object
  pf::Guid lastGuid;
  std::vector<uintptr_t> lastArgs;
};

// Each interface knows its siblings, so QueryInterfaceImpl can answer from whichever one it is
// called on.
struct Iface {
  void* const* vtbl;
  State* state;
  struct Iface* operation;  // the operation interface of this object
  struct Iface* info;       // its IAsyncInfo
  struct Iface* widget;
};

// Valid only for the address of an Iface, which is what Object::call passes as the first argument.
State* Of(void* self) {
  return static_cast<Iface*>(self)->state;
}

// The parameters are uintptr_t and not pointers so that the signature equals the function type
// Invoke casts to.
uint32_t QueryInterfaceImpl(void* self, uintptr_t iid, uintptr_t out) {
  auto* me = static_cast<Iface*>(self);
  const auto& want = *reinterpret_cast<const pf::Guid*>(iid);
  // An unknown identifier leaves this null, and the null is stored in out before the failure is
  // returned. The count rises only when an interface is handed out.
  Iface* found = nullptr;
  if (want == IID_IAsyncInfo) found = me->info;
  if (want == kIIDWidget) found = me->widget;
  *reinterpret_cast<void**>(out) = found;
  if (found == nullptr) return pf::E_NOINTERFACE;
  me->state->refs++;
  return pf::S_OK;
}
uint32_t AddRefImpl(void* self) {
  return static_cast<uint32_t>(++Of(self)->refs);
}
// Nothing is freed at zero, since the test owns the Fake. One Release too many or too few
// therefore shows up as a wrong count that the test can compare.
uint32_t ReleaseImpl(void* self) {
  return static_cast<uint32_t>(--Of(self)->refs);
}
// Fills the slots a table does not define, so a call to a wrong slot comes back as E_FAIL.
uint32_t Unused(void*) {
  return pf::E_FAIL;
}
uint32_t GetStatus(void* self, uintptr_t out) {
  Of(self)->statusReads++;
  *reinterpret_cast<uint32_t*>(out) = Of(self)->status;
  return pf::S_OK;
}
uint32_t GetErrorCode(void* self, uintptr_t out) {
  *reinterpret_cast<uint32_t*>(out) = Of(self)->errorCode;
  return pf::S_OK;
}
uint32_t Cancel(void* self) {
  Of(self)->cancels++;
  return pf::S_OK;
}
uint32_t CloseImpl(void* self) {
  Of(self)->closes++;
  return pf::S_OK;
}
uint32_t GetResults(void* self, uintptr_t out) {
  auto* me = static_cast<Iface*>(self);
  *reinterpret_cast<void**>(out) = me->state->resultNull ? nullptr : me->widget;
  // The caller receives a reference along with the widget, as it does from a real GetResults; a
  // null result adds none.
  if (!me->state->resultNull) me->state->refs++;
  return me->state->resultHr;
}
// Widget slot 6: two arguments, returns the scripted code; slot 7 takes a GUID.
uint32_t Method6(void* self, uintptr_t a, uintptr_t b) {
  Of(self)->lastArgs = {a, b};
  return Of(self)->resultHr;
}
uint32_t Method7(void* self, uintptr_t guid) {
  // The bytes are copied because CallGUID passes the address of a local that is gone once the call
  // returns.
  std::memcpy(&Of(self)->lastGuid, reinterpret_cast<const void*>(guid), sizeof(pf::Guid));
  return pf::S_OK;
}

struct Table {
  void* slots[64];
};
// The order matters: all slots get the failing default first, then the three IUnknown methods,
// then the given ones, which may replace either.
Table MakeTable(std::initializer_list<std::pair<int, void*>> methods) {
  Table t;
  for (void*& s : t.slots) s = reinterpret_cast<void*>(&Unused);
  t.slots[0] = reinterpret_cast<void*>(&QueryInterfaceImpl);
  t.slots[1] = reinterpret_cast<void*>(&AddRefImpl);
  t.slots[2] = reinterpret_cast<void*>(&ReleaseImpl);
  for (auto [slot, fn] : methods) t.slots[slot] = fn;
  return t;
}
// Slot 8 is GetResults here but GetErrorCode in kInfo, so a call through the wrong interface
// pointer would write the wrong kind of value.
const Table kOperation = MakeTable({{8, reinterpret_cast<void*>(&GetResults)}});
const Table kInfo = MakeTable({{7, reinterpret_cast<void*>(&GetStatus)},
                               {8, reinterpret_cast<void*>(&GetErrorCode)},
                               {9, reinterpret_cast<void*>(&Cancel)},
                               {10, reinterpret_cast<void*>(&CloseImpl)}});
const Table kWidget = MakeTable({{6, reinterpret_cast<void*>(&Method6)},
                                 {7, reinterpret_cast<void*>(&Method7)},
                                 {8, reinterpret_cast<void*>(&GetResults)}});

// One fake object with its three interfaces.
struct Fake {
  State state;
  // The interfaces hold the addresses of one another and of state, so a Fake has to stay where it
  // was built. Storing the address of info before info is constructed is fine, as nothing reads
  // through it yet.
  Iface operation{kOperation.slots, &state, &operation, &info, &widget};
  Iface info{kInfo.slots, &state, &operation, &info, &widget};
  Iface widget{kWidget.slots, &state, &operation, &info, &widget};
};

class WinrtTest : public ::testing::Test {
 protected:
  WinrtTest() {
    pf::SimOptions o;
    o.stateDir = "/nonexistent-state";
    // The platform takes the test's clock, so the sleeps in Await last until a test calls Advance.
    o.clock = &clock_;
    sim_ = std::make_unique<pf::SimPlatform>(o);
  }
  // Declared before sim_ and so destroyed after it, because the platform was given a pointer to
  // this clock.
  testkit::FakeClock clock_;
  std::unique_ptr<pf::SimPlatform> sim_;
};

// HResultFromWin32(5) is 0x80070005 and unwraps to the number 5. The two codes for a missing class
// or interface unwrap to the sentinel, and E_FAIL to neither, which gives 0 and false.
TEST(HResultTest, UnwrapsToWin32NumbersAndTheUnavailableSentinel) {
  struct Case {
    uint32_t code;
    uint32_t win32;
    bool unavailable;
  } cases[] = {
      {pf::HResultFromWin32(5), 5, false},
      {pf::REGDB_E_CLASSNOTREG, 0, true},
      {pf::E_NOINTERFACE, 0, true},
      {pf::E_FAIL, 0, false},
  };
  for (const Case& c : cases) {
    base::Error err = HResultError(c.code);
    EXPECT_EQ(pf::Win32Number(err), c.win32);
    EXPECT_EQ(base::Is(err, ErrRuntimeUnavailable), c.unavailable);
    EXPECT_THAT(err.Text(), HasSubstr(fmt::format(" (HRESULT 0x{:08X})", c.code)));
  }
  EXPECT_FALSE(Check(pf::S_FALSE));
  // 0x80000000 has only the top bit set, so it is the lowest signed value and the first code that
  // counts as a failure.
  EXPECT_TRUE(Check(0x80000000));
}

TEST_F(WinrtTest, MethodsAreCalledBySlotWithTheObjectFirst) {
  Fake fake;
  Object widget(&fake.widget);
  fake.state.resultHr = pf::S_FALSE;
  EXPECT_FALSE(widget.Call(6, {7, 9}));  // S_FALSE is success
  EXPECT_EQ(fake.state.lastArgs, (std::vector<uintptr_t>{7, 9}));
  fake.state.resultHr = pf::E_FAIL;
  // E_FAIL is not of the Win32 facility, so the number is 0 although the call did fail, as the
  // next line confirms.
  EXPECT_EQ(pf::Win32Number(widget.Call(6, {1, 2})), 0u);
  EXPECT_TRUE(widget.Call(6, {1, 2}));

  EXPECT_FALSE(widget.CallGUID(7, kIIDWidget));
  EXPECT_EQ(fake.state.lastGuid, kIIDWidget);

  fake.state.resultHr = pf::S_OK;
  fake.state.resultNull = true;
  // The widget's slot 8 is GetResults, which returns S_OK here with a null pointer; CallOut must
  // turn that into an error of its own.
  auto none = widget.CallOut(8);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "winrt: method returned no object");

  auto info = widget.QueryInterface(IID_IAsyncInfo);
  ASSERT_TRUE(info.has_value());
  // One reference from the start and one from the query; releasing info brings the count back to
  // 1.
  EXPECT_EQ(fake.state.refs, 2);
  info->Release();
  EXPECT_EQ(fake.state.refs, 1);
  auto missing = Object(&fake.operation).QueryInterface({9, 9, 9, {}});
  EXPECT_TRUE(base::Is(missing.error(), ErrRuntimeUnavailable));
  Object().Release();  // nothing happens
}

TEST_F(WinrtTest, EmptyStringsAreTheNullHandleWithoutACall) {
  // Arms one failure for the next create call. If the empty text made that call, NewHString would
  // return an error here.
  sim_->FailNext("WindowsCreateString", pf::E_FAIL);
  auto empty = NewHString(*sim_, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->h, 0u);
  empty->Delete(*sim_);
  // The failure is still armed: the empty text made no call.
  auto failed = NewHString(*sim_, "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), StartsWith("WindowsCreateString: "));
  // The explicit length 3 keeps the zero in the middle, where a plain literal would end at "a".
  // The conversion to UTF-16 refuses it, so the error is that of the argument and not of
  // WindowsCreateString.
  EXPECT_TRUE(base::Is(NewHString(*sim_, std::string("a\0b", 3)).error(), pf::ErrInvalidArgument));
}

TEST_F(WinrtTest, AwaitReadsACompletedOperationOnceWithoutSleeping) {
  Fake fake;
  // Status 1 is kCompleted, so the loop ends at its first reading. No test code advances the clock
  // here, so a sleep would hang the test.
  fake.state.status = 1;
  auto result = Await(*sim_, Object(&fake.operation), std::chrono::seconds(30));
  ASSERT_OK(result);
  EXPECT_EQ(result->get(), &fake.widget);
  EXPECT_EQ(fake.state.statusReads, 1);
  EXPECT_EQ(fake.state.closes, 1);
  // The count went 1, then 2 for IAsyncInfo, 3 for the widget and 2 when Await released
  // IAsyncInfo; this release makes it 1.
  result->Release();
  EXPECT_EQ(fake.state.refs, 1);  // IAsyncInfo released, the operation is the caller's
}

TEST_F(WinrtTest, AwaitCancelsOnceAfterTheLimit) {
  Fake fake;  // stays Started
  base::Result<Object> result;
  // Await blocks in a clock sleep, so it runs on a thread of its own while the test moves the
  // time.
  std::thread waiter(
      [&] { result = Await(*sim_, Object(&fake.operation), std::chrono::seconds(30)); });
  // Await must be asleep before the clock moves. Otherwise it could work out its deadline from the
  // later time and would not expire.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // 31 s is past the 30 s limit; exactly 30 s would not do, since Await gives up only when the
  // time is greater than the deadline.
  clock_.Advance(std::chrono::seconds(31));
  waiter.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "winrt: operation timed out after 30s");
  EXPECT_EQ(fake.state.cancels, 1);
  // The time-out path cancels and releases but does not close, unlike an operation that ended by
  // itself.
  EXPECT_EQ(fake.state.closes, 0);
  EXPECT_EQ(fake.state.refs, 1);
}

// Status 2 is kCanceled and 3 is kError. An error code of 0 is no failure and gives the general
// text, while 0x80070005 gives the system's message for it.
TEST_F(WinrtTest, AwaitReportsHowTheOperationEnded) {
  struct Case {
    uint32_t status, errorCode;
    std::string text;
  } cases[] = {
      {2, 0, "winrt: operation canceled"},
      {3, 0, "winrt: operation failed"},
      {3, pf::HResultFromWin32(5), "Access is denied. (HRESULT 0x80070005)"},
  };
  for (const Case& c : cases) {
    Fake fake;
    fake.state.status = c.status;
    fake.state.errorCode = c.errorCode;
    auto result = Await(*sim_, Object(&fake.operation), std::chrono::seconds(30));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), c.text);
    EXPECT_EQ(fake.state.closes, 1);
  }
}

TEST_F(WinrtTest, DoRunsEachCallOnAThreadOfItsOwnInTheApartment) {
  // Each call waits here for the other, so the test would hang if Do ran them one after the other.
  // It also keeps both threads alive together: the id of a finished thread may be used again,
  // which would spoil the comparison below.
  std::latch both(2);
  std::thread::id ids[2];
  auto work = [&](int i) {
    return Do(*sim_, [&, i]() -> base::Error {
      ids[i] = std::this_thread::get_id();
      both.arrive_and_wait();  // both run at once
      // Inside the apartment activation works (and fails only for want of the class).
      auto none = Activate(*sim_, "Windows.Missing", kIIDWidget);
      EXPECT_TRUE(base::Is(none.error(), ErrRuntimeUnavailable));
      EXPECT_THAT(none.error().Text(), StartsWith("activate Windows.Missing: "));
      return {};
    });
  };
  // Each thread writes an element of its own, and both are read only after the joins.
  base::Error results[2];
  std::thread a([&] { results[0] = work(0); });
  std::thread b([&] { results[1] = work(1); });
  a.join();
  b.join();
  EXPECT_OK(results[0]);
  EXPECT_OK(results[1]);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], std::this_thread::get_id());
}

TEST_F(WinrtTest, DoDoesNotRunWhenTheApartmentCannotBeEntered) {
  // The functions still resolve, so Available passes and the failure comes from the worker thread,
  // before fn is reached.
  sim_->FailNext("RoInitialize", pf::E_FAIL);
  bool ran = false;
  base::Error err = Do(*sim_, [&] {
    ran = true;
    return base::Error();
  });
  EXPECT_FALSE(ran);
  EXPECT_THAT(err.Text(), StartsWith("RoInitialize: "));
  // Wrapping added the prefix to the text but kept the HResult in the chain, where As finds it.
  EXPECT_NE(base::As<HResult>(err), nullptr);

  // Now Available itself fails, so Do returns before it starts a thread, and the text begins with
  // the sentinel.
  sim_->MakeUnresolvable("combase.dll", "RoActivateInstance");
  err = Do(*sim_, [&] {
    ran = true;
    return base::Error();
  });
  EXPECT_FALSE(ran);
  EXPECT_THAT(err, testkit::ErrorIs(ErrRuntimeUnavailable));
  EXPECT_THAT(err.Text(), StartsWith("windows runtime unavailable: "));
}

TEST(WinrtLinuxDefault, RunsWorkButKnowsOnlyTheDesktopClasses) {
  auto linux = pf::NewNoCloudPlatform();
  bool ran = false;
  base::Error err = Do(*linux, [&]() -> base::Error {
    ran = true;
    // An unknown class is reported as an unavailable runtime, although the platform can initialise
    // an apartment and run fn.
    auto manager =
        Factory(*linux, "Windows.Storage.Provider.StorageProviderSyncRootManager", IID_IAsyncInfo);
    EXPECT_THAT(manager.error(), testkit::ErrorIs(ErrRuntimeUnavailable));
    auto doc = Activate(*linux, pf::kXmlDocumentClass, pf::kIIDXmlDocumentIO);
    if (!doc) return doc.error();
    // Released inside the function, while the apartment still exists.
    doc->Release();
    return {};
  });
  EXPECT_TRUE(ran);
  EXPECT_OK(err);
}

TEST_F(WinrtTest, ActivateAndFactoryHandBackTheAskedInterface) {
  Fake fake;
  sim_->RegisterClass("Windows.Widget", pf::SimClass{
                                            [&](void** out) {
                                              // The creator hands out the operation interface and
                                              // must add the reference that Activate later
                                              // releases.
                                              fake.state.refs++;
                                              *out = &fake.operation;
                                              return pf::S_OK;
                                            },
                                            [&](const pf::Guid* iid, void** out) {
                                              return QueryInterfaceImpl(
                                                  &fake.operation, reinterpret_cast<uintptr_t>(iid),
                                                  reinterpret_cast<uintptr_t>(out));
                                            },
                                        });
  base::Error err = Do(*sim_, [&]() -> base::Error {
    auto w = Activate(*sim_, "Windows.Widget", kIIDWidget);
    if (!w) return w.error();
    EXPECT_EQ(w->get(), &fake.widget);
    // The count went 1, then 2 on creation, 3 for the queried widget, and 2 after Activate
    // released the instance.
    EXPECT_EQ(fake.state.refs, 2);  // the instance was released, the interface is ours
    w->Release();
    auto f = Factory(*sim_, "Windows.Widget", IID_IAsyncInfo);
    if (!f) return f.error();
    EXPECT_EQ(f->get(), &fake.info);
    f->Release();
    auto missing = Factory(*sim_, "Windows.Other", kIIDWidget);
    EXPECT_THAT(
        missing.error().Text(),
        StartsWith("activation factory Windows.Other: Class not registered (HRESULT 0x80040154)"));
    return {};
  });
  EXPECT_OK(err);
  // Activate and Factory each gave one reference that was released, and the failed lookup took
  // none.
  EXPECT_EQ(fake.state.refs, 1);
}

}  // namespace
}  // namespace davevizida::winrt
