// The command line's readers of outside input: piped standard input in any
// encoding, typed paths and option lists take any bytes without a crash, and
// what they give back holds its promises.
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/text.h"
#include "internal/cli/flags.h"
#include "internal/cli/prompter.h"
#include "internal/cli/storage_path.h"

namespace base = davevizida::base;
namespace cli = davevizida::cli;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = FuzzInput(data, size);

  // Piped input: every line comes out as UTF-8, whatever the encoding, with
  // buffers small enough to split sequences and surrogate pairs.
  for (size_t buffer : {size_t{16}, size_t{4096}}) {
    cli::StringReader raw{std::string(input)};
    cli::BOMReader decoded(raw);
    cli::BufferedReader lines(decoded, buffer);
    for (size_t guard = 0; guard <= size + 1; guard++) {
      auto [line, err] = lines.ReadLine();
      FUZZ_CHECK(base::ValidUTF8(line), "a decoded line is not UTF-8");
      if (err) break;
    }
    (void)cli::passwordLine(input);
  }

  // Paths: cleaning is lexical and settles at once; a path lies in itself.
  const std::string clean = cli::cleanPath(input);
  FUZZ_CHECK(cli::cleanPath(clean) == clean, "cleaning a clean path changes it");
  auto [rest, inside] = cli::underRoot(input, input, true);
  FUZZ_CHECK(inside && rest.empty(), "a path is not inside itself");
  auto storage = cli::nimboPath("nimbo:" + std::string(input), {}, true);
  FUZZ_CHECK(storage.has_value() == base::ValidUTF8(input), "nimbo: paths of text must map");
  if (storage) {
    FUZZ_CHECK(!storage->starts_with("/") && !storage->ends_with("/") &&
                   storage->find("//") == std::string::npos,
               "a storage path with an empty part");
  }

  // Options: the input split at NUL bytes is an argument list.
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); i++) {
    if (i == input.size() || input[i] == '\0') {
      args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  std::FILE* sink = std::fopen("/dev/null", "w");
  cli::FlagSet flags("fuzz", cli::FlagSet::OnError::kContinue, sink);
  flags.String("email", "", "text");
  flags.Bool("json", false, "switch");
  flags.Int("max", 0, "number");
  flags.Duration("expires", {}, "duration");
  // Any outcome will do; not crashing is the check.
  base::Ignore(flags.Parse(args));
  if (sink != nullptr) std::fclose(sink);
  return 0;
}
