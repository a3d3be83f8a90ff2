// A Remote decorator for what a store will not do on demand: a Put that lands
// and then reports failure (the answer lost on the way), a Put refused with a
// given error (a 413, say) before anything is stored, and a Put that hangs
// until its caller gives up; Deletes that fail before anything is deleted,
// and the order of Deletes; Gets and Deletes held until the test lets them
// go; Gets whose body is cut short.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::winsync {

class lossyRemote final : public syncengine::Remote {
 public:
  explicit lossyRemote(std::shared_ptr<syncengine::Remote> inner) : inner(std::move(inner)) {}

  // The next n Puts of the object store it and then fail with a transport
  // error.
  void LoseAnswers(std::string name, int n = 1) {
    std::lock_guard lock(mu);
    lose[std::move(name)] = n;
  }
  // Every Put of the object fails with err, nothing stored (an empty err
  // ends that).
  void Refuse(std::string name, base::Error err) {
    std::lock_guard lock(mu);
    if (err)
      refuse[std::move(name)] = std::move(err);
    else
      refuse.erase(name);
  }
  // Every Put of the object waits, storing nothing, until its context ends.
  void Hold(std::string name) {
    std::lock_guard lock(mu);
    hold.insert(std::move(name));
  }
  // Puts waiting in Hold now.
  int Holding() {
    std::lock_guard lock(mu);
    return holding;
  }
  // Every Get, or every Delete, of the object waits before it reaches the
  // store, until LetGo or until its context ends.
  void HoldGets(std::string name) {
    std::lock_guard lock(mu);
    heldGets.insert(std::move(name));
  }
  void HoldDeletes(std::string name) {
    std::lock_guard lock(mu);
    heldDeletes.insert(std::move(name));
  }
  // Gets and Deletes waiting in a hold now.
  int Waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }
  // The waiting Gets and Deletes go on to the store; none is held any more.
  void LetGo() {
    std::lock_guard lock(mu);
    heldGets.clear();
    heldDeletes.clear();
    ++released;
    letGo.notify_all();
  }
  // The next n Deletes of the object fail, nothing deleted.
  void FailDeletes(std::string name, int n,
                   base::Error err = base::New("503 Service Unavailable")) {
    std::lock_guard lock(mu);
    deleteErr[name] = std::move(err);
    failDeletes[std::move(name)] = n;
  }
  // The object names of every Delete so far, in order.
  std::vector<std::string> Deletes() {
    std::lock_guard lock(mu);
    return deletes;
  }
  int Puts(std::string_view name) {
    std::lock_guard lock(mu);
    auto it = puts.find(std::string(name));
    return it == puts.end() ? 0 : it->second;
  }

  base::Result<nimbo::Object> Put(const base::Context& ctx, std::string_view name,
                                  base::Reader& body, int64_t size, std::string_view contentType,
                                  const base::Time& modTime) override {
    bool lost = false;
    {
      std::lock_guard lock(mu);
      ++puts[std::string(name)];
      if (auto it = refuse.find(std::string(name)); it != refuse.end())
        return base::Fail(it->second);
      if (hold.contains(std::string(name))) {
        std::unique_lock wait(mu, std::adopt_lock);
        ++holding;
        ctx.Wait(never, wait, [] { return false; });
        --holding;
        wait.release();
        return base::Fail(ctx.Err());
      }
      if (auto it = lose.find(std::string(name)); it != lose.end() && it->second > 0) {
        --it->second;
        lost = true;
      }
    }
    auto put = inner->Put(ctx, name, body, size, contentType, modTime);
    if (put && lost) return base::Fail(base::New("connection reset by peer"));
    return put;
  }

  base::Result<nimbo::ContainerInfo> Container(const base::Context& ctx) override {
    return inner->Container(ctx);
  }
  base::Result<nimbo::Object> Copy(const base::Context& ctx, std::string_view source,
                                   std::string_view destination) override {
    return inner->Copy(ctx, source, destination);
  }
  base::Error Delete(const base::Context& ctx, std::string_view name) override {
    if (base::Error err = holdIf(ctx, heldDeletes, name)) return err;
    {
      std::lock_guard lock(mu);
      deletes.emplace_back(name);
      if (auto it = failDeletes.find(std::string(name));
          it != failDeletes.end() && it->second > 0) {
        --it->second;
        return deleteErr[std::string(name)];
      }
    }
    return inner->Delete(ctx, name);
  }
  // Every Get of the object hands over at most n bytes of its body and then
  // fails as a connection reset would; 0 ends that.
  void CutGets(std::string name, int64_t n) {
    std::lock_guard lock(mu);
    if (n > 0)
      cutGets[std::move(name)] = n;
    else
      cutGets.erase(name);
  }
  // The ranges asked of the object by every Get so far, in order.
  std::vector<std::pair<int64_t, int64_t>> Gets(std::string_view name) {
    std::lock_guard lock(mu);
    auto it = gets.find(std::string(name));
    return it == gets.end() ? std::vector<std::pair<int64_t, int64_t>>{} : it->second;
  }
  base::Result<nimbo::Download> Get(const base::Context& ctx, std::string_view name, int64_t offset,
                                    int64_t length) override {
    {
      std::lock_guard lock(mu);
      gets[std::string(name)].emplace_back(offset, length);
    }
    if (base::Error err = holdIf(ctx, heldGets, name)) return base::Fail(err);
    int64_t cut = 0;
    {
      std::lock_guard lock(mu);
      if (auto it = cutGets.find(std::string(name)); it != cutGets.end()) cut = it->second;
    }
    auto got = inner->Get(ctx, name, offset, length);
    if (got && cut > 0) got->body = std::make_unique<cutReader>(std::move(got->body), cut);
    return got;
  }
  base::WithError<std::vector<nimbo::Object>> ListAll(const base::Context& ctx,
                                                      std::string_view prefix) override {
    return inner->ListAll(ctx, prefix);
  }
  base::WithError<nimbo::DirListing> ListDir(const base::Context& ctx,
                                             std::string_view prefix) override {
    return inner->ListDir(ctx, prefix);
  }
  base::Result<nimbo::Object> PutDirMarker(const base::Context& ctx,
                                           std::string_view path) override {
    return inner->PutDirMarker(ctx, path);
  }
  base::Result<nimbo::Object> Stat(const base::Context& ctx, std::string_view name) override {
    return inner->Stat(ctx, name);
  }
  base::Result<bool> AnyUnder(const base::Context& ctx, std::string_view prefix) override {
    return inner->AnyUnder(ctx, prefix);
  }

 private:
  // A body that breaks off after a number of bytes.
  class cutReader final : public base::Reader {
   public:
    cutReader(std::unique_ptr<base::Reader> inner, int64_t left)
        : inner(std::move(inner)), left(left) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (left <= 0)
        return base::Fail(
            base::MakeError<base::TransportError>("GET", "object", "connection reset by peer", 56));
      auto got = inner->Read(buf, std::min<size_t>(n, static_cast<size_t>(left)));
      if (got) left -= static_cast<int64_t>(*got);
      return got;
    }

   private:
    std::unique_ptr<base::Reader> inner;
    int64_t left;
  };

  base::Error holdIf(const base::Context& ctx, const std::set<std::string>& held,
                     std::string_view name) {
    std::unique_lock lock(mu);
    if (!held.contains(std::string(name))) return {};
    ++waiting;
    uint64_t at = released;
    bool freed = ctx.Wait(letGo, lock, [&] { return released != at; });
    --waiting;
    return freed ? base::Error() : ctx.Err();
  }

  std::shared_ptr<syncengine::Remote> inner;
  std::mutex mu;
  std::map<std::string, int> lose;
  std::map<std::string, base::Error> refuse;
  std::map<std::string, int> puts;
  std::map<std::string, int> failDeletes;
  std::map<std::string, base::Error> deleteErr;
  std::map<std::string, int64_t> cutGets;
  std::vector<std::string> deletes;
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> gets;
  std::set<std::string> hold;
  int holding = 0;
  std::condition_variable_any never;
  std::set<std::string> heldGets;
  std::set<std::string> heldDeletes;
  int waiting = 0;
  uint64_t released = 0;
  std::condition_variable_any letGo;
};

}  // namespace davevizida::winsync
