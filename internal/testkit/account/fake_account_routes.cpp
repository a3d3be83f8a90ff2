// The fake's routes beyond sign-in: activity, signed-in devices, plans,
// checkout, subscription and usage, the change feed, the file tree, search
// and shares. Cursors are opaque to clients; here they are a prefix and an
// offset.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "internal/testkit/account/fake_service.h"

namespace davevizida::testkit::account {
namespace {

// Changes just the letters A to Z, so the bytes of UTF-8 text pass through untouched. Session
// emails and account keys are stored in lower case, which is why an address goes through here
// before it is compared with them.
std::string LowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<size_t> Number(std::string_view s) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be one number. "12x" makes from_chars stop before the x, so end falls
  // short of the end of the text; a sign, or a value too big for size_t, sets ec. All of these
  // give nullopt, not a partial number.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// The offset a cursor "<prefix><n>" stands for; 0 for no cursor.
std::optional<size_t> Offset(const Call& c, std::string_view prefix) {
  std::string cursor = c.Query("cursor");
  if (cursor.empty()) return 0;
  // The prefix ties a cursor to its own list. With "act_", the cursor "act_50" gives 50, while
  // "ch_50" and a bare "act_" give nullopt, which the routes turn into a 400.
  if (!cursor.starts_with(prefix)) return std::nullopt;
  return Number(std::string_view(cursor).substr(prefix.size()));
}

// The page size a request asks for: its "limit" within [1, max], else def.
std::optional<size_t> Limit(const Call& c, size_t def, size_t max) {
  // The default is cut to max as well, because max can be a page size set by a test: def 100 with
  // max 2 gives 2. A limit above max is lowered without complaint, but 0 or text that is no number
  // gives nullopt, and the routes answer that with a 400.
  if (!c.HasQuery("limit")) return std::min(def, max);
  std::optional<size_t> n = Number(c.Query("limit"));
  if (!n || *n == 0) return std::nullopt;
  return std::min(*n, max);
}

Reply BadCursor() {
  return Reply::Problem(400, "invalid_cursor", "This page is not known");
}

Reply BadLimit() {
  return Reply::Problem(400, "invalid_limit", "The page size is not valid");
}

Reply NotFound(const std::string& what) {
  return Reply::Problem(404, "not_found", what + " was not found");
}

// A missing key and a value of another type both read as "". In nlohmann::json, find() on a value
// that is not an object returns end(), so a null document reads as "" too; the badge route relies
// on that when no catalog is set.
std::string TextOf(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

Json NullOr(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

}  // namespace

// State -------------------------------------------------------------------------

bool FakeService::UpdateAccount(const std::string& email,
                                const std::function<void(Account&)>& change) {
  // The change runs while mu_ is held, so no request sees it half done; it should not call the
  // service's own public methods, which take mu_ as well. Changing the email here does not move
  // the entry: accounts_ keeps it under the old address, and so do the sessions.
  std::lock_guard lock(mu_);
  Account* a = AccountByEmail(email);
  if (a == nullptr) return false;
  change(*a);
  return true;
}

// The order of the plans matters: the first one is reported as the current plan of an account that
// has no subscription set. Checkout accepts the IDs found in this list.
void FakeService::SetPlans(Json plans) {
  std::lock_guard lock(mu_);
  plans_ = std::move(plans);
}

void FakeService::SetCheckoutURL(std::string url) {
  std::lock_guard lock(mu_);
  checkoutURL_ = std::move(url);
}

void FakeService::SetChangesPageSize(size_t n) {
  std::lock_guard lock(mu_);
  // At least 1, because with a page size of 0 the change feed would hand back the same cursor with
  // "has_more" true, and a client would loop on it.
  changesPageSize_ = std::max<size_t>(n, 1);
}

void FakeService::AddChange(const std::string& email, const std::string& kind) {
  std::lock_guard lock(mu_);
  // Cursors hold offsets from the start of this list, so entries must be appended and not removed
  // or reordered. An unknown address is ignored.
  if (Account* a = AccountByEmail(email)) a->changes.push_back(kind);
}

void FakeService::ExpireChangeCursors(const std::string& email) {
  std::lock_guard lock(mu_);
  // The epoch is part of the cursor's prefix. Going from 3 to 4 makes "chg_3_7" fail the prefix
  // test in the change feed, which then answers 410. The changes themselves stay, and an empty
  // cursor still reads them from the start.
  if (Account* a = AccountByEmail(email)) ++a->changeEpoch;
}

std::string FakeService::RootID(const std::string& email) {
  std::lock_guard lock(mu_);
  Account* a = AccountByEmail(email);
  // RootOf creates the root on first use, so a test can ask for the ID before it adds files or
  // sends a request.
  return a == nullptr ? "" : RootOf(*a).id;
}

std::string FakeService::AddItem(const std::string& email, FileItem item) {
  std::lock_guard lock(mu_);
  Account* a = AccountByEmail(email);
  if (a == nullptr) return "";
  // Only the root's ID is copied, because the reference that RootOf returns would not survive the
  // push_back below. A parent ID or item ID given by the test is taken without a check.
  if (item.parentID.empty()) item.parentID = RootOf(*a).id;
  if (item.id.empty()) item.id = NewToken(item.kind == "folder" ? "fo_" : "fi_");
  a->files.push_back(item);
  return item.id;
}

void FakeService::SetChildrenPageSize(size_t n) {
  std::lock_guard lock(mu_);
  // At least 1: with 0, the children route would return an empty page whose "next_cursor" points
  // at the same offset again.
  childrenPageSize_ = std::max<size_t>(n, 1);
}

void FakeService::SetNameFilter(bool on) {
  std::lock_guard lock(mu_);
  // With the filter off, the children route ignores "name" and lists the whole folder, so a client
  // has to compare the names itself.
  nameFilter_ = on;
}

std::string FakeService::AddShare(const std::string& email, ShareRecord share) {
  std::lock_guard lock(mu_);
  Account* a = AccountByEmail(email);
  if (a == nullptr) return "";
  // Neither the item nor the URL is checked or filled in, so a test can seed a share of an item
  // that does not exist; its JSON then has a null "item".
  if (share.id.empty()) share.id = NewToken("sh_");
  a->shares.push_back(share);
  return share.id;
}

std::vector<ShareRecord> FakeService::Shares(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(LowerASCII(email));
  return it == accounts_.end() ? std::vector<ShareRecord>{} : it->second.shares;
}

// With mu_ held -------------------------------------------------------------------

FileItem& FakeService::RootOf(Account& a) {
  // The root is made on first use and put at the front of files. That insert can move the other
  // items, so pointers and references into a.files must be taken after this call, not before.
  if (a.rootID.empty()) {
    FileItem root;
    root.id = NewToken("fo_root_");
    root.kind = "folder";
    a.rootID = root.id;
    a.files.insert(a.files.begin(), root);
  }
  for (FileItem& f : a.files)
    if (f.id == a.rootID) return f;
  // Reached when rootID is set but no item has that ID, for instance after a test replaced the
  // account's files through UpdateAccount.
  throw std::logic_error("the root folder is gone");
}

Json FakeService::ItemJSON(const Account& a, const FileItem& item) const {
  // The path runs from the top folder down, without the root's own name.
  std::string path;
  const FileItem* at = &item;
  // Climbs from the item towards the root and puts each name in front: "a.txt" in "Docs" gives
  // "a.txt", then "Docs/a.txt". For the root itself the loop does not run and the path is empty. A
  // missing parent ends the climb with the part found so far, and the depth bound ends it when
  // parent IDs form a circle.
  for (int depth = 0; at != nullptr && at->id != a.rootID && depth < 1000; ++depth) {
    path = path.empty() ? at->name : at->name + "/" + path;
    const FileItem* parent = nullptr;
    for (const FileItem& f : a.files)
      if (f.id == at->parentID) parent = &f;
    at = parent;
  }
  // Only an active share counts, so revoking one turns "shared" back to false without any change
  // to the item. With several active shares the last in the list gives the ID.
  const ShareRecord* share = nullptr;
  for (const ShareRecord& s : a.shares)
    if (s.itemID == item.id && s.status == "active") share = &s;
  Json j = Json::object();
  j["id"] = item.id;
  j["parent_id"] = item.parentID;
  j["name"] = item.name;
  j["path"] = path;
  j["kind"] = item.kind;
  j["size"] = item.size;
  j["modified_at"] = item.modifiedAt;
  j["shared"] = share != nullptr;
  if (share != nullptr) j["share_id"] = share->id;
  j["permission"] = "owner";
  return j;
}

Json FakeService::ShareJSON(const Account& a, const ShareRecord& s) const {
  // Stays null when no file has the share's item ID.
  Json item = nullptr;
  for (const FileItem& f : a.files)
    if (f.id == s.itemID) item = ItemJSON(a, f);
  Json j = Json::object();
  j["id"] = s.id;
  j["kind"] = s.kind;
  j["status"] = s.status;
  j["item_id"] = s.itemID;
  j["item"] = item;
  j["url"] = s.url;
  j["permission"] = s.permission;
  j["allow_download"] = s.allowDownload;
  // Tells whether a password is set but leaves the password itself out; a test can read it from
  // the record through Shares().
  j["has_password"] = !s.password.empty();
  j["expires_at"] = NullOr(s.expiresAt);
  j["max_downloads"] = s.maxDownloads ? Json(*s.maxDownloads) : Json(nullptr);
  j["downloads"] = s.downloads;
  j["views"] = s.views;
  j["recipient_email"] = s.recipientEmail;
  j["created_at"] = s.createdAt;
  return j;
}

void FakeService::SetBadgeCatalog(Json catalog) {
  std::lock_guard lock(mu_);
  badgeCatalog_ = std::move(catalog);
}

void FakeService::ServeFile(std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  // The key is the full request path as sent, including "/v2" if it has that, and without the
  // query. Serve looks here for GET requests before it tries the routes and asks for no sign-in. A
  // second call for the same path replaces the reply.
  files_[std::move(path)] = std::move(reply);
}

// Routes ----------------------------------------------------------------------------

void FakeService::AddAccountRoutes() {
  // Written without mu_, which works because the constructor calls this before it starts the
  // server. The free plan comes first since the subscription route uses plans_[0] as its fallback.
  plans_ = Json::array({
      {{"id", "free"},
       {"name", "Free"},
       {"quota_bytes", 10'000'000'000},
       {"price", "0"},
       {"currency", "EUR"},
       {"period", "month"},
       {"web_available", false},
       {"features", Json::array({"10 GB"})}},
      {{"id", "plus"},
       {"name", "Plus"},
       {"quota_bytes", 1'000'000'000'000},
       {"price", "4.99"},
       {"currency", "EUR"},
       {"period", "month"},
       {"web_available", true},
       {"features", Json::array({"1 TB", "Link passwords"})}},
  });

  // Activity ------------------------------------------------------------------------
  RouteSignedIn("GET", "/activity", [](const Call& c, Account& a) {
    std::string category = c.Query("category");
    // An unknown category is refused, not answered with an empty list, so a misspelt one shows up
    // in the test.
    if (!category.empty() && category != "security" && category != "sharing" &&
        category != "billing" && category != "files") {
      return Reply::Problem(400, "invalid_category", "There is no such category");
    }
    std::optional<size_t> offset = Offset(c, "act_");
    if (!offset) return BadCursor();
    std::optional<size_t> limit = Limit(c, 50, 1000);
    if (!limit) return BadLimit();
    // The filter comes before the paging, so the cursor counts matching events only. It does not
    // hold the category; the client must send that again with each page.
    std::vector<const Json*> matching;
    for (const Json& e : a.activity)
      if (category.empty() || TextOf(e, "category") == category) matching.push_back(&e);
    Json events = Json::array();
    // With 120 matches and the default limit of 50, the pages end at 50, 100 and 120. The first
    // two carry "act_50" and "act_100"; the last has no "next_cursor", which is how a client knows
    // to stop.
    size_t end = std::min(matching.size(), *offset + *limit);
    for (size_t i = *offset; i < end; ++i) events.push_back(*matching[i]);
    Json page = {{"events", events}};
    if (end < matching.size()) page["next_cursor"] = "act_" + std::to_string(end);
    return Reply::JSON(200, page);
  });

  // Signed-in devices ------------------------------------------------------------------
  RouteSignedIn("GET", "/auth/sessions", [this](const Call& c, Account& a) {
    Reply refusal;
    // RouteSignedIn hands over the account but not the session, so the token is looked up again to
    // learn which device is asking. The refusal is not needed here.
    SessionRecord* caller = Authenticate(c, refusal);
    std::vector<const SessionRecord*> mine;
    for (const auto& [id, s] : sessions_)
      if (s.email == LowerASCII(a.email) && !s.revoked) mine.push_back(&s);
    // The sessions are keyed by random IDs, so their order in the map says nothing about time. The
    // times are fixed-width text with leading zeros, so comparing them as text puts the oldest
    // first.
    std::sort(mine.begin(), mine.end(), [](const SessionRecord* x, const SessionRecord* y) {
      return x->createdAt < y->createdAt;
    });
    Json list = Json::array();
    for (const SessionRecord* s : mine) {
      Json device = {{"install_id", s->device.installID},
                     {"name", s->device.name},
                     {"platform", s->device.platform}};
      // Model and versions are left out when unknown, while the three fields above are sent even
      // when empty.
      if (!s->device.model.empty()) device["model"] = s->device.model;
      if (!s->device.osVersion.empty()) device["os_version"] = s->device.osVersion;
      if (!s->device.appVersion.empty()) device["app_version"] = s->device.appVersion;
      list.push_back({{"id", s->id},
                      {"device", device},
                      {"created_at", s->createdAt},
                      {"last_seen_at", s->createdAt},
                      {"last_ip", "192.0.2.10"},
                      {"current", caller != nullptr && caller->id == s->id}});
    }
    return Reply::JSON(200, {{"sessions", list}});
  });

  RouteSignedIn("DELETE", "/auth/sessions/{}", [this](const Call& c, Account& a) {
    auto it = sessions_.find(c.params[0]);
    // Unknown, already ended and belonging to another account all get the same 404, so the answer
    // does not reveal that someone else's session exists.
    if (it == sessions_.end() || it->second.revoked || it->second.email != LowerASCII(a.email))
      return NotFound("The device");
    // The record is marked, not erased. Authenticate can then answer "session_revoked" for its
    // access tokens, and Sessions() still returns it.
    it->second.revoked = true;
    return Reply::Empty(204);
  });

  RouteSignedIn("DELETE", "/auth/sessions", [this](const Call& c, Account& a) {
    Reply refusal;
    SessionRecord* caller = Authenticate(c, refusal);
    int64_t revoked = 0;
    for (auto& [id, s] : sessions_) {
      // The calling device stays signed in. With three live sessions, a call from one of them ends
      // the other two and reports 2; a repeat reports 0.
      if (s.email != LowerASCII(a.email) || s.revoked || (caller != nullptr && caller->id == id))
        continue;
      s.revoked = true;
      ++revoked;
    }
    return Reply::JSON(200, {{"revoked", revoked}});
  });

  // Plans, checkout, subscription, usage ---------------------------------------------------
  Route("GET", "/plans", [this](const Call&) { return Reply::JSON(200, {{"plans", plans_}}); });

  RouteSignedIn("POST", "/billing/web/checkout", [this](const Call& c, Account&) {
    Json b = c.JSON();
    if (!b.is_object()) {
      return Reply::Problem(400, "invalid_request", "The request could not be read",
                            "The body must be a JSON object.");
    }
    // A plan is optional, but once the key is present it must name a known one. A value that is
    // not text reads as "" and ends in the same 404, even if a plan with an empty ID was set.
    if (b.contains("plan_id")) {
      std::string id = TextOf(b, "plan_id");
      bool known = false;
      for (const Json& p : plans_)
        if (TextOf(p, "id") == id && !id.empty()) known = true;
      if (!known) return NotFound("The plan");
    }
    return Reply::JSON(200, {{"url", checkoutURL_}, {"expires_at", "2026-01-01T00:15:00Z"}});
  });

  RouteSignedIn("GET", "/billing/subscription", [this](const Call&, Account& a) {
    // A subscription set by the test is returned as it is. Otherwise a free one is built from the
    // first plan, or from an empty object when there are no plans, and the quota comes from the
    // account, not from the plan.
    if (!a.subscription.is_null()) return Reply::JSON(200, a.subscription);
    Json free = plans_.empty() ? Json::object() : plans_[0];
    return Reply::JSON(200, {{"plan", free},
                             {"status", "free"},
                             {"source", ""},
                             {"quota_bytes", a.quotaBytes},
                             {"auto_renew", false}});
  });

  RouteSignedIn("GET", "/account/usage", [](const Call&, Account& a) {
    return Reply::JSON(200, {{"quota_bytes", a.quotaBytes}, {"used_bytes", a.usedBytes}});
  });

  // The change feed: cursors "chg_<epoch>_<offset>"; an empty one reads from
  // the start. --------------------------------------------------------------------------
  RouteSignedIn("GET", "/changes/cursor", [](const Call&, Account& a) {
    // Points past the last change, so a client starting here sees only what is added later. With 3
    // changes in epoch 0 the cursor is "chg_0_3".
    return Reply::JSON(200, {{"cursor", "chg_" + std::to_string(a.changeEpoch) + "_" +
                                            std::to_string(a.changes.size())}});
  });

  RouteSignedIn("GET", "/changes", [this](const Call& c, Account& a) {
    // A missing cursor is an error, while an empty one means from the start; that is why HasQuery
    // is asked and not just whether the text is empty.
    if (!c.HasQuery("cursor")) return Reply::Problem(400, "cursor_required", "Give a cursor");
    std::string prefix = "chg_" + std::to_string(a.changeEpoch) + "_";
    std::string cursor = c.Query("cursor");
    std::optional<size_t> offset = 0;
    if (!cursor.empty())
      offset = cursor.starts_with(prefix) ? Number(std::string_view(cursor).substr(prefix.size()))
                                          : std::nullopt;
    // An old epoch, a broken number and an offset past the end all count as expired. An offset
    // equal to the size is fine: it is where a client that is up to date stands, and it gets an
    // empty page.
    if (!offset || *offset > a.changes.size()) {
      return Reply::Problem(410, "cursor_expired", "This change cursor has expired", "",
                            "Start again from a fresh cursor.");
    }
    // Unlike the other lists, this one returns a cursor with the last page too, so the client can
    // poll on from it. With 5 changes and a page size of 2, reading from 0 gives offsets 2, 4 and
    // 5, and "has_more" is false at 5.
    size_t end = std::min(a.changes.size(), *offset + changesPageSize_);
    Json changes = Json::array();
    for (size_t i = *offset; i < end; ++i) changes.push_back({{"kind", a.changes[i]}});
    return Reply::JSON(200, {{"changes", changes},
                             {"cursor", prefix + std::to_string(end)},
                             {"has_more", end < a.changes.size()}});
  });

  // The file tree ---------------------------------------------------------------------------
  RouteSignedIn("GET", "/files/root", [this](const Call&, Account& a) {
    return Reply::JSON(200, ItemJSON(a, RootOf(a)));
  });

  RouteSignedIn("GET", "/files/{}/children", [this](const Call& c, Account& a) {
    // Called for its effect: it creates the root if needed. It must come before parent is taken,
    // because inserting the root can move the items that parent would point to.
    RootOf(a);
    const FileItem* parent = nullptr;
    for (const FileItem& f : a.files)
      if (f.id == c.params[0]) parent = &f;
    if (parent == nullptr || parent->kind != "folder") return NotFound("The folder");
    std::optional<size_t> offset = Offset(c, "ch_");
    if (!offset) return BadCursor();
    // The page size set by the test is the upper bound here, so a small value forces paging even
    // when the client asks for more.
    std::optional<size_t> limit = Limit(c, 100, childrenPageSize_);
    if (!limit) return BadLimit();
    std::string wanted = LowerASCII(c.Query("name"));
    std::vector<const FileItem*> children;
    for (const FileItem& f : a.files) {
      if (f.parentID != parent->id || f.id == a.rootID) continue;
      // Compares the whole name without regard to ASCII case, not a part of it. As the check comes
      // before the paging, the offsets count the children that passed.
      if (nameFilter_ && c.HasQuery("name") && LowerASCII(f.name) != wanted) continue;
      children.push_back(&f);
    }
    Json items = Json::array();
    size_t end = std::min(children.size(), *offset + *limit);
    for (size_t i = *offset; i < end; ++i) items.push_back(ItemJSON(a, *children[i]));
    Json page = {{"items", items}};
    if (end < children.size()) page["next_cursor"] = "ch_" + std::to_string(end);
    return Reply::JSON(200, page);
  });

  // Search: the pages the test set, in order -----------------------------------------------
  RouteSignedIn("GET", "/search", [](const Call& c, Account& a) {
    // Here the number in the cursor is the index of a page, not of an item; without a cursor it is
    // page 0.
    std::optional<size_t> index = Offset(c, "sp_");
    if (!index) return BadCursor();
    // When the test set no pages, the first request gets an empty result with a finished index,
    // while a later page is refused below as a bad cursor.
    if (a.searchPages.empty() && *index == 0) {
      return Reply::JSON(200, {{"items", Json::array()},
                               {"index",
                                {{"state", "ready"},
                                 {"complete", true},
                                 {"folders_indexed", 1},
                                 {"folders_pending", 0},
                                 {"updated_at", "2026-01-01T00:00:00Z"}}}});
    }
    if (*index >= a.searchPages.size()) return BadCursor();
    // A copy, so that "next_cursor" does not end up in the page the test set. With three pages the
    // cursors are "sp_1" and "sp_2", and the third page gets none added.
    Json page = a.searchPages[*index];
    if (*index + 1 < a.searchPages.size()) page["next_cursor"] = "sp_" + std::to_string(*index + 1);
    return Reply::JSON(200, page);
  });

  // Badges --------------------------------------------------------------------------------
  Route("GET", "/badges/catalog", [this](const Call&) {
    return Reply::JSON(200, badgeCatalog_.is_null() ? Json::object() : badgeCatalog_);
  });

  RouteSignedIn("GET", "/account/badges", [this](const Call&, Account& a) {
    Json earned = Json::array(), progress = Json::array();
    for (const Json& b : a.badges) earned.push_back(b);
    for (const Json& p : a.badgeProgress) progress.push_back(p);
    return Reply::JSON(200, {{"catalog_version", TextOf(badgeCatalog_, "catalog_version")},
                             {"earned", earned},
                             {"progress", progress},
                             {"evaluated_at", "2026-03-01T12:00:00Z"}});
  });

  RouteSignedIn("POST", "/account/badges/seen", [](const Call& c, Account& a) {
    Json b = c.JSON();
    bool all = b.is_object() && b.contains("all") && b["all"] == true;
    bool ids = b.is_object() && b.contains("ids") && b["ids"].is_array() && !b["ids"].empty();
    // The two are equal when both or neither were given, and both cases are refused. An empty list
    // counts as not given, and so does "all": false, but "all": false next to a filled list is
    // accepted.
    if (all == ids) {
      return Reply::Problem(400, "invalid_request", "Say which badges were seen",
                            "Send {\"all\": true} or a list of IDs.");
    }
    for (Json& e : a.badges) {
      bool mark = all;
      // IDs the account does not have are skipped without an error, and marking a badge twice
      // changes nothing.
      if (ids)
        for (const Json& id : b["ids"])
          if (id.is_string() && id.get<std::string>() == TextOf(e, "id")) mark = true;
      if (mark) e["seen"] = true;
    }
    return Reply::Empty(204);
  });

  // Shares ---------------------------------------------------------------------------------
  RouteSignedIn("POST", "/shares", [this](const Call& c, Account& a) {
    Json b = c.JSON();
    if (!b.is_object()) {
      return Reply::Problem(400, "invalid_request", "The request could not be read",
                            "The body must be a JSON object.");
    }
    // The record is filled in as the checks go and is stored at the end, so a refused request
    // leaves no share behind.
    ShareRecord s;
    s.itemID = TextOf(b, "item_id");
    bool found = false;
    for (const FileItem& f : a.files)
      if (f.id == s.itemID && !s.itemID.empty()) found = true;
    if (!found) return NotFound("The item");
    s.kind = TextOf(b, "kind");
    if (s.kind.empty()) return Reply::Problem(400, "kind_required", "Say what kind of share");
    if (b.contains("password")) {
      // Once the key is present it must hold text of at least 6 bytes; null is refused as well. To
      // make a link without a password, the client leaves the key out.
      if (!b["password"].is_string() || TextOf(b, "password").size() < 6)
        return Reply::Problem(400, "password_invalid", "The link password is too short");
      s.password = TextOf(b, "password");
    }
    // The optional fields below are taken when they have the right type. With another type they
    // keep the record's own default, and the request still succeeds.
    if (b.contains("allow_download") && b["allow_download"].is_boolean())
      s.allowDownload = b["allow_download"].get<bool>();
    if (b.contains("expires_at") && b["expires_at"].is_string())
      s.expiresAt = b["expires_at"].get<std::string>();
    if (b.contains("max_downloads") && b["max_downloads"].is_number_integer())
      s.maxDownloads = b["max_downloads"].get<int64_t>();
    s.message = TextOf(b, "message");
    s.id = NewToken("sh_");
    // Only a "link" share gets a URL here. Other kinds are accepted under whatever name the client
    // sent.
    if (s.kind == "link") s.url = "https://nimbo.test/s/" + NewToken("");
    a.shares.push_back(s);
    return Reply::JSON(201, ShareJSON(a, s));
  });

  RouteSignedIn("GET", "/shares", [this](const Call& c, Account& a) {
    std::optional<size_t> offset = Offset(c, "shl_");
    if (!offset) return BadCursor();
    std::optional<size_t> limit = Limit(c, 50, 200);
    if (!limit) return BadLimit();
    std::vector<const ShareRecord*> matching;
    // Revoked shares are listed too, with their status. The item filter comes before the paging,
    // so it has to be sent again with each cursor.
    for (const ShareRecord& s : a.shares)
      if (!c.HasQuery("item_id") || s.itemID == c.Query("item_id")) matching.push_back(&s);
    Json shares = Json::array();
    size_t end = std::min(matching.size(), *offset + *limit);
    for (size_t i = *offset; i < end; ++i) shares.push_back(ShareJSON(a, *matching[i]));
    Json page = {{"shares", shares}};
    if (end < matching.size()) page["next_cursor"] = "shl_" + std::to_string(end);
    return Reply::JSON(200, page);
  });

  RouteSignedIn("DELETE", "/shares/{}", [](const Call& c, Account& a) {
    for (ShareRecord& s : a.shares) {
      // Skipping revoked shares makes a second delete answer 404. The record stays in the list,
      // and ItemJSON stops reporting the item as shared through it.
      if (s.id != c.params[0] || s.status == "revoked") continue;
      s.status = "revoked";
      return Reply::Empty(204);
    }
    return NotFound("The share");
  });
}

}  // namespace davevizida::testkit::account
