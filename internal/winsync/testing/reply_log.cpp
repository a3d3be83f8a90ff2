/*
 * Stands between a provider and another platform and keeps a record of each CfExecute. The wrapper
 * class passes the other Cloud Files calls straight on and sends this one to execute(). There the
 * parameters are copied into a record, the answer comes either from a failure armed by failNext()
 * or from the platform, and the record is stored with that answer. One mutex guards the log and
 * the armed failure, so replies may come from several threads while a test reads copies.
 */
#include "internal/winsync/testing/reply_log.h"

namespace davevizida::winsync {

namespace pf = platform;

// Lives inside its owner's cf_, so the reference back to the log holds for as long as the wrapper
// exists.
class replyLog::cf final : public pf::CloudFiles {
 public:
  cf(replyLog& owner, pf::CloudFiles& real) : owner_(owner), real_(real) {}
  pf::HRESULT CfRegisterSyncRoot(std::string_view a, const pf::CfSyncRegistration* b,
                                 const pf::CfSyncPolicies* c, uint32_t d) override {
    return real_.CfRegisterSyncRoot(a, b, c, d);
  }
  pf::HRESULT CfUnregisterSyncRoot(std::string_view a) override {
    return real_.CfUnregisterSyncRoot(a);
  }
  pf::HRESULT CfConnectSyncRoot(std::string_view a, const pf::CfCallbackRegistration* b,
                                const void* c, uint32_t d, pf::CfConnectionKey* e) override {
    return real_.CfConnectSyncRoot(a, b, c, d, e);
  }
  pf::HRESULT CfDisconnectSyncRoot(pf::CfConnectionKey a) override {
    return real_.CfDisconnectSyncRoot(a);
  }
  pf::HRESULT CfExecute(const pf::CfOperationInfo* a, pf::CfOperationParameters* b) override {
    // The one call that is diverted. execute() reaches the platform through real.Cf(), not through
    // this wrapper, so it does not come back here.
    return owner_.execute(a, b);
  }
  pf::HRESULT CfCreatePlaceholders(std::string_view a, pf::CfPlaceholderCreateInfo* b, uint32_t c,
                                   uint32_t d, uint32_t* e) override {
    return real_.CfCreatePlaceholders(a, b, c, d, e);
  }
  pf::HRESULT CfConvertToPlaceholder(pf::Handle h, const void* id, uint32_t len,
                                     uint32_t f) override {
    return real_.CfConvertToPlaceholder(h, id, len, f);
  }
  pf::HRESULT CfUpdatePlaceholder(pf::Handle h, const pf::CfFsMetadata* m, const void* id,
                                  uint32_t len, uint32_t f) override {
    return real_.CfUpdatePlaceholder(h, m, id, len, f);
  }
  pf::HRESULT CfSetInSyncState(pf::Handle a, uint32_t b, uint32_t c) override {
    return real_.CfSetInSyncState(a, b, c);
  }
  pf::HRESULT CfGetPlaceholderInfo(pf::Handle h, uint32_t c, void* buf, uint32_t len,
                                   uint32_t* returned) override {
    return real_.CfGetPlaceholderInfo(h, c, buf, len, returned);
  }
  uint32_t CfGetPlaceholderStateFromAttributeTag(uint32_t a, uint32_t b) override {
    return real_.CfGetPlaceholderStateFromAttributeTag(a, b);
  }
  pf::HRESULT CfRevertPlaceholder(pf::Handle a, uint32_t b) override {
    return real_.CfRevertPlaceholder(a, b);
  }
  pf::HRESULT CfSetPinState(pf::Handle a, uint32_t b, uint32_t c) override {
    return real_.CfSetPinState(a, b, c);
  }
  pf::HRESULT CfHydratePlaceholder(pf::Handle a, int64_t b, int64_t c, uint32_t d) override {
    return real_.CfHydratePlaceholder(a, b, c, d);
  }
  pf::HRESULT CfDehydratePlaceholder(pf::Handle a, int64_t b, int64_t c, uint32_t d) override {
    return real_.CfDehydratePlaceholder(a, b, c, d);
  }
  pf::HRESULT CfReportProviderProgress(pf::CfConnectionKey a, pf::CfTransferKey b, int64_t c,
                                       int64_t d) override {
    return real_.CfReportProviderProgress(a, b, c, d);
  }
  int8_t RtlSetProcessPlaceholderCompatibilityMode(int8_t mode) override {
    return real_.RtlSetProcessPlaceholderCompatibilityMode(mode);
  }

