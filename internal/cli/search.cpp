/*
 * Turns the arguments of the search command into search requests and prints the items found as a
 * table or as JSON. cmdSearch gets a searchOpts from parseSearchArgs, opens a session and passes
 * both to runSearch, which builds the query, resolves the --in folder to its ID, fetches one page
 * or all of them, and writes the result. Dates and sizes stay as typed text until searchQuery
 * converts them, so a mistake in one is reported only once the session is open. Hints about
 * further results or an unfinished index go to the separate stream opts.notes, which keeps them
 * out of the JSON value.
 */
#include "internal/cli/search.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/apiv2/errors.h"
#include "internal/apiv2/plans.h"
#include "internal/apiv2/search.h"
#include "internal/base/text.h"
#include "internal/cli/account.h"
#include "internal/cli/control.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/cli/plan_command.h"
#include "internal/cli/storage_path.h"
#include "internal/cli/tabwriter.h"

namespace davevizida::cli {

namespace {

// Shown as the flag set's usage and also appended to the error for a search without words or
// filters. It spells out the size units and time forms by hand, so a change to parseSize or
// parseWhen needs a change here too.
constexpr std::string_view kSearchUsage =
    "Usage:\n"
    "  nimbodrive search <words\u2026> [--type "
    "photos,videos,documents,audio,folders,archives,other]\n"
    "      [--ext pdf,docx] [--in <path>] [--modified-after <date|7d>] [--modified-before "
    "<date|7d>]\n"
    "      [--min-size 10MB] [--max-size 1GB] [--trash] [--no-shared]\n"
    "      [--sort relevance|name|modified|size] [--asc|--desc] [--limit N | --all] [--json]\n"
    "\n"
    "Searches the names of everything in your Nimbo storage (not file contents),\n"
    "including what others shared with you (--no-shared leaves that out). Every word\n"
    "must appear in the name; the words can be left out when a filter is given.\n"
    "--in takes a folder of your mounted drive (~/Nimbo/Photos) or a path in your\n"
    "Nimbo storage (Photos; write nimbo:Photos when it could be taken for a local\n"
    "folder). Dates are a day (local midnight) or an RFC 3339 time; 30m, 12h, 7d or\n"
    "2w mean that long ago. Sizes are bytes or KB, MB, GB, TB (1 KB = 1000 bytes);\n"
    "KiB, MiB, GiB and TiB are 1024 bytes each step. --trash searches only the trash.\n";

// The largest --limit, which runSearch sends as the size of its single request; kAllPage is the
// size of each request when --all reads page after page.
constexpr int64_t kMaxLimit = 1000;
constexpr int64_t kAllPage = 500;
// The error texts for this limit and for kMaxWords contain the numbers 20 and 10 as plain text, so
// change them together.
constexpr size_t kMaxExts = 20;
constexpr size_t kMaxWords = 10;
constexpr int64_t kMaxDays = 36500;

// Maps other spellings to type names. Keys are lower case, so callers must lower the typed word
// first. The table is allocated once and deliberately never freed, so no destructor runs for it at
// exit.
const std::map<std::string, std::string, std::less<>>& typeAliases() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"photo", "photos"},     {"image", "photos"},       {"images", "photos"},
      {"video", "videos"},     {"document", "documents"}, {"docs", "documents"},
      {"archive", "archives"}, {"folder", "folders"},
  };
  return *table;
}

// The decimal digits times a small factor, as decimal digits.
std::string multiplyDigits(std::string_view digits, uint64_t factor) {
  // A 64-bit factor has at most 20 digits, so the product never needs more than 20 places beyond
  // the input. Places not used stay '0', so the result usually has leading zeros that the caller
  // must strip.
  std::string out(digits.size() + 20, '0');
  // Nine times a large 64-bit factor does not fit in 64 bits, hence the wider carry.
  unsigned __int128 carry = 0;
  size_t pos = out.size();
  for (size_t i = digits.size(); i-- > 0;) {
    // Long multiplication from the last digit. For "15" times 10: 5 * 10 = 50 writes 0 and carries
    // 5, then 10 + 5 = 15 writes 5 and carries 1, and the loop below writes that 1, giving "150"
    // after the zeros.
    carry += static_cast<unsigned __int128>(digits[i] - '0') * factor;
    out[--pos] = static_cast<char>('0' + static_cast<int>(carry % 10));
    carry /= 10;
  }
  while (carry > 0) {
    out[--pos] = static_cast<char>('0' + static_cast<int>(carry % 10));
    carry /= 10;
  }
  return out;
}

