/*
 * Calls interface methods through an object's method table and turns HRESULTs into base::Error
 * values. Object::call checks the slot, picks the branch for the argument count and hands over to
 * Invoke; the other Object methods build on it. Factory and Activate name a class through a
 * temporary HSTRING and return a reference the caller must release, and Await polls an operation
 * until it ends or the limit passes. Activation needs an initialised apartment, so such work runs
 * inside Do, which checks combase first, then brackets the work between RoInitialize and
 * RoUninitialize on a new thread.
 */
#include "internal/winrt/winrt.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

namespace davevizida::winrt {

namespace {

constexpr std::string_view kCombase = "combase.dll";
constexpr int kSlots = 64;

// IAsyncInfo's own methods, after IInspectable's six.
constexpr int kGetStatus = 7;
constexpr int kGetErrorCode = 8;
constexpr int kCancel = 9;
constexpr int kClose = 10;
// GetResults of an IAsyncOperation.
constexpr int kGetResults = 8;

enum AsyncStatus : uint32_t { kStarted = 0, kCompleted = 1, kCanceled = 2, kError = 3 };

// A is deduced by value, so the function type holds no references: two uintptr_t arguments give
// uint32_t(void*, uintptr_t, uintptr_t).
template <class... A>
uint32_t Invoke(void* fn, void* self, A... a) {
  return reinterpret_cast<uint32_t (*)(void*, decltype(a)...)>(fn)(self, a...);
}

}  // namespace

std::string HResult::Text() const {
  return fmt::format("{} (HRESULT 0x{:08X})", platform::SystemMessage(Code), Code);
}

// For 0x80070005 the upper half matches and the low 16 bits give Win32(5). E_FAIL, 0x80004005,
// fits neither branch, so unwrapped_ stays empty and Unwrap returns an empty list.
HResult::HResult(uint32_t code) : Code(code) {
  if ((code & 0xFFFF0000u) == 0x80070000u)
    unwrapped_ = platform::Win32(code & 0xFFFF);
  else if (code == platform::REGDB_E_CLASSNOTREG || code == platform::E_NOINTERFACE)
    unwrapped_ = ErrRuntimeUnavailable;
}

std::vector<base::Error> HResult::Unwrap() const {
  if (!unwrapped_) return {};
  return {unwrapped_};
}

base::Error HResultError(uint32_t code) {
  return base::MakeError<HResult>(code);
}

// Success codes other than S_OK also give no error: S_FALSE, which is 1, cannot be told from 0 by
// the caller.
base::Error Check(uint32_t code) {
  return platform::Failed(code) ? HResultError(code) : base::Error();
}

base::Error Object::call(int slot, const std::vector<uintptr_t>& a) const {
  if (p_ == nullptr) return HResultError(platform::E_POINTER);
  // The bound does not know how long the real table is, so the caller must pass a slot that the
  // interface has.
  if (slot < 0 || slot >= kSlots) return base::Newf("winrt: slot {} out of range", slot);
  // The object's first word is the address of its method table; one dereference gives the table
  // and the index gives the function.
  void* fn = (*static_cast<void***>(p_))[slot];
  uint32_t hr;
  // The method receives the object and each argument as one pointer-sized
  // value, in the platform's calling convention.
  switch (a.size()) {
    case 0:
      hr = Invoke(fn, p_);
      break;
    case 1:
      hr = Invoke(fn, p_, a[0]);
      break;
    case 2:
      hr = Invoke(fn, p_, a[0], a[1]);
      break;
    case 3:
      hr = Invoke(fn, p_, a[0], a[1], a[2]);
      break;
    case 4:
      hr = Invoke(fn, p_, a[0], a[1], a[2], a[3]);
      break;
    case 5:
      hr = Invoke(fn, p_, a[0], a[1], a[2], a[3], a[4]);
      break;
    case 6:
      hr = Invoke(fn, p_, a[0], a[1], a[2], a[3], a[4], a[5]);
      break;
    case 7:
      hr = Invoke(fn, p_, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
      break;
    case 8:
      hr = Invoke(fn, p_, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
      break;
    default:
      return base::Newf("winrt: {} arguments are more than a call takes", a.size());
  }
  return Check(hr);
}

base::Error Object::Call(int slot, std::initializer_list<uintptr_t> args) const {
  return call(slot, std::vector<uintptr_t>(args));
}

base::Result<Object> Object::CallOut(int slot, std::initializer_list<uintptr_t> args) const {
  void* out = nullptr;
  std::vector<uintptr_t> all(args);
  // The out address must come last, and it counts towards the eight arguments call takes, which
  // leaves seven for the caller.
  all.push_back(reinterpret_cast<uintptr_t>(&out));
  if (base::Error err = call(slot, all)) return base::Fail(err);
  // A success code with a null pointer becomes an error, so a returned value holds an object.
  if (out == nullptr) return base::Fail(base::New("winrt: method returned no object"));
  return Object(out);
}

base::Error Object::CallGUID(int slot, const platform::Guid& guid) const {
  // The method gets the address of this copy, so nothing it writes there reaches the caller's
  // guid.
  platform::Guid copy = guid;
  return call(slot, {reinterpret_cast<uintptr_t>(&copy)});
}

// Slot 0 is IUnknown's QueryInterface. The result carries a reference of its own, so this object
// and the result each need a Release.
base::Result<Object> Object::QueryInterface(const platform::Guid& iid) const {
  void* out = nullptr;
  if (base::Error err =
          call(0, {reinterpret_cast<uintptr_t>(&iid), reinterpret_cast<uintptr_t>(&out)}))
    return base::Fail(err);
  return Object(out);
}

// p_ keeps its value afterwards, and copies of an Object share one pointer without adding a
// reference. Call this once for each reference owned, not once for each copy.
void Object::Release() const {
  if (p_ == nullptr) return;
  // Release gives the new count, not an HRESULT.
  base::Ignore(call(2, {}));
}

void HString::Delete(platform::Platform& p) const {
  if (h != 0) (void)p.Com().WindowsDeleteString(h);
}

base::Result<HString> NewHString(platform::Platform& p, std::string_view text) {
  if (text.empty()) return HString{};
  auto wide = platform::UTF16FromString(text);
  if (!wide) return base::Fail(wide.error());
  HString s;
  base::Error err =
      Check(p.Com().WindowsCreateString(wide->data(), static_cast<uint32_t>(wide->size()), &s.h));
  if (err) return base::Fail(base::Wrapf(err, "WindowsCreateString: {}", err));
  return s;
}

base::Error Available(platform::Platform& p) {
  for (std::string_view name : {"RoInitialize", "RoGetActivationFactory", "RoActivateInstance",
                                "WindowsCreateString", "WindowsDeleteString"}) {
    // Both errors are passed on, so base::Is still finds the sentinel while the text tells which
    // lookup failed.
    if (base::Error err = p.Resolve(kCombase, name))
      return base::Errorf({ErrRuntimeUnavailable, err},
                          fmt::format("{}: {}", ErrRuntimeUnavailable, err));
  }
  return {};
}

base::Error Do(platform::Platform& p, const std::function<base::Error()>& fn) {
  if (base::Error err = Available(p)) return err;
  // The worker writes this by reference and the caller reads it only after join, so it needs no
  // lock.
  base::Error result;
  // A thread of its own for each call: the caller's thread never enters an
  // apartment, and no two calls share one.
  std::thread worker([&] {
    base::Error init = Check(p.Com().RoInitialize(platform::kRoInitMultithreaded));
    // A failed RoInitialize must not be paired with RoUninitialize, hence the early return.
    // S_FALSE passes Check and does get its RoUninitialize below.
    if (init) {
      result = base::Wrapf(init, "RoInitialize: {}", init);
      return;
    }
    result = fn();
    p.Com().RoUninitialize();
  });
  worker.join();
  return result;
}

base::Result<Object> Factory(platform::Platform& p, std::string_view className,
                             const platform::Guid& iid) {
  auto name = NewHString(p, className);
  if (!name) return base::Fail(name.error());
  void* out = nullptr;
  base::Error err = Check(p.Com().RoGetActivationFactory(name->h, &iid, &out));
  // The handle is needed only during the call, so it is freed before err is looked at and both
  // outcomes are covered.
  name->Delete(p);
  if (err) return base::Fail(base::Wrapf(err, "activation factory {}: {}", className, err));
  return Object(out);
}

base::Result<Object> Activate(platform::Platform& p, std::string_view className,
                              const platform::Guid& iid) {
  auto name = NewHString(p, className);
  if (!name) return base::Fail(name.error());
  void* raw = nullptr;
  base::Error err = Check(p.Com().RoActivateInstance(name->h, &raw));
  if (err) {
    name->Delete(p);
    return base::Fail(base::Wrapf(err, "activate {}: {}", className, err));
  }
  // RoActivateInstance gives the default interface. QueryInterface takes a separate reference for
  // the result, so this one is released whether or not the query succeeds.
  Object instance(raw);
  auto result = instance.QueryInterface(iid);
  instance.Release();
  name->Delete(p);
  return result;
}

// The operation stays the caller's to release. The IAsyncInfo reference is taken here and given
// back on each way out once the query has succeeded.
base::Result<Object> Await(platform::Platform& p, const Object& operation, base::Duration limit) {
  auto info = operation.QueryInterface(IID_IAsyncInfo);
  if (!info) return base::Fail(base::Wrapf(info.error(), "IAsyncInfo: {}", info.error()));
  base::Clock& clock = p.Clock();
  auto deadline = clock.Steady() + limit;
  uint32_t status = kStarted;
  for (;;) {
    if (base::Error err = info->Call(kGetStatus, {reinterpret_cast<uintptr_t>(&status)})) {
      info->Release();
      return base::Fail(err);
    }
    if (status != kStarted) break;
    // The status is read before the clock, so a finished operation wins even past the deadline,
    // and a limit of 0 still gets one reading. The comparison is strict: at exactly the deadline
    // polling goes on.
    if (clock.Steady() > deadline) {
      base::Ignore(info->Call(kCancel));  // the time-out is the answer either way
      info->Release();
      return base::Fail(
          base::Newf("winrt: operation timed out after {}", base::FormatDuration(limit)));
    }
    base::Ignore(clock.Sleep(base::Context(), std::chrono::milliseconds(5)));  // never cancelled
  }
  base::Result<Object> result;
  if (status == kCompleted) {
    // Slot 8 is GetResults on the operation but GetErrorCode on info, so the two pointers must not
    // be swapped.
    result = operation.CallOut(kGetResults);
  } else if (status == kCanceled) {
    result = base::Fail(base::New("winrt: operation canceled"));
  } else {
    uint32_t code = 0;
    base::Ignore(info->Call(kGetErrorCode, {reinterpret_cast<uintptr_t>(&code)}));  // code stays 0
    if (platform::Failed(code))
      result = base::Fail(HResultError(code));
    else
      result = base::Fail(base::New("winrt: operation failed"));
  }
  // Close comes after the results or error code have been read, because a closed operation no
  // longer gives them.
  base::Ignore(info->Call(kClose));  // closing only frees the operation's resources
  info->Release();
  return result;
}

}  // namespace davevizida::winrt
