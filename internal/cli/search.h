// The search command: words and filters made one query of the account's
// search, one page or every page, as a table or JSON.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/search.h is private to the cli package"
#endif

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiv2/records.h"
#include "internal/apiv2/session.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace davevizida::cli {

// The text with every control character (below U+0020, U+007F, U+0080 to
// U+009F) shown as "?" and every byte that is not UTF-8 as U+FFFD, so that
// a name from the service cannot drive the terminal.
std::string printable(std::string_view text);
// The same for a message of several lines: its line breaks and tabs stay.
std::string printableLines(std::string_view text);

// The date and time people read in tables: "2026-03-05 14:07", local.
std::string localMinute(const base::Time& t);

// One or more ASCII digits and nothing else (no sign, no blank).
bool allDigits(std::string_view s);

// A length written as decimal numbers each with a unit of ns, us, µs, ms,
// s, m or h ("30m", "1h30m"); no sign and no bare number.
base::Result<base::Duration> unitDuration(std::string_view text);

struct searchOpts {
  std::vector<std::string> words;
  std::vector<std::string> types;
  std::vector<std::string> exts;
  std::string in;
  std::string after;
  std::string before;
  std::string minSize;
  std::string maxSize;
  bool trash = false;
  bool noShared = false;
  std::string sort;
  bool asc = false;
  bool desc = false;
  int64_t limit = 50;
  bool limitGiven = false;
  bool all = false;
  bool json = false;
  std::FILE* notes = stderr;
};

base::Result<searchOpts> parseSearchArgs(const std::vector<std::string>& args, std::FILE* errOut);
std::vector<std::string> splitList(std::string_view text);
base::Result<int64_t> parseSize(std::string_view text);
base::Result<base::Time> parseWhen(std::string_view flag, std::string_view text,
                                   const base::Time& now);
base::Result<apiv2::SearchQuery> searchQuery(const base::Time& now, const searchOpts& opts);
base::Error runSearch(const base::Context& ctx, apiv2::Session& session,
                      const std::vector<std::string>& roots, std::FILE* out,
                      const searchOpts& opts);
std::string indexWarning(const apiv2::SearchIndex& index);
base::Error writeSearchTable(std::FILE* out, const std::vector<apiv2::Item>& items);
base::Error searchErr(const base::Error& err);

base::Error cmdSearch(const std::vector<std::string>& args);

}  // namespace davevizida::cli