std::string joinWords(const std::vector<std::string>& words) {
  return base::JoinStrings(words, " ");
}

}  // namespace

// Replaces control characters (below 0x20, and 0x7F to 0x9F) with '?', so that a name from the
// server can neither send escape sequences to the terminal nor bring tabs or line ends into a
// table. An escape byte followed by "[31m" comes out as "?[31m". Other characters are copied
// unchanged.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t width = 0;
    char32_t r = base::DecodeRune(text, i, &width);
    i += width;
    // An invalid byte decodes as U+FFFD of width 1: one replacement each.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      out += '?';
    } else {
      base::AppendRune(out, r);
    }
  }
  return out;
}

// Like printable, but line ends and tabs survive: the text is cut at them, each piece goes through
// printable, and the separator is put back. The cut cannot split a character, since neither byte
// occurs inside a multi-byte UTF-8 sequence.
std::string printableLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The condition lets start equal the size, so text ending in a line end gets one last empty
  // piece and leaves through the break.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find_first_of("\n\t", start);
    if (end == std::string_view::npos) end = text.size();
    out += printable(text.substr(start, end - start));
    if (end == text.size()) break;
    out += text[end];
    start = end + 1;
  }
  return out;
}

std::string localMinute(const base::Time& t) {
  return t.Local().Format("2006-01-02 15:04");
}

