// The Cloud Files callbacks: one process-wide table of native functions
// that every connected sync root shares, the registry that maps a
// connection's callback context to its Provider, the copy of a callback's
// information a handler keeps, the replies, and the NTSTATUS of an error.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/callbacks.h is private to the winsync package"
#endif

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/cloud_files.h"
#include "internal/platform/win_platform.h"
#include "internal/winsync/cfapi.h"

namespace davevizida::winsync {

class Provider;

// What a handler keeps of one callback, copied before the callback returns.
struct request {
  int64_t connKey = 0;
  int64_t transferKey = 0;
  int64_t requestKey = 0;
  // The record was large enough to carry RequestKey.
  bool newInfo = false;
  int64_t fileSize = 0;
  std::string identity;
  // The absolute Windows path.
  std::string path;
  // The request comes from this process.
  bool ownProcess = false;
};

inline constexpr platform::NTSTATUS kStatusSuccess = platform::kStatusSuccess;
inline constexpr platform::NTSTATUS kStatusCloudFileUnsuccessful =
    platform::kStatusCloudFileUnsuccessful;
inline constexpr platform::NTSTATUS kStatusCloudFileNotInSync = platform::kStatusCloudFileNotInSync;
inline constexpr platform::NTSTATUS kStatusCloudFileRequestCanceled =
    platform::kStatusCloudFileRequestCanceled;
inline constexpr platform::NTSTATUS kStatusCloudFileRequestTimeout =
    platform::kStatusCloudFileRequestTimeout;
inline constexpr platform::NTSTATUS kStatusCloudFileInvalidRequest =
    static_cast<platform::NTSTATUS>(0xC000CF0B);
inline constexpr platform::NTSTATUS kStatusCloudFileAuthenticationFailed =
    static_cast<platform::NTSTATUS>(0xC000CF0F);
inline constexpr platform::NTSTATUS kStatusCloudFileNetworkUnavailable =
    static_cast<platform::NTSTATUS>(0xC000CF11);
inline constexpr platform::NTSTATUS kStatusObjectNameCollision =
    static_cast<platform::NTSTATUS>(0xC0000035);
inline constexpr platform::NTSTATUS kStatusDirectoryNotEmpty =
    static_cast<platform::NTSTATUS>(0xC0000101);
inline constexpr platform::NTSTATUS kStatusObjectNameInvalid =
    static_cast<platform::NTSTATUS>(0xC0000033);

// The 7 entries, the last of type NONE; the same table on every call.
const cfCallbackRegistration* callbacks();

// The provider registry. A key is never reused and 0 is never a key.
uintptr_t addProvider(Provider* provider, platform::Platform& p);
void removeProvider(uintptr_t key);

// A provider found for a callback, counted among its handlers until it is
// released or handed to spawn; the platform is known for every key ever
// registered, so that a callback arriving after its provider went is still
// answered.
class providerRef {
 public:
  providerRef() = default;
  providerRef(Provider* provider, platform::Platform* p) : provider_(provider), p_(p) {}
  ~providerRef();
  providerRef(providerRef&& other) noexcept;
  providerRef& operator=(providerRef&&) = delete;
  providerRef(const providerRef&) = delete;

  Provider* get() const { return provider_; }
  // The platform the key was registered on; null for a key never registered.
  platform::Platform* platformOf() const { return p_; }
  // Hands the count over to a task: the ref no longer leaves on its own.
  Provider* release();

 private:
  Provider* provider_ = nullptr;
  platform::Platform* p_ = nullptr;
};
// The provider registered under key, entered into its handler count; none
// when the key is not registered or the provider is disconnecting.
providerRef providerFor(uintptr_t key);

request copyRequest(platform::Platform& p, const cfCallbackInfo& info);
// The volume followed by the path, when the path begins with one "\"; any
// other path (empty, relative, UNC) unchanged. Both are NUL-terminated.
std::string absCallbackPath(const char16_t* volumeDosName, const char16_t* path);

int64_t alignDown(int64_t v);
// Saturates instead of overflowing.
int64_t alignUp(int64_t v);

base::Error transferData(platform::Platform& p, platform::NTSTATUS status, const void* data,
                         int64_t offset, int64_t length, const request& req);
base::Error transferPlaceholders(platform::Platform& p, platform::NTSTATUS status,
                                 std::vector<cfPlaceholderCreateInfo>& entries, const request& req);
base::Error ack(platform::Platform& p, uint32_t operationType, platform::NTSTATUS status,
                const request& req);

// The unsuccessful reply to FETCH_DATA over the required range widened to
// 4 KiB boundaries, its own failure ignored.
void refuseFetch(platform::Platform& p, int64_t offset, int64_t length, const request& req);

void onFetchData(const cfCallbackInfo* info, const cfCallbackParameters* params);
void onCancelFetchData(const cfCallbackInfo* info, const cfCallbackParameters* params);
void onFetchPlaceholders(const cfCallbackInfo* info, const cfCallbackParameters* params);
void onNotifyDelete(const cfCallbackInfo* info, const cfCallbackParameters* params);
void onNotifyDeleteDone(const cfCallbackInfo* info, const cfCallbackParameters* params);
void onNotifyRename(const cfCallbackInfo* info, const cfCallbackParameters* params);

platform::NTSTATUS ntstatusFor(const base::Error& err);

}  // namespace davevizida::winsync
