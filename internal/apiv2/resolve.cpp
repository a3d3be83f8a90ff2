// Path resolution: the root, one child by name, and a whole path.
#include "internal/apiv2/resolve.h"

#include <set>

#include "internal/apiv2/session.h"
#include "internal/base/text.h"

namespace davevizida::apiv2 {
namespace {

// A folder's children are asked for with the wanted name, this many a page,
// so that a large folder is seldom paged.
constexpr int kChildrenPageSize = 1000;
// Cursors that never end (a service that keeps answering new ones) must not
// hold a lookup for ever.
constexpr int kMaxChildPages = 1000;

std::string JoinParts(const std::vector<std::string>& parts, size_t count) {
  return base::JoinStrings(std::vector<std::string>(parts.begin(), parts.begin() + count), "/");
}

}  // namespace

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = i + 1;
  }
  return parts;
}

std::string NotFoundError::Text() const {
  std::string place = In.empty() ? "at the top of your Nimbo storage" : "in " + In;
  return base::Quote(Path) + " is not in Nimbo: there is no " + base::Quote(Missing) + " " + place +
         ". If you just added it, wait for it to upload (`davevizida uploads --wait`)";
}

base::Result<Item> Session::Root(const base::Context& ctx) {
  Item root;
  if (base::Error err = Do(ctx, "GET", "/files/root", std::nullopt, Into(root)))
    return base::Fail(err);
  return root;
}

base::Result<std::optional<Item>> Session::child(const base::Context& ctx,
                                                 std::string_view parentID, std::string_view name) {
  std::vector<Item> matches;
  std::set<std::string> seen;  // cursors already used in this lookup
  std::string cursor;
  for (int pages = 1;; ++pages) {
    base::Values q = {{"limit", {std::to_string(kChildrenPageSize)}},
                      {"name", {std::string(name)}}};
    if (!cursor.empty()) q["cursor"] = {cursor};
    ItemPage page;
    std::string path = "/files/" + base::PathEscape(parentID) + "/children?" + base::EncodeQuery(q);
    if (base::Error err = Do(ctx, "GET", path, std::nullopt, Into(page))) return base::Fail(err);
    for (Item& item : page.Items.value_or(std::vector<Item>{})) {
      if (item.Name == name) return std::optional<Item>(std::move(item));
      if (base::EqualFold(item.Name, name)) matches.push_back(std::move(item));
    }
    seen.insert(cursor);
    std::string next = page.NextCursor.value_or("");
    // A cursor seen before would only bring the same pages round again.
    if (next.empty() || seen.contains(next) || pages >= kMaxChildPages) break;
    cursor = std::move(next);
  }
  // Two names that differ only in case leave it open which was meant.
  if (matches.size() == 1) return std::optional<Item>(std::move(matches.front()));
  return std::optional<Item>();
}

base::Result<Item> Session::Resolve(const base::Context& ctx, std::string_view path) {
  std::vector<std::string> parts = SplitPath(path);
  for (const std::string& part : parts) {
    if (part == "..")
      return base::Fail(base::New(base::Quote(path) + ": \"..\" is not allowed in a Nimbo path"));
  }
  base::Result<Item> current = Root(ctx);
  if (!current) return current;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!current->IsFolder()) {
      return base::Fail(base::New(base::Quote(path) + ": " + base::Quote(JoinParts(parts, i)) +
                                  " is a file, not a folder"));
    }
    base::Result<std::optional<Item>> found = child(ctx, current->ID, parts[i]);
    if (!found) return base::Fail(found.error());
    if (!*found) {
      return base::Fail(base::MakeError<NotFoundError>(JoinParts(parts, parts.size()), parts[i],
                                                       JoinParts(parts, i)));
    }
    current = std::move(**found);
  }
  return current;
}

}  // namespace davevizida::apiv2