// Empty text is not a number. The parsers below rely on this to refuse "5.", ".5" and a bare "d".
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Blanks around items and empty items are dropped, so " a, ,b" gives "a" and "b".
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  for (const std::string& part : base::Split(text, ",")) {
    std::string_view item = base::TrimSpace(part);
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

// Computes the size in decimal text, not floating point, so no digit is rounded. "1.5GB" splits
// into the number "1.5" and the unit "GB"; the digits "15" times 1000000000 are 15000000000, and
// dropping the fraction's one place leaves 1500000000. Blanks are ignored anywhere and letter case
// does not matter, so "10 mb" works too.
base::Result<int64_t> parseSize(std::string_view typed) {
  auto fail = [&] {
    return base::Fail(
        base::Newf("size {}: use bytes or a size like 500KB, 10MB or 1.5GB", base::Quote(typed)));
  };
  std::string text;
  for (char c : base::TrimSpace(typed)) {
    if (c != ' ' && c != '\t') text += c;
  }
  text = base::ToUpper(text);
  size_t unitStart = text.size();
  while (unitStart > 0 && text[unitStart - 1] >= 'A' && text[unitStart - 1] <= 'Z') unitStart--;
  std::string number = text.substr(0, unitStart), unit = text.substr(unitStart);
  uint64_t factor = 0;
  // At least three letters are needed for a binary unit. A bare "IB" takes the other branch, loses
  // its B and fails there as the unknown unit "I".
  if (unit.size() >= 3 && base::HasSuffix(unit, "IB")) {
    static const std::map<std::string, uint64_t, std::less<>> binary = {
        {"K", 1ull << 10}, {"M", 1ull << 20}, {"G", 1ull << 30}, {"T", 1ull << 40}};
    auto it = binary.find(unit.substr(0, unit.size() - 2));
    if (it == binary.end()) return fail();
    factor = it->second;
  } else {
    // Both "B" and no unit at all end up as the empty key with factor 1.
    if (base::HasSuffix(unit, "B")) unit.pop_back();
    static const std::map<std::string, uint64_t, std::less<>> decimal = {
        {"", 1}, {"K", 1000}, {"M", 1000000}, {"G", 1000000000}, {"T", 1000000000000}};
    auto it = decimal.find(unit);
    if (it == decimal.end()) return fail();
    factor = it->second;
  }
  // digits[.digits], nothing else: no sign, exponent, "nan" or hex.
  std::string whole = number, fraction;
  if (size_t dot = number.find('.'); dot != std::string::npos) {
    whole = number.substr(0, dot);
    fraction = number.substr(dot + 1);
    // Only the first dot separates, so "1.2.3" fails here because its fraction would be "2.3".
    if (!allDigits(fraction)) return fail();
  }
  if (!allDigits(whole)) return fail();
  // Exact: the digits times the unit, the fraction's places dropped.
  std::string product = multiplyDigits(whole + fraction, factor);
  // Records whether the places about to be cut hold anything but zeros. This must happen before
  // the resize, and it matters only when the whole part equals the limit exactly.
  bool beyond =
      product.find_first_not_of('0', product.size() - fraction.size()) != std::string::npos;
  product.resize(product.size() - fraction.size());
  // Leading zeros have to go before the comparison below, which takes length as a measure of size.
  size_t first = product.find_first_not_of('0');
  product = first == std::string::npos ? "0" : product.substr(first);
  constexpr std::string_view kLimit = "4611686018427387904";  // 2^62
  // For digits without leading zeros, the longer text is the larger number, and at equal length
  // text order is number order. Exactly 2^62 is allowed, 2^62 and a fraction is not. Whatever
  // passes fits std::stoll and int64_t.
  if (product.size() > kLimit.size() ||
      (product.size() == kLimit.size() && (product > kLimit || (product == kLimit && beyond)))) {
    return fail();
  }
  return static_cast<int64_t>(std::stoll(product));
}

// Tries the forms in turn: a full RFC 3339 time, a plain day, a count of days or weeks, and last a
// length such as 12h. Lengths are subtracted from now. The flag name is used only for the error
// text.
base::Result<base::Time> parseWhen(std::string_view flag, std::string_view typed,
                                   const base::Time& now) {
  std::string_view text = base::TrimSpace(typed);
  auto fail = [&] {
    return base::Fail(base::Newf(
        "--{} {}: use a date like 2026-10-01, a time like 2026-10-01T18:00:00Z, or how long ago "
        "like 12h, 7d or 2w",
        flag, base::Quote(text)));
  };
  if (text.empty()) return fail();
  if (auto t = base::ParseRFC3339(text)) return *t;
  // The digit checks come first so that std::stoi below sees nothing but short runs of digits and
  // cannot throw.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-' && allDigits(text.substr(0, 4)) &&
      allDigits(text.substr(5, 2)) && allDigits(text.substr(8, 2))) {
    int y = std::stoi(std::string(text.substr(0, 4)));
    int m = std::stoi(std::string(text.substr(5, 2)));
    int d = std::stoi(std::string(text.substr(8, 2)));
    if (m < 1 || m > 12 || d < 1 || d > 31) return fail();
    base::Time midnight = base::Time::Date(y, m, d, 0, 0, 0, 0, now.Offset());
    // A day the month does not have rolls over into the next one: February 30 becomes a day in
    // March, and the changed month gives it away.
    if (midnight.Month() != m) return fail();  // 2026-02-30
    // In the local zone, midnight has the offset valid on that day.
    if (now.Local().Offset() == now.Offset()) {
      midnight = base::Time::Date(y, m, d, 0, 0, 0, 0, midnight.Local().Offset());
    }
    return midnight;
  }
  if (base::HasSuffix(text, "d") || base::HasSuffix(text, "w")) {
    std::string_view count = text.substr(0, text.size() - 1);
    // At most five digits reach std::stoll, so it cannot overflow. A lone "d" or "w" leaves an
    // empty count and is refused.
    if (!allDigits(count) || count.size() > 5) return fail();
    int64_t n = std::stoll(std::string(count));
    if (n > kMaxDays) return fail();
    int64_t days = text.back() == 'w' ? n * 7 : n;
    // A day here is exactly 24 hours, so across a clock change the result falls on a different
    // local hour.
    return now.Add(-std::chrono::hours(24 * days));
  }
  auto d = unitDuration(text);
  if (!d) return fail();
  return now.Add(-*d);
}

// Narrows what ParseDuration gets to see: the text must start with a digit or a dot and must not
// end with one. That refuses signs, so "-5m" cannot become a time in the future, and numbers
// without a unit such as "30" or "0".
base::Result<base::Duration> unitDuration(std::string_view text) {
  const base::Error bad = base::New("not a length with units");
  if (text.empty()) return base::Fail(bad);
  char first = text.front(), last = text.back();
  if (!((first >= '0' && first <= '9') || first == '.') || (last >= '0' && last <= '9') ||
      last == '.') {
    return base::Fail(bad);
  }
  return base::ParseDuration(text);
}

