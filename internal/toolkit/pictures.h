// Pictures from files' bytes, for an Image: bitmaps (PNG and the other
// formats stb_image reads) and SVG drawings, decoded into straight RGBA
// pixels at the size they are shown at. Decoding touches no widget and no
// texture, so it may run in a task; the texture is made when the image is
// drawn.
//
//   toolkit::Resource icon{"badge-reader-1.svg", bytes};
//   base::Result<toolkit::Picture> px = toolkit::DecodeResource(icon, 144, 144);
//   ... on the UI thread: image->SetPicture(icon.Name, std::move(*px));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::toolkit {

// A named file's bytes; a name ending in ".svg" is a drawing, any other a
// bitmap.
struct Resource {
  std::string Name;
  std::string Content;
};

// Pixels in rows from the top, four bytes each (red, green, blue and an
// alpha that the colours are not multiplied with).
struct Picture {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> RGBA;
};

// A bitmap wider or taller than this is refused from its header, before
// its pixels are decoded.
inline constexpr int kMaxBitmapSide = 4096;

// The resource as a picture that fits width × height pixels (each 1 to
// kMaxBitmapSide): a drawing is rendered at exactly that size, whatever size
// it claims, and only after ReadSVG found it self-contained; a bitmap keeps
// its aspect and is scaled down when it is larger. Any thread.
base::Result<Picture> DecodeResource(const Resource& resource, int width, int height);

enum class SVGCheck {
  // Refuses what could make the renderer read anything but the bytes: a
  // document type (and with it every entity), processing instructions
  // (style sheets), included documents, embedded pictures and references
  // that are not "#fragment"s.
  kSelfContained,
  // As well, every element and attribute outside the ones the renderer is
  // known to draw.
  kStrict,
};

struct SVGInfo {
  bool HasViewBox = false;
  double ViewBoxWidth = 0;
  double ViewBoxHeight = 0;
};

// Reads an SVG document (root "svg" in the SVG namespace) without loading
// anything; the root's view box when it has a readable one.
base::Result<SVGInfo> ReadSVG(std::string_view svg, SVGCheck check);

}  // namespace davevizida::toolkit
