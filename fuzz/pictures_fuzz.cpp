// Badge icons as the service sends them: whatever bytes come, the SVG
// reader's strict check never keeps what the self-contained one refuses,
// and a picture decoded from them is never larger than the room asked for.
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/toolkit/pictures.h"

namespace toolkit = davevizida::toolkit;

namespace {

constexpr int kRoom = 24;

void FitsTheRoom(const toolkit::Resource& resource) {
  auto picture = toolkit::DecodeResource(resource, kRoom, kRoom);
  if (!picture) return;
  FUZZ_CHECK(picture->Width >= 1 && picture->Width <= kRoom && picture->Height >= 1 &&
                 picture->Height <= kRoom,
             "%s decoded at %d x %d", resource.Name.c_str(), picture->Width, picture->Height);
  FUZZ_CHECK(picture->RGBA.size() == static_cast<size_t>(picture->Width) * picture->Height * 4,
             "%s: %zu bytes of pixels", resource.Name.c_str(), picture->RGBA.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string bytes(FuzzInput(data, size));
  auto strict = toolkit::ReadSVG(bytes, toolkit::SVGCheck::kStrict);
  auto contained = toolkit::ReadSVG(bytes, toolkit::SVGCheck::kSelfContained);
  FUZZ_CHECK(!strict || contained, "kept strictly, refused as not self-contained: %s",
             contained.error().Text().c_str());
  if (contained) FitsTheRoom({"icon.svg", bytes});
  FitsTheRoom({"icon.png", bytes});
  return 0;
}