// Parses the options, collects the words and checks what can be judged without a clock or the
// server. On failure the error carries the message to show. Date and size texts are copied
// unchecked.
base::Result<searchOpts> parseSearchArgs(const std::vector<std::string>& args, std::FILE* errOut) {
  FlagSet flags("search", FlagSet::OnError::kContinue, errOut);
  useUsageText(flags, std::string(kSearchUsage));
  std::string* type = flags.String(
      "type", "",
      "only these types, comma-separated: " + base::JoinStrings(apiv2::SearchTypes(), ","));
  std::string* ext =
      flags.String("ext", "", "only files with these extensions, comma-separated (pdf,docx)");
  std::string* in = flags.String("in", "", "only inside this folder (and its subfolders)");
  std::string* after =
      flags.String("modified-after", "", "modified at or after this date, or this long ago (7d)");
  std::string* before =
      flags.String("modified-before", "", "modified before this date, or this long ago");
  std::string* minSize = flags.String("min-size", "", "at least this big (10MB)");
  std::string* maxSize = flags.String("max-size", "", "at most this big (1GB)");
  bool* trash = flags.Bool("trash", false, "search only the trash");
  bool* noShared = flags.Bool("no-shared", false, "leave out what others shared with you");
  std::string* sort = flags.String(
      "sort", "", "relevance (default with words), name, modified (default without) or size");
  bool* asc = flags.Bool("asc", false, "ascending order");
  bool* desc = flags.Bool("desc", false, "descending order");
  int64_t* limit = flags.Int("limit", 50, "show at most this many results (1-1000)");
  bool* all = flags.Bool("all", false, "show every result (reads every page)");
  bool* json = flags.Bool("json", false, "print JSON");

  searchOpts o;
  std::vector<std::string> rest = args;
  // Parsing stops at the first argument that is not an option, so it is repeated behind each one
  // to let words and options mix. "tax --type documents 2025" takes "tax" in the first round, the
  // option and "2025" in the second, and ends in the third with nothing left. Option values stay
  // set because every round uses the same flag set.
  while (true) {
    if (auto err = flags.Parse(rest)) return base::Fail(err);
    if (flags.Args().empty()) break;
    // The first argument that is not an option (or the one after "--")
    // holds words; the options go on behind it.
    for (std::string& word : base::Fields(flags.Args().front())) o.words.push_back(std::move(word));
    rest.assign(flags.Args().begin() + 1, flags.Args().end());
  }
  o.in = *in;
  o.after = *after;
  o.before = *before;
  o.minSize = *minSize;
  o.maxSize = *maxSize;
  o.trash = *trash;
  o.noShared = *noShared;
  o.sort = *sort;
  o.asc = *asc;
  o.desc = *desc;
  o.limit = *limit;
  // The default of 50 is there even if the option is not, so the clash with --all needs to know
  // whether it was typed.
  o.limitGiven = flags.Given("limit");
  o.all = *all;
  o.json = *json;

  const auto& known = apiv2::SearchTypes();
  // Lowered, translated and then added once: "photo,Images" ends up as the single type "photos".
  for (const std::string& item : splitList(*type)) {
    std::string t = base::ToLower(item);
    if (auto alias = typeAliases().find(t); alias != typeAliases().end()) t = alias->second;
    if (std::find(known.begin(), known.end(), t) == known.end()) {
      return base::Fail(
          base::Newf("--type {}: use {}", base::Quote(t), base::JoinStrings(known, ", ")));
    }
    if (std::find(o.types.begin(), o.types.end(), t) == o.types.end()) o.types.push_back(t);
  }
  for (const std::string& item : splitList(*ext)) {
    // Leading dots are optional, so ".PDF" becomes "pdf", while inner dots stay. For an item of
    // dots alone the search gives npos, which the min turns into the item's size, so the rest is
    // empty and the item is skipped.
    std::string e = base::ToLower(item.substr(std::min(item.find_first_not_of('.'), item.size())));
    if (e.empty()) continue;
    if (std::find(o.exts.begin(), o.exts.end(), e) == o.exts.end()) o.exts.push_back(e);
  }

  bool orderGiven = o.asc || o.desc;
  std::string fail;
  // The first rule broken decides the message; later ones are not looked at.
  if (o.exts.size() > kMaxExts) {
    fail = "--ext takes at most 20 extensions";
  } else if (o.limitGiven && o.all) {
    fail = "use either --limit or --all";
  } else if (o.limit < 1 || o.limit > kMaxLimit) {
    fail = fmt::format("--limit must be 1 to {} (or use --all)", kMaxLimit);
  } else if (o.asc && o.desc) {
    fail = "use either --asc or --desc";
  } else if (!o.sort.empty() && o.sort != "relevance" && o.sort != "name" && o.sort != "modified" &&
             o.sort != "size") {
    fail = fmt::format("--sort {}: use relevance, name, modified or size", base::Quote(o.sort));
  } else if (orderGiven && (o.sort == "relevance" || (o.sort.empty() && !o.words.empty()))) {
    // Words without --sort mean relevance order, so --asc and --desc are refused there too.
    // Without words the default is by modification time and either is accepted.
    fail =
        "relevance order is always best match first; add --sort name, modified or size to use "
        "--asc or --desc";
  } else if (o.sort == "relevance" && o.words.empty()) {
    fail = "--sort relevance needs words to search for";
  } else if (o.noShared && (!o.in.empty() || o.trash)) {
    fail =
        "--no-shared can't be combined with --in or --trash (they decide whose files are "
        "searched)";
  } else if (base::RuneCount(joinWords(o.words)) > apiv2::kMaxSearchText) {
    // Counted in characters, not bytes, with the single blanks between words included.
    fail = "search for at most 200 characters";
  } else if (o.words.size() > kMaxWords) {
    fail = "search for at most 10 words";
  } else if (o.words.empty() && o.types.empty() && o.exts.empty() && o.in.empty() &&
             o.after.empty() && o.before.empty() && o.minSize.empty() && o.maxSize.empty() &&
             !o.trash) {
    // The check looks at the cleaned lists, so "--ext ." counts as nothing given. --trash alone is
    // enough to search by; --sort or --no-shared alone is not.
    fail = "say what to search for\n\n" + std::string(kSearchUsage);
  }
  if (!fail.empty()) return base::Fail(base::New(fail));
  return o;
}

