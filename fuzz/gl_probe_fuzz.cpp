// The probe child's output, as the app reads it: any bytes give a verdict
// whose usability agrees with its version text.
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/gui/renderer.h"

namespace gui = davevizida::gui;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = FuzzInput(data, size);
  gui::glInfo info = gui::parseProbe(input);
  FUZZ_CHECK(info.ok == gui::glAtLeast21(info.version), "verdict and version disagree");
  FUZZ_CHECK(info.source.empty(), "the child's output names no source");
  FUZZ_CHECK(info.version.size() <= input.size() && info.renderer.size() <= input.size(),
             "texts longer than the output");
  (void)gui::glAtLeast21(input);
  return 0;
}
