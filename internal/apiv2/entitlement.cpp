// The change feed that tells when a purchase has reached the account.
#include <string>
#include <vector>

#include "internal/apiv2/session.h"
#include "internal/base/text.h"

namespace davevizida::apiv2 {
namespace {

// A feed that keeps saying "has_more" must not hold a caller for ever: one
// call reads at most this many pages and leaves the rest to the next call.
constexpr int kMaxChangePages = 1000;

struct ChangePage {
  bool entitlementChanged = false;
  std::string cursor;
  bool hasMore = false;
};

base::Error DecodeChangePage(const base::Json& j, ChangePage& out) {
  base::JsonReader r(j, "change page");
  std::vector<std::string> kinds;
  r.GetList("changes", kinds, [](const base::Json& v, std::string& kind) {
    base::JsonReader change(v, "change");
    change.Get("kind", kind);
    return change.Err();
  });
  r.Get("cursor", out.cursor).Get("has_more", out.hasMore);
  for (const std::string& kind : kinds)
    if (kind == "entitlement_changed") out.entitlementChanged = true;
  return r.Err();
}

}  // namespace

base::Result<std::string> Session::ChangesCursor(const base::Context& ctx) {
  std::string cursor;
  Decoder decode = [&cursor](const base::Json& j) {
    base::JsonReader r(j, "changes cursor");
    r.Get("cursor", cursor);
    return r.Err();
  };
  if (base::Error err = Do(ctx, "GET", "/changes/cursor", std::nullopt, decode))
    return base::Fail(err);
  return cursor;
}

base::WithError<EntitlementResult> Session::EntitlementChanged(const base::Context& ctx,
                                                               std::string_view cursor) {
  base::WithError<EntitlementResult> out;
  out.value.Cursor = std::string(cursor);
  for (int pages = 1;; ++pages) {
    const std::string sent = out.value.Cursor;
    ChangePage page;
    // The key goes even when empty: the service reads "" as a cursor too.
    std::string path = "/changes?" + base::EncodeQuery({{"cursor", {sent}}});
    base::Error err = Do(ctx, "GET", path, std::nullopt,
                         [&page](const base::Json& j) { return DecodeChangePage(j, page); });
    if (err) {
      out.err = err;
      return out;
    }
    if (page.entitlementChanged) out.value.Changed = true;
    if (!page.cursor.empty()) out.value.Cursor = page.cursor;
    if (!page.hasMore) return out;
    // A page that brings no new cursor would be asked for again and again.
    if (page.cursor.empty() || page.cursor == sent || pages >= kMaxChangePages) return out;
  }
}

base::Error Session::WaitEntitlementChange(const base::Context& ctx, std::string_view cursor,
                                           base::Duration interval, base::Clock& clock) {
  std::string current(cursor);
  for (;;) {
    base::WithError<EntitlementResult> round = EntitlementChanged(ctx, current);
    // A change seen before a later page failed has reached the account all
    // the same; the failed request's cursor lies past it, so it would never
    // be seen again.
    if (round.value.Changed) return {};
    if (round.err && IsCode(round.err, "cursor_expired")) {
      base::Result<std::string> fresh = ChangesCursor(ctx);
      if (!fresh) return fresh.error();
      current = *fresh;
    } else {
      // Any other failure only delays the wait.
      current = round.value.Cursor;
    }
    if (base::Error err = clock.Sleep(ctx, interval)) return err;
  }
}

}  // namespace davevizida::apiv2