// Converts the options to a request without contacting the server. The caller passes now in, so
// that both dates are measured from the same moment.
base::Result<apiv2::SearchQuery> searchQuery(const base::Time& now, const searchOpts& o) {
  apiv2::SearchQuery q;
  q.Text = joinWords(o.words);
  q.Types = o.types;
  q.Exts = o.exts;
  q.Trashed = o.trash;
  q.Sort = o.sort;
  if (!o.after.empty()) {
    auto t = parseWhen("modified-after", o.after, now);
    if (!t) return base::Fail(t.error());
    q.ModifiedAfter = *t;
  }
  if (!o.before.empty()) {
    auto t = parseWhen("modified-before", o.before, now);
    if (!t) return base::Fail(t.error());
    q.ModifiedBefore = *t;
  }
  // The start is included and the end is not, so two equal times would leave an empty range and
  // are refused as well.
  if (!o.after.empty() && !o.before.empty() && !q.ModifiedAfter.Before(q.ModifiedBefore)) {
    return base::Fail(base::New("--modified-after must be earlier than --modified-before"));
  }
  if (!o.minSize.empty()) {
    auto n = parseSize(o.minSize);
    if (!n) return base::Fail(base::Wrapf(n.error(), "--min-size: {}", n.error()));
    q.MinSize = *n;
  }
  if (!o.maxSize.empty()) {
    auto n = parseSize(o.maxSize);
    if (!n) return base::Fail(base::Wrapf(n.error(), "--max-size: {}", n.error()));
    q.MaxSize = *n;
  }
  // Tests whether each size was given, not whether it is zero: a typed "0" is a real bound and is
  // compared too.
  if (q.MinSize && q.MaxSize && *q.MaxSize < *q.MinSize) {
    return base::Fail(base::New("--min-size is bigger than --max-size"));
  }
  // Set only to leave shared items out; otherwise the field keeps its default.
  if (o.noShared) q.IncludeShared = false;
  q.Order = o.asc ? "asc" : o.desc ? "desc" : "";
  return q;
}

// Returns empty text once the index is complete. The folder count is added only when it is above
// zero.
std::string indexWarning(const apiv2::SearchIndex& index) {
  if (index.Done()) return "";
  std::string warning = "search may be incomplete: still indexing your files";
  if (index.FoldersPending > 0) warning += fmt::format(" ({} folders to go)", index.FoldersPending);
  return warning;
}

// Serves both the folder lookup and the search itself, so a not_found from either is explained as
// a problem with the --in folder.
base::Error searchErr(const base::Error& err) {
  return rewordProblem(
      err,
      {{{"not_found"},
        "Nimbo couldn't find the --in folder (it may have been moved, deleted, or not "
        "uploaded yet)"},
       {{"rate_limited"}, "too many searches in a short time; wait a minute and try again"},
       {{"session_revoked", "invalid_credentials"}, "Nimbo Zovaz could not sign in to search"}});
}