 private:
  replyLog& owner_;
  pf::CloudFiles& real_;
};

// The Cloud Files interface of r is fetched once and kept by reference, so r must outlive the log.
replyLog::replyLog(pf::Platform& r) : real(r), cf_(std::make_unique<cf>(*this, r.Cf())) {}

// Defined here because cf is complete only in this file, and the unique_ptr needs the whole type
// to destroy it.
replyLog::~replyLog() = default;

pf::CloudFiles& replyLog::Cf() {
  return *cf_;
}

std::vector<recordedReply> replyLog::replies() {
  base::MutexLock lock(mu);
  // A copy, so the caller can walk it while further replies are added.
  return log;
}

std::vector<recordedReply> replyLog::repliesTo(int64_t requestKey) {
  base::MutexLock lock(mu);
  std::vector<recordedReply> out;
  for (const recordedReply& r : log)
    if (r.requestKey == requestKey) out.push_back(r);
  return out;
}

// Holds one failure at a time: a second call before the first was used replaces it, even for
// another type.
void replyLog::failNext(uint32_t type, pf::HRESULT hr) {
  base::MutexLock lock(mu);
  failType = type;
  failHr = hr;
}

pf::HRESULT replyLog::execute(const pf::CfOperationInfo* info, pf::CfOperationParameters* params) {
  recordedReply r;
  // A null info or params is tolerated: its fields stay zero in the record, and the platform
  // decides on the answer.
  if (info != nullptr) {
    r.type = info->Type;
    r.infoSize = info->StructSize;
    r.connKey = info->ConnectionKey;
    r.transferKey = info->TransferKey;
    r.requestKey = info->RequestKey;
  }
  if (params != nullptr) {
    r.paramSize = params->ParamSize;
    // The operation type tells which member of the parameters was filled in, so it is settled
    // before any of them is read.
    if (r.type == pf::kCfOperationTypeTransferPlaceholders) {
      r.flags = params->TransferPlaceholders.Flags;
      r.status = params->TransferPlaceholders.CompletionStatus;
      r.total = params->TransferPlaceholders.PlaceholderTotalCount;
      r.count = params->TransferPlaceholders.PlaceholderCount;
      // Only the presence of the array is kept, as with the buffer below, so no record points into
      // the caller's memory.
      r.array = params->TransferPlaceholders.PlaceholderArray != nullptr;
    } else {
      // Flags and status of the other types are read through TransferData, which fits only types
      // whose own parameters begin with the same two fields. Range and buffer are taken for data
      // transfers alone.
      r.flags = params->TransferData.Flags;
      r.status = params->TransferData.CompletionStatus;
      if (r.type == pf::kCfOperationTypeTransferData) {
        r.offset = params->TransferData.Offset;
        r.length = params->TransferData.Length;
        r.buffer = params->TransferData.Buffer != nullptr;
      }
    }
  }
  bool fail = false;
  {
    base::MutexLock lock(mu);
    // Tested and disarmed under one lock, so when two threads send this type at once, just one of
    // them gets the failure.
    if (r.type == failType) {
      fail = true;
      r.hr = failHr;
      // The value for "nothing armed", the same as the member's initial one.
      failType = 0xFFFFFFFF;
    }
  }
  // Called without the lock, so a slow platform call does not hold up other replies or a test that
  // reads the log.
  if (!fail) r.hr = real.Cf().CfExecute(info, params);
  base::MutexLock lock(mu);
  // Stored after the answer is known, so the log is in order of completion, not of start. Armed
  // failures are recorded too.
  log.push_back(r);
  return r.hr;
}

}  // namespace davevizida::winsync
