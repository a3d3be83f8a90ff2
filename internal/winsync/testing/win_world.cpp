/*
 * Builds a simulated C: drive over a temporary Linux folder, registers C:\Root as a sync root and
 * answers the platform's callbacks for it. The constructor stops at the first failing step and
 * keeps that error in setup, so fs exists only after every step has succeeded. connect() hands
 * this to the platform as the callback context, through which the static handlers find their world
 * again. A fetch takes its content from the source function if one is set, else from the stored
 * map, else from filler, and returns it in chunks through cfExecute.
 */
#include "internal/winsync/testing/win_world.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/winsync/cfapi.h"
#include "internal/winsync/names.h"

namespace davevizida::winsync {

namespace pf = platform;

namespace {

constexpr std::string_view kRoot = "C:\\Root";
// The most one reply carries. It is a multiple of 4096, so each chunk of an aligned range starts
// aligned too.
constexpr int64_t kChunk = 1 << 20;

}  // namespace

winWorld::winWorld(base::Clock* clock, logging::Logger log) {
  std::string volume = dir.file("c");
  ::mkdir(volume.c_str(), 0700);
  ::mkdir((volume + "/Root").c_str(), 0700);
  pf::SimOptions o;
  o.stateDir = dir.file("state");
  o.clock = clock;
  sim = std::make_unique<pf::SimPlatform>(o);
  if ((setup = sim->AddVolume("C:", volume))) return;
  cfSyncRegistration reg;
  reg.StructSize = sizeof reg;
  reg.ProviderName = u"DavevIzida";
  reg.ProviderVersion = u"1";
  cfSyncPolicies policies;
  policies.StructSize = sizeof policies;
  if ((setup = cfRegisterSyncRoot(*sim, kRoot, reg, policies, 7))) return;
  if ((setup = exposePlaceholders(*sim))) return;
  fs = std::make_unique<winFS>(*sim, std::string(kRoot), nullptr, tasks, std::move(log));
}

winWorld::~winWorld() {
  // The background fetches end before the platform they use.
  tasks.Stop();
  disconnect();
}

base::Error winWorld::connect() {
  // The None entry ends the table, so a new handler goes before it.
  static const cfCallbackRegistration table[] = {
      {pf::kCfCallbackTypeFetchData, &winWorld::onFetch},
      {pf::kCfCallbackTypeNotifyDelete, &winWorld::onDelete},
      {pf::kCfCallbackTypeNone, nullptr},
  };
  base::Result<int64_t> k = cfConnectSyncRoot(*sim, kRoot, table, this, 6);
  if (!k) return k.error();
  key = *k;
  return {};
}

void winWorld::disconnect() {
  // Zero means not connected, so the destructor can call this after an explicit disconnect() or
  // without any connect().
  if (key == 0) return;
  base::Ignore(cfDisconnectSyncRoot(*sim, key));  // the test's root goes with the world
  key = 0;
}

void winWorld::serve(std::string id, std::string data) {
  base::MutexLock lock(mu);
  content.insert_or_assign(std::move(id), std::move(data));
}

void winWorld::serveFrom(sourceFunc from) {
  base::MutexLock lock(mu);
  source = std::move(from);
}

int winWorld::fetches() {
  base::MutexLock lock(mu);
  return answered;
}

std::string winWorld::win(std::string_view rel) const {
  return windowsPath(kRoot, rel);
}

// Appends rel unchanged, so its separators are forward slashes; an empty rel gives the root folder
// without a trailing slash.
std::string winWorld::linuxPath(std::string_view rel) const {
  std::string out = dir.file("c/Root");
  if (!rel.empty()) {
    out.push_back('/');
    out.append(rel);
  }
  return out;
}

std::vector<uint32_t> winWorld::deleters() {
  base::MutexLock lock(mu);
  return deletes;
}

void winWorld::onDelete(const pf::CfCallbackInfo* info, const pf::CfCallbackParameters*) {
  winWorld& w = *static_cast<winWorld*>(info->CallbackContext);
  {
    base::MutexLock lock(w.mu);
    // A request without process information is recorded as 0, which keeps one entry per request.
    w.deletes.push_back(info->ProcessInfo != nullptr ? info->ProcessInfo->ProcessId : 0);
  }
  cfOperationInfo op;
  op.StructSize = sizeof op;
  op.Type = pf::kCfOperationTypeAckDelete;
  op.ConnectionKey = info->ConnectionKey;
  op.TransferKey = info->TransferKey;
  op.RequestKey = info->RequestKey;
  cfOperationParameters p;
  p.ParamSize = pf::kCfAckParamSize;
  p.AckDelete.CompletionStatus = pf::kStatusSuccess;
  base::Ignore(cfExecute(*w.sim, op, p));  // a refused reply ends the deletion, which the test sees
}

void winWorld::onFetch(const pf::CfCallbackInfo* info, const pf::CfCallbackParameters* params) {
  static_cast<winWorld*>(info->CallbackContext)->fetch(*info, *params);
}

void winWorld::fetch(const pf::CfCallbackInfo& info, const pf::CfCallbackParameters& params) {
  base::Result<Identity> id = DecodeIdentity(
      std::string_view(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength));
  std::string data;
  sourceFunc from;
  {
    base::MutexLock lock(mu);
    // Counted before the content is known, so a fetch that fails below counts too.
    ++answered;
    // Copied so that it runs without mu: a slow source holds up no other caller, and it may call
    // serve() or fetches() itself.
    from = source;
    auto it = id ? content.find(id->ID) : content.end();
    // An identity that does not decode ends up with filler here, but fails the fetch below when a
    // source is set.
    data = it != content.end() ? it->second : std::string(static_cast<size_t>(info.FileSize), 'x');
  }
  cfOperationInfo op;
  op.StructSize = sizeof op;
  op.Type = pf::kCfOperationTypeTransferData;
  op.ConnectionKey = info.ConnectionKey;
  op.TransferKey = info.TransferKey;
  op.RequestKey = info.RequestKey;
  if (from) {
    base::Result<std::string> got = id ? from(*id) : base::Fail(id.error());
    if (!got) {
      cfOperationParameters p;
      p.ParamSize = pf::kCfTransferParamSize;
      p.TransferData.CompletionStatus = pf::kStatusCloudFileUnsuccessful;
      base::Ignore(cfExecute(*sim, op, p));  // the reader sees the failed fetch either way
      return;
    }
    data = std::move(*got);
  }
  // Short content is padded with zero bytes and long content is cut, so the chunk pointers below
  // stay inside the string.
  data.resize(static_cast<size_t>(info.FileSize), '\0');
  // The platform takes ranges in 4096-byte steps, except at the end of the file. Offset 5000 with
  // length 100 becomes 4096 to 8192, or 4096 to 6000 in a file of 6000 bytes.
  int64_t start = params.FetchData.RequiredFileOffset / 4096 * 4096;
  int64_t end = std::min<int64_t>(
      info.FileSize,
      (params.FetchData.RequiredFileOffset + params.FetchData.RequiredLength + 4095) / 4096 * 4096);
  for (int64_t at = start; at < end; at += kChunk) {
    cfOperationParameters p;
    p.ParamSize = pf::kCfTransferParamSize;
    p.TransferData.CompletionStatus = pf::kStatusSuccess;
    p.TransferData.Buffer = data.data() + at;
    p.TransferData.Offset = at;
    p.TransferData.Length = std::min(kChunk, end - at);
    if (cfExecute(*sim, op, p)) return;  // the request failed; the reader sees it
  }
}

}  // namespace davevizida::winsync