// Columns are separated by tabs and rows by line ends, so the texts taken from an item must pass
// through printable first; a tab in a name would otherwise shift its row.
base::Error writeSearchTable(std::FILE* out, const std::vector<apiv2::Item>& items) {
  TabWriter tw;
  tw.Write("NAME\tFOLDER\tSIZE\tMODIFIED\tSHARED\n");
  for (const apiv2::Item& item : items) {
    std::string name = item.Name + (item.IsFolder() ? "/" : "");
    std::string_view path = item.Path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // With the outer slashes gone, "/Photos/2025/a.jpg" gives the folder "Photos/2025", while
    // "/a.jpg" has no slash left and is shown in "/".
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash));
    std::string size = item.IsFolder() ? "-" : apiv2::FormatBytes(item.Size);
    std::string modified = item.ModifiedAt.IsZero() ? "" : localMinute(item.ModifiedAt);
    std::string shared;
    // A share ID takes precedence over the Shared flag, so such an item reads "with you", followed
    // by its permission in brackets if there is one.
    if (!item.ShareID.empty()) {
      shared = "with you";
      if (!item.Permission.empty()) shared += " (" + item.Permission + ")";
    } else if (item.Shared) {
      shared = "yes";
    }
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\n", printable(name), printable(folder), size, modified,
                         printable(shared)));
  }
  return writeOut(out, tw.Flush());
}

// The query is built first, so a bad date or size fails before any request is made. The roots are
// used only to interpret --in.
base::Error runSearch(const base::Context& ctx, apiv2::Session& session,
                      const std::vector<std::string>& roots, std::FILE* out,
                      const searchOpts& opts) {
  auto query = searchQuery(base::Now(), opts);
  if (!query) return query.error();
  if (!opts.in.empty()) {
    auto path = nimboPath(opts.in, roots, true);
    if (!path) return path.error();
    // An empty path sets no folder ID, so the search is not narrowed to a folder.
    if (!path->empty()) {
      auto folder = session.Resolve(ctx, *path);
      if (!folder) return searchErr(folder.error());
      if (!folder->IsFolder()) return base::Newf("--in {} is a file; give a folder", opts.in);
      query->FolderID = folder->ID;
    }
  }
  query->Limit = opts.all ? kAllPage : opts.limit;
  apiv2::SearchPage result;
  result.Items.emplace();  // an empty result is an empty list, never null
  while (true) {
    auto page = session.Search(ctx, *query);
    if (!page) return searchErr(page.error());
    if (page->Items) {
      for (auto& item : *page->Items) result.Items->push_back(std::move(item));
    }
    result.NextCursor = page->NextCursor;
    result.Index = page->Index;
    // Without --all one request is the whole search, and its cursor is kept for the hint below.
    if (!opts.all) break;
    const std::string next = page->NextCursor.value_or("");
    // A cursor equal to the one just sent would fetch the same page forever, so it ends the loop
    // just like an empty one.
    if (next.empty() || next == query->Cursor) break;
    query->Cursor = next;
  }
  // Every page has been read, so a leftover cursor must neither appear in the JSON nor cause the
  // hint about more results.
  if (opts.all) result.NextCursor.reset();

  base::Error written;
  if (opts.json) {
    auto value = apiv2::ToJSON(result);
    if (!value) return value.error();
    written = writeJSONOut(out, *value);
  } else if (!result.Items->empty()) {
    written = writeSearchTable(out, *result.Items);
  } else {
    written = writeOut(out, "No matches.\n");
  }
  // If the result could not be written, that error is returned and the notes are not attempted.
  if (written) return written;
  std::string notes;
  if (result.NextCursor && !result.NextCursor->empty()) {
    notes += fmt::format("More results: use --all, or --limit N for up to {}.\n", kMaxLimit);
  }
  if (std::string warning = indexWarning(result.Index); !warning.empty()) notes += warning + "\n";
  // Kept apart from out so that a program reading the JSON gets only the JSON.
  if (!notes.empty()) return writeOut(opts.notes, notes);
  return {};
}

base::Error cmdSearch(const std::vector<std::string>& args) {
  auto opts = parseSearchArgs(args, stderr);
  if (!opts) return unlessHelp(opts.error());
  // One limit of five minutes covers the lookup of the roots and all pages of the search together.
  limitedContext limit(std::chrono::minutes(5));
  prompter p = stdPrompter();
  auto session = apiSession(p);
  if (!session) return session.error();
  std::vector<std::string> roots;
  // Needed only to turn a folder of the mounted drive into a storage path, so the lookup is left
  // out when --in is not given.
  if (!opts->in.empty()) roots = zovazRoots(limit.ctx());
  return runSearch(limit.ctx(), **session, roots, stdout, *opts);
}

}  // namespace davevizida::cli
