// A platform that hands everything to another one and records each
// CfExecute the product makes, so that tests can read back every reply to a
// callback with its parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/win_platform.h"

namespace davevizida::winsync {

struct recordedReply {
  uint32_t type = 0;
  uint32_t infoSize = 0;
  uint32_t paramSize = 0;
  int64_t connKey = 0;
  int64_t transferKey = 0;
  int64_t requestKey = 0;
  uint32_t flags = 0;
  platform::NTSTATUS status = 0;
  // TRANSFER_DATA: the range and whether a buffer came along.
  int64_t offset = 0;
  int64_t length = 0;
  bool buffer = false;
  // TRANSFER_PLACEHOLDERS: the entries.
  int64_t total = 0;
  uint32_t count = 0;
  bool array = false;
  // What the platform answered.
  platform::HRESULT hr = 0;
};

class replyLog final : public platform::Platform {
 public:
  explicit replyLog(platform::Platform& real);
  ~replyLog() override;

  std::vector<recordedReply> replies() EXCLUDES(mu);
  // The replies of one request (by its request key).
  std::vector<recordedReply> repliesTo(int64_t requestKey) EXCLUDES(mu);
  // The next CfExecute of this type fails with hr, without reaching the
  // platform.
  void failNext(uint32_t type, platform::HRESULT hr) EXCLUDES(mu);

  base::Error Resolve(std::string_view dll, std::string_view function) override {
    return real.Resolve(dll, function);
  }
  platform::CloudFiles& Cf() override;
  platform::Files& Fs() override { return real.Fs(); }
  platform::Combase& Com() override { return real.Com(); }
  platform::ProcessIdentity& Process() override { return real.Process(); }
  platform::Shell& ShellNotify() override { return real.ShellNotify(); }
  base::Clock& Clock() override { return real.Clock(); }

  // Called by the Cloud Files wrapper.
  platform::HRESULT execute(const platform::CfOperationInfo* info,
                            platform::CfOperationParameters* params) EXCLUDES(mu);

 private:
  class cf;
  platform::Platform& real;
  std::unique_ptr<cf> cf_;
  base::Mutex mu;
  std::vector<recordedReply> log GUARDED_BY(mu);
  uint32_t failType GUARDED_BY(mu) = 0xFFFFFFFF;
  platform::HRESULT failHr GUARDED_BY(mu) = 0;
};

}  // namespace davevizida::winsync
