// The object store's answers: the JSON listing and an answer's headers. The
// input is a header block, an empty line, then a listing body. The listing's
// two readers must agree on every body.
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/http.h"
#include "pkg/nimbo/internal.h"

namespace base = davevizida::base;
namespace nimbo = davevizida::nimbo;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view input = FuzzInput(data, size);
  std::string_view head = input, body;
  if (size_t end = input.find("\n\n"); end != std::string_view::npos) {
    head = input.substr(0, end);
    body = input.substr(end + 2);
  }
  base::Headers headers;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.Add(line.substr(0, colon), value);
    (void)nimbo::parseSwiftTime(value);
  }
  nimbo::Object object = nimbo::headerObject("dir/name", headers);
  (void)object.Name.size();
  (void)nimbo::headerInt(headers, "Content-Length");
  (void)nimbo::headerInt(headers, "X-Container-Object-Count");

  // The one-pass reader gives what the whole-document reader gives, rows
  // and error text alike.
  std::vector<nimbo::ListingRow> rows, whole;
  base::Error err = nimbo::decodeRows(body, rows);
  base::Error wholeErr = nimbo::decodeRowsTree(body, whole);
  FUZZ_CHECK(err.Text() == wholeErr.Text(), "errors differ: %s / %s", err.Text().c_str(),
             wholeErr.Text().c_str());
  FUZZ_CHECK(rows.size() == whole.size(), "%zu rows, not %zu", rows.size(), whole.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const nimbo::ListingRow &a = rows[i], &b = whole[i];
    FUZZ_CHECK(a.name == b.name && a.subdir == b.subdir && a.bytes == b.bytes && a.hash == b.hash &&
                   a.last_modified == b.last_modified && a.content_type == b.content_type &&
                   a.slo_etag == b.slo_etag,
               "row %zu differs", i);
  }
  if (err) return 0;
  for (const nimbo::ListingRow& row : rows) {
    nimbo::Object o = nimbo::entryObject(row);
    (void)nimbo::hiddenIn("", o.Name);
    (void)nimbo::isSegment(o.Name);
    (void)nimbo::inTrash(o.Name);
    (void)nimbo::escapeName(o.Name);
    (void)nimbo::escapeManifest(o.Name);
  }
  return 0;
}
