// The fake combase: apartments per thread, HSTRINGs, and classes that tests
// give as C++ method tables.
#include <cstdlib>

#include <fmt/format.h>

#include "internal/platform/cloud_sim_internal.h"

namespace davevizida::platform {

namespace {

// The text must match the name given to RegisterClass character for character, hence upper case
// and zero padding: a Data1 of 0x1A starts it with "{0000001A-". The first two bytes of Data4 form
// the fourth group and the other six the last.
std::string GuidText(const Guid& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

constexpr HRESULT kRpcEChangedMode = 0x80010106;
constexpr HRESULT kCoENotInitialized = 0x800401F0;

class SimCombase final : public Combase {
 public:
  explicit SimCombase(SimCore& core) : core_(core) {}

  // Counts initializations per thread. The first gives S_OK and later ones S_FALSE, which also
  // counts and needs its own RoUninitialize. A refused or injected failure leaves the count alone
  // and needs none.
  HRESULT RoInitialize(uint32_t initType) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("RoInitialize")) return code;
    auto& count = core_.apartments[std::this_thread::get_id()];
    if (count > 0 && initType != kRoInitMultithreaded) return kRpcEChangedMode;
    ++count;
    return count > 1 ? S_FALSE : S_OK;
  }

  void RoUninitialize() override {
    SimLock lock(core_.mu);
    auto it = core_.apartments.find(std::this_thread::get_id());
    // The entry has to go at zero, because check takes its mere presence as proof that the thread
    // is initialized.
    if (it != core_.apartments.end() && --it->second <= 0) core_.apartments.erase(it);
  }

  HRESULT RoGetActivationFactory(HStringHandle name, const Guid* iid, void** factory) override {
    SimClass cls;
    {
      SimLock lock(core_.mu);
      // Cleared before any check, so the caller finds null after every failure reported here.
      if (factory != nullptr) *factory = nullptr;
      if (HRESULT hr = check("RoGetActivationFactory")) return hr;
      auto found = classOf(name);
      if (!found || !found->factory) return REGDB_E_CLASSNOTREG;
      // Copied so that the function stays valid after the lock is released, even if the class is
      // registered anew meanwhile.
      cls = *found;
    }
    // Outside the lock: the class's code may call back into combase.
    return cls.factory(iid, factory);
  }

  HRESULT RoActivateInstance(HStringHandle name, void** instance) override {
    SimClass cls;
    {
      SimLock lock(core_.mu);
      if (instance != nullptr) *instance = nullptr;
      if (HRESULT hr = check("RoActivateInstance")) return hr;
      auto found = classOf(name);
      if (!found || !found->activate) return REGDB_E_CLASSNOTREG;
      cls = *found;
    }
    return cls.activate(instance);
  }

  HRESULT WindowsCreateString(const char16_t* text, uint32_t length, HStringHandle* out) override {
    SimLock lock(core_.mu);
    if (out == nullptr) return E_POINTER;
    *out = 0;
    if (uint32_t code = core_.takeFailure("WindowsCreateString")) return code;
    // The empty string is handle 0 and takes no entry in the map, so null text is accepted with
    // length 0 but not with a longer one.
    if (length == 0) return S_OK;
    if (text == nullptr) return E_POINTER;
    HStringHandle h = core_.nextHString;
    core_.nextHString += 8;
    core_.hstrings[h] = std::u16string(text, length);
    *out = h;
    return S_OK;
  }

  // Unknown handles, and 0 for the empty string, are accepted and change nothing. Buffers obtained
  // from the handle end with it.
  HRESULT WindowsDeleteString(HStringHandle h) override {
    SimLock lock(core_.mu);
    core_.hstrings.erase(h);
    return S_OK;
  }

  // The outer object and the class context are ignored. A null object pointer is refused first,
  // since the result is cleared through it.
  HRESULT CoCreateInstance(const Guid* clsid, void*, uint32_t, const Guid* iid,
                           void** object) override {
    SimClass cls;
    {
      SimLock lock(core_.mu);
      if (object == nullptr || clsid == nullptr) return E_POINTER;
      *object = nullptr;
      if (HRESULT hr = check("CoCreateInstance")) return hr;
      // COM classes are registered under their CLSID's braced text.
      auto it = core_.classes.find(GuidText(*clsid));
      if (it == core_.classes.end() || !it->second.factory) return REGDB_E_CLASSNOTREG;
      cls = it->second;
    }
    return cls.factory(iid, object);
  }

  // The memory goes to free, so fake classes must allocate what they hand out with malloc or its
  // kin.
  void CoTaskMemFree(void* memory) override {
    SimLock lock(core_.mu);
    core_.log("CoTaskMemFree");
    std::free(memory);
  }

  const char16_t* WindowsGetStringRawBuffer(HStringHandle h, uint32_t* length) override {
    SimLock lock(core_.mu);
    auto it = core_.hstrings.find(h);
    // Handle 0 and deleted handles read as an empty string with length 0, never as null, so
    // callers can use the result directly.
    if (it == core_.hstrings.end()) {
      if (length != nullptr) *length = 0;
      return u"";
    }
    // The map's node keeps the text in place until the handle is deleted.
    if (length != nullptr) *length = static_cast<uint32_t>(it->second.size());
    return it->second.c_str();
  }

 private:
  // An injected failure comes before the apartment test, so a test can force a code even on a
  // thread that never initialized.
  HRESULT check(std::string_view function) REQUIRES(core_.mu) {
    if (uint32_t code = core_.takeFailure(function)) return code;
    if (!core_.apartments.count(std::this_thread::get_id())) return kCoENotInitialized;
    return S_OK;
  }

  // An unknown handle is looked up as the empty name. The result is a copy, so it may be used
  // after mu is released.
  std::optional<SimClass> classOf(HStringHandle name) REQUIRES(core_.mu) {
    auto s = core_.hstrings.find(name);
    std::string text = s == core_.hstrings.end() ? std::string() : UTF16ToString(s->second);
    auto it = core_.classes.find(text);
    if (it == core_.classes.end()) return std::nullopt;
    return it->second;
  }

  SimCore& core_;
};

}  // namespace

// The object keeps only a reference, so core must outlive it.
std::unique_ptr<Combase> NewSimCombase(SimCore& core) {
  return std::make_unique<SimCombase>(core);
}

}  // namespace davevizida::platform
