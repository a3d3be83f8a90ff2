// The records the Cloud Files platform hands to a callback: their sizes,
// lengths, identity blobs and paths as copyRequest reads them, and the
// relative path a handler then makes of the path.
//
// The first 32 bytes fill the record's scalar members; the rest is split
// into the identity blob, the volume name and the path. The platform's
// strings always end with a NUL and its identity length never exceeds the
// blob it points at, so those two contracts are kept here.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/platform/win_platform.h"
#include "internal/winsync/callbacks.h"
#include "internal/winsync/names.h"

namespace pf = davevizida::platform;
namespace winsync = davevizida::winsync;

namespace {

std::unique_ptr<pf::Platform> platform;

template <class T>
T take(std::string_view& in) {
  T v{};
  size_t n = std::min(sizeof(T), in.size());
  std::memcpy(&v, in.data(), n);
  in.remove_prefix(n);
  return v;
}

std::u16string units(std::string_view bytes) {
  std::u16string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                       static_cast<uint8_t>(bytes[i + 1]) << 8);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform = pf::NewNoCloudPlatform();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = FuzzInput(data, size);
  winsync::cfCallbackInfo info;
  info.StructSize = take<uint32_t>(in);
  info.ConnectionKey = take<int64_t>(in);
  info.FileSize = take<int64_t>(in);
  uint32_t identityLength = take<uint32_t>(in);
  uint16_t splitA = take<uint16_t>(in);
  uint16_t splitB = take<uint16_t>(in);
  uint32_t pid = take<uint32_t>(in);
  size_t a = std::min<size_t>(splitA, in.size());
  std::string blob(in.substr(0, a));
  in.remove_prefix(a);
  size_t b = std::min<size_t>(splitB, in.size());
  std::u16string volume = units(in.substr(0, b));
  in.remove_prefix(b);
  std::u16string path = units(in);

  info.FileIdentity = blob.empty() ? nullptr : blob.data();
  info.FileIdentityLength = std::min<uint32_t>(identityLength, static_cast<uint32_t>(blob.size()));
  info.VolumeDosName = volume.c_str();
  info.NormalizedPath = path.c_str();
  pf::CfProcessInfo process;
  process.StructSize = pid & 0xF;
  process.ProcessId = pid;
  info.ProcessInfo = (pid & 0x10) ? &process : nullptr;

  winsync::request req = winsync::copyRequest(*platform, info);
  FUZZ_CHECK(req.identity.size() <= pf::kCfMaxFileIdentityLength, "identity of %zu bytes",
             req.identity.size());
  FUZZ_CHECK(req.identity.empty() || req.identity.size() == info.FileIdentityLength,
             "identity cut to %zu bytes", req.identity.size());
  FUZZ_CHECK(req.newInfo == (info.StructSize >= sizeof(winsync::cfCallbackInfo)),
             "request key taken from a record of %u bytes", info.StructSize);
  auto rel = winsync::relFromWindows("C:\\Nimbo", req.path);
  if (rel) {
    FUZZ_CHECK(!rel->starts_with("/") && !rel->ends_with("/"), "relative path %s", rel->c_str());
  }
  return 0;
}
