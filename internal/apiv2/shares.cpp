// Link shares: create, list, revoke, and an item's link.
#include "internal/apiv2/shares.h"

#include <set>

#include <fmt/format.h>

#include "internal/apiv2/session.h"
#include "internal/base/text.h"

namespace davevizida::apiv2 {
namespace {

// Sent as `limit` with each page request, so 450 shares arrive in three answers of 200, 200 and
// 50.
constexpr int kSharesPageSize = 200;
// Cursors that never end must not grow the list without bound.
constexpr int kMaxSharePages = 1000;

}  // namespace

base::Result<Share> Session::CreateShare(const base::Context& ctx, ShareCreate create) {
  if (create.Kind.empty()) create.Kind = "link";
  if (create.Password) {
    // Counts code points, not bytes, and runs before anything is sent, for every kind of share.
    size_t n = base::RuneCount(*create.Password);
    if (n < kMinLinkPassword || n > kMaxLinkPassword) {
      return base::Fail(MakeInvalidInput(fmt::format("A link password needs {} to {} characters.",
                                                     kMinLinkPassword, kMaxLinkPassword)));
    }
  }
  // Writing the body can fail, for instance on an expiry year past 9999, so it is checked before
  // the request goes out.
  base::Result<base::Json> body = ToJSON(create);
  if (!body) return base::Fail(body.error());
  Share share;
  if (base::Error err = Do(ctx, "POST", "/shares", *body, Into(share))) return base::Fail(err);
  // The kind tested here is the one in the answer, not the one asked for: an invite, or an answer
  // without a kind, passes with an ID alone.
  if (share.ID.empty() || (share.Kind == "link" && share.URL.empty())) {
    return base::Fail(
        MakeUnreachable(base::New("the share was answered without a link"), kStartPage));
  }
  return share;
}

base::Result<std::vector<Share>> Session::ListShares(const base::Context& ctx,
                                                     std::string_view itemID) {
  std::vector<Share> shares;
  std::set<std::string> seen;  // cursors already used in this listing
  std::string cursor;
  for (int pages = 1;; ++pages) {
    base::Values q = {{"limit", {std::to_string(kSharesPageSize)}}};
    if (!itemID.empty()) q["item_id"] = {std::string(itemID)};
    if (!cursor.empty()) q["cursor"] = {cursor};
    std::vector<Share> page;
    std::optional<std::string> next;
    Decoder decode = [&page, &next](const base::Json& j) {
      base::JsonReader r(j, "shares");
      r.GetList("shares", page, [](const base::Json& v, Share& s) { return FromJSON(v, s); });
      // A missing `next_cursor` leaves `next` unset, which ends the listing just as an empty
      // string does.
      if (r.Has("next_cursor")) r.Get("next_cursor", next.emplace());
      return r.Err();
    };
    // A failure on a later page drops the pages already gathered, so the caller never takes part
    // of a list for the whole.
    if (base::Error err = Do(ctx, "GET", "/shares?" + base::EncodeQuery(q), std::nullopt, decode))
      return base::Fail(err);
    shares.insert(shares.end(), std::make_move_iterator(page.begin()),
                  std::make_move_iterator(page.end()));
    // Recorded before the check below, so a cursor that names itself is caught too. If the answers
    // bring A, B, A, the requests carry none, A and B, and the third answer ends the loop.
    seen.insert(cursor);
    std::string following = next.value_or("");
    // A cursor seen before would only bring the same pages round again.
    if (following.empty() || seen.contains(following) || pages >= kMaxSharePages) break;
    cursor = std::move(following);
  }
  return shares;
}

base::Error Session::RevokeShare(const base::Context& ctx, std::string_view shareID) {
  // The ID becomes a path segment, so a blank or a dot segment would aim the DELETE at another
  // path.
  if (UnusableID(shareID)) {
    return MakeInvalidInput("Give the ID of the share to revoke (see `davevizida share --list`).");
  }
  return Do(ctx, "DELETE", "/shares/" + base::PathEscape(shareID));
}

base::Result<LinkResult> Session::LinkForItem(const base::Context& ctx, std::string_view itemID) {
  base::Result<std::vector<Share>> shares = ListShares(ctx, itemID);
  if (!shares) return base::Fail(shares.error());
  for (Share& s : *shares) {
    // The item is compared again although the listing was filtered by it. An empty status counts
    // as active.
    if (s.Kind == "link" && s.ItemID == itemID && !s.URL.empty() &&
        (s.Status.empty() || s.Status == "active")) {
      return LinkResult{std::move(s), true};
    }
  }
  ShareCreate create;
  create.ItemID = std::string(itemID);
  create.Kind = "link";
  base::Result<Share> made = CreateShare(ctx, std::move(create));
  if (!made) return base::Fail(made.error());
  return LinkResult{std::move(*made), false};
}

}  // namespace davevizida::apiv2
