// Calling Windows Runtime objects without generated projections: the few
// combase functions activation and strings need, method calls by slot number
// in an object's method table, HRESULTs as errors, polling waits for
// asynchronous operations, and a fresh multithreaded-apartment thread for
// each piece of work (Do).
//
// Objects and strings are made, used and released inside the function given
// to Do; none leaves it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/win_platform.h"

namespace davevizida::winrt {

// The system cannot serve the request: a combase function is missing, a
// class is not registered, or an object lacks the asked interface.
inline const base::Error ErrRuntimeUnavailable = base::New("windows runtime unavailable");

// IAsyncInfo, the one interface this package knows itself.
inline constexpr platform::Guid IID_IAsyncInfo = {
    0x00000036, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A failed HRESULT as an error: "<system message> (HRESULT 0x%08X)". A code
// of the Win32 facility unwraps to its Win32 number; class-not-registered
// and no-interface unwrap to ErrRuntimeUnavailable.
class HResult : public base::ErrorDetail {
 public:
  explicit HResult(uint32_t code);
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  uint32_t Code;

 private:
  // Made once, so that what As finds in it lives as long as this error.
  base::Error unwrapped_;
};
base::Error HResultError(uint32_t code);
// The error of a returned code: none unless it is negative as signed 32-bit.
base::Error Check(uint32_t code);

// A Windows Runtime or COM interface pointer. Whoever receives one owns a
// reference and gives it back with Release.
class Object {
 public:
  Object() = default;
  explicit Object(void* p) : p_(p) {}
  void* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Calls the method in slot 0..63 with the object and the arguments, each
  // one pointer-sized value.
  base::Error Call(int slot, std::initializer_list<uintptr_t> args = {}) const;
  // For methods whose last parameter receives an object.
  base::Result<Object> CallOut(int slot, std::initializer_list<uintptr_t> args = {}) const;
  // For methods that take one GUID by value (passed by address).
  base::Error CallGUID(int slot, const platform::Guid& guid) const;
  base::Result<Object> QueryInterface(const platform::Guid& iid) const;
  // IUnknown's Release; nothing for a null object.
  void Release() const;

 private:
  base::Error call(int slot, const std::vector<uintptr_t>& args) const;
  void* p_ = nullptr;
};

// An HSTRING; 0 is the null handle, the empty string.
struct HString {
  platform::HStringHandle h = 0;
  // Frees a non-null handle.
  void Delete(platform::Platform& p) const;
};

// No error when the functions activation needs resolve.
base::Error Available(platform::Platform& p);
// Runs fn on a new thread of its own inside the multithreaded apartment and
// gives fn's error, or the one that kept fn from running.
base::Error Do(platform::Platform& p, const std::function<base::Error()>& fn);
base::Result<Object> Factory(platform::Platform& p, std::string_view className,
                             const platform::Guid& iid);
base::Result<Object> Activate(platform::Platform& p, std::string_view className,
                              const platform::Guid& iid);
// Waits for an asynchronous operation that yields an object, polling its
// status every 5 ms on the platform's clock.
base::Result<Object> Await(platform::Platform& p, const Object& operation, base::Duration limit);
base::Result<HString> NewHString(platform::Platform& p, std::string_view text);

}  // namespace davevizida::winrt
