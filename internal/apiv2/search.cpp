// Search: the query's checks and keys, one page per call.
#include "internal/apiv2/search.h"

#include "internal/apiv2/session.h"
#include "internal/base/text.h"

namespace davevizida::apiv2 {
namespace {

// RFC 3339 in UTC to the whole second ("2026-03-05T14:00:00Z"); a fraction
// is cut, not rounded.
std::string SearchTime(const base::Time& t) {
  // The layout has no place for a fraction, which is what cuts it. Converting to UTC first makes
  // the zone print as Z.
  return t.UTC().Format("2006-01-02T15:04:05Z07:00");
}

}  // namespace

const std::vector<std::string>& SearchTypes() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<std::string> types = {"photos",   "videos",  "audio", "documents",
                                                 "archives", "folders", "other"};
  return types;
}

bool SearchQuery::HasFilter() const {
  // Sizes count by being set, so a minimum of 0 is a filter. Sort, order, cursor, limit and
  // sharing don't count.
  return !Types.empty() || !Exts.empty() || !ModifiedAfter.IsZero() || !ModifiedBefore.IsZero() ||
         MinSize.has_value() || MaxSize.has_value() || Trashed ||
         (!FolderID.empty() && FolderID != "root");
}

base::Result<SearchPage> Session::Search(const base::Context& ctx, const SearchQuery& query) {
  std::string_view words = base::TrimSpace(query.Text);
  if (words.empty() && !query.HasFilter())
    return base::Fail(
        MakeInvalidInput("Give words to search for, or a filter such as a type or a size."));
  // Counts the text before trimming: 200 letters and one blank are refused.
  if (base::RuneCount(query.Text) > kMaxSearchText)
    return base::Fail(MakeInvalidInput("Search for at most 200 characters."));

  base::Values q;
  auto set = [&q](const char* key, std::string value) { q[key] = {std::move(value)}; };
  if (!words.empty()) set("q", std::string(words));
  // Tests the joined text, not the list, so a list with one empty string sends no key.
  if (std::string types = base::JoinStrings(query.Types, ","); !types.empty()) set("type", types);
  if (std::string exts = base::JoinStrings(query.Exts, ","); !exts.empty()) set("ext", exts);
  if (!query.FolderID.empty()) set("folder", query.FolderID);
  if (!query.ModifiedAfter.IsZero()) set("modified_after", SearchTime(query.ModifiedAfter));
  if (!query.ModifiedBefore.IsZero()) set("modified_before", SearchTime(query.ModifiedBefore));
  if (query.MinSize) set("min_size", std::to_string(*query.MinSize));
  if (query.MaxSize) set("max_size", std::to_string(*query.MaxSize));
  if (query.Trashed) set("trashed", "true");
  // Three states: unset sends nothing, while false is sent as such.
  if (query.IncludeShared) set("include_shared", *query.IncludeShared ? "true" : "false");
  if (!query.Sort.empty()) set("sort", query.Sort);
  if (!query.Order.empty()) set("order", query.Order);
  if (!query.Cursor.empty()) set("cursor", query.Cursor);
  // Zero or less leaves the page size to the server.
  if (query.Limit > 0) set("limit", std::to_string(query.Limit));

  SearchPage page;
  if (base::Error err = Do(ctx, "GET", "/search?" + base::EncodeQuery(q), std::nullopt, Into(page)))
    return base::Fail(err);
  return page;
}

}  // namespace davevizida::apiv2
