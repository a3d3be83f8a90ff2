#include "internal/toolkit/pictures.h"

#include <cairo.h>
#include <expat.h>
#include <librsvg/rsvg.h>
#include <stb_image.h>
#include <stb_image_resize.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "internal/base/text.h"

namespace davevizida::toolkit {

namespace {

constexpr std::string_view kSVGNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXLinkNamespace = "http://www.w3.org/1999/xlink";
constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXIncludeNamespace = "http://www.w3.org/2001/XInclude";
constexpr char kNamespaceEnd = '|';

// The elements of static drawings that the renderer draws.
const std::set<std::string_view, std::less<>>& DrawnElements() {
  static const std::set<std::string_view, std::less<>> names = {
      "svg",
      "g",
      "defs",
      "symbol",
      "use",
      "title",
      "desc",
      "path",
      "rect",
      "circle",
      "ellipse",
      "line",
      "polyline",
      "polygon",
      "text",
      "tspan",
      "linearGradient",
      "radialGradient",
      "stop",
      "clipPath",
      "mask",
      "pattern",
      "marker",
      "filter",
      "feGaussianBlur",
      "feOffset",
      "feFlood",
      "feComposite",
      "feMerge",
      "feMergeNode",
      "feBlend",
      "feColorMatrix",
      "feDropShadow",
  };
  return names;
}

// Their attributes (presentation attributes included) without a namespace.
const std::set<std::string_view, std::less<>>& DrawnAttributes() {
  static const std::set<std::string_view, std::less<>> names = {
      "id",
      "class",
      "style",
      "transform",
      "version",
      "baseProfile",
      "viewBox",
      "preserveAspectRatio",
      "x",
      "y",
      "x1",
      "y1",
      "x2",
      "y2",
      "cx",
      "cy",
      "r",
      "rx",
      "ry",
      "fx",
      "fy",
      "fr",
      "width",
      "height",
      "d",
      "points",
      "pathLength",
      "href",
      "offset",
      "gradientUnits",
      "gradientTransform",
      "spreadMethod",
      "patternUnits",
      "patternContentUnits",
      "patternTransform",
      "clipPathUnits",
      "maskUnits",
      "maskContentUnits",
      "markerWidth",
      "markerHeight",
      "markerUnits",
      "refX",
      "refY",
      "orient",
      "dx",
      "dy",
      "rotate",
      "textLength",
      "lengthAdjust",
      "filterUnits",
      "primitiveUnits",
      "in",
      "in2",
      "result",
      "stdDeviation",
      "mode",
      "operator",
      "k1",
      "k2",
      "k3",
      "k4",
      "values",
      "type",
      "edgeMode",
      // Presentation attributes.
      "fill",
      "fill-opacity",
      "fill-rule",
      "stroke",
      "stroke-width",
      "stroke-linecap",
      "stroke-linejoin",
      "stroke-miterlimit",
      "stroke-dasharray",
      "stroke-dashoffset",
      "stroke-opacity",
      "opacity",
      "clip-path",
      "clip-rule",
      "mask",
      "filter",
      "stop-color",
      "stop-opacity",
      "flood-color",
      "flood-opacity",
      "color",
      "display",
      "visibility",
      "overflow",
      "font-family",
      "font-size",
      "font-weight",
      "font-style",
      "font-variant",
      "font-stretch",
      "text-anchor",
      "dominant-baseline",
      "alignment-baseline",
      "baseline-shift",
      "letter-spacing",
      "word-spacing",
      "text-decoration",
      "writing-mode",
      "direction",
      "unicode-bidi",
      "marker-start",
      "marker-mid",
      "marker-end",
      "paint-order",
      "shape-rendering",
      "text-rendering",
      "color-interpolation",
      "color-interpolation-filters",
      "vector-effect",
      "mix-blend-mode",
      "isolation",
  };
  return names;
}

// The index of the first character at or after i that is not one of skip.
size_t Skip(std::string_view text, size_t i, std::string_view skip) {
  size_t end = text.find_first_not_of(skip, i);
  return end == std::string_view::npos ? text.size() : end;
}

constexpr std::string_view kWhiteSpace = " \t\n\r";

// Every "url(" in the text, in any letter case as CSS reads it, names a
// fragment of the document itself.
bool OnlyFragmentURLs(std::string_view text) {
  std::string lower = base::ToLower(text);
  for (size_t at = lower.find("url("); at != std::string::npos; at = lower.find("url(", at + 4)) {
    size_t i = Skip(lower, at + 4, " \t\n\r\"'");
    if (i >= lower.size() || lower[i] != '#') return false;
  }
  return true;
}

// Whether style text could load anything: an import or a URL that is not a
// fragment, in any letter case; CSS escapes are refused outright, since
// "\75 rl(" is a "url(" that no search of the text would find.
bool StyleRefersOutside(std::string_view css) {
  return css.find('\\') != std::string_view::npos ||
         base::ToLower(css).find("@import") != std::string::npos || !OnlyFragmentURLs(css);
}

// "namespace|local", or "local" without a namespace.
std::pair<std::string_view, std::string_view> SplitName(std::string_view name) {
  size_t bar = name.rfind(kNamespaceEnd);
  if (bar == std::string_view::npos) return {{}, name};
  return {name.substr(0, bar), name.substr(bar + 1)};
}

// "min-x min-y width height", separated by white space and/or commas.
bool ParseViewBox(std::string_view text, SVGInfo& info) {
  double v[4];
  size_t i = 0;
  for (int n = 0; n < 4; n++) {
    i = Skip(text, i, " \t\n\r,");
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v[n]);
    if (ec != std::errc() || !std::isfinite(v[n])) return false;
    i = static_cast<size_t>(end - text.data());
  }
  if (Skip(text, i, kWhiteSpace) != text.size()) return false;
  info.HasViewBox = true;
  info.ViewBoxWidth = v[2];
  info.ViewBoxHeight = v[3];
  return true;
}

struct SVGReader {
  XML_Parser parser = nullptr;
  SVGCheck check = SVGCheck::kStrict;
  std::string refusal;
  int depth = 0;
  int styleDepth = 0;  // inside <style> below this depth
  // The whole text of the style element: the parser hands it over in
  // pieces, split at character references among other places.
  std::string style;
  bool root = false;
  SVGInfo info;

  void Refuse(std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  void Start(std::string_view name, const XML_Char** attrs) {
    depth++;
    auto [ns, local] = SplitName(name);
    if (!root) {
      root = true;
      if (ns != kSVGNamespace || local != "svg")
        return Refuse("the document is not an SVG drawing");
    }
    if (ns == kXIncludeNamespace ||
        (ns == kSVGNamespace && (local == "image" || local == "feImage")))
      return Refuse(fmt::format("the drawing loads a {} of its own", local));
    if (check == SVGCheck::kStrict && (ns != kSVGNamespace || !DrawnElements().contains(local)))
      return Refuse(fmt::format("element {} is not drawn", base::Quote(local)));
    if (ns == kSVGNamespace && local == "style" && styleDepth == 0) styleDepth = depth;
    for (const XML_Char** a = attrs; a[0] != nullptr && a[1] != nullptr; a += 2) {
      auto [ans, alocal] = SplitName(a[0]);
      std::string_view value = a[1];
      if (alocal == "href" && (ans.empty() || ans == kXLinkNamespace) &&
          (value.empty() || value.front() != '#'))
        return Refuse(fmt::format("the drawing refers to {}", base::Quote(value)));
      if (!OnlyFragmentURLs(value))
        return Refuse(fmt::format("the drawing refers to {}", base::Quote(value)));
      if (alocal == "style" && StyleRefersOutside(value))
        return Refuse("the drawing imports a style sheet");
      if (check == SVGCheck::kStrict) {
        bool drawn = (ans.empty() && DrawnAttributes().contains(alocal)) ||
                     (ans == kXLinkNamespace && alocal == "href") ||
                     (ans == kXMLNamespace && (alocal == "space" || alocal == "lang"));
        if (!drawn) return Refuse(fmt::format("attribute {} is not drawn", base::Quote(a[0])));
      }
      if (depth == 1 && ans.empty() && alocal == "viewBox") ParseViewBox(value, info);
    }
  }

  void End() {
    if (styleDepth == depth) {
      styleDepth = 0;
      if (StyleRefersOutside(style)) Refuse("the drawing's style sheet refers to other files");
      style.clear();
    }
    depth--;
  }

  void Text(std::string_view text) {
    if (styleDepth == 0) return;
    style.append(text);
  }
};

}  // namespace

base::Result<SVGInfo> ReadSVG(std::string_view svg, SVGCheck check) {
  if (svg.size() > static_cast<size_t>(INT_MAX)) return base::Fail(base::New("svg: too large"));
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS("UTF-8", kNamespaceEnd), &XML_ParserFree);
  if (!parser) return base::Fail(base::New("svg: no parser"));
  SVGReader reader;
  reader.parser = parser.get();
  reader.check = check;
  XML_SetUserData(parser.get(), &reader);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(
      parser.get(),
      [](void* r, const XML_Char* name, const XML_Char** attrs) {
        static_cast<SVGReader*>(r)->Start(name, attrs);
      },
      [](void* r, const XML_Char*) { static_cast<SVGReader*>(r)->End(); });
  XML_SetCharacterDataHandler(parser.get(), [](void* r, const XML_Char* s, int len) {
    static_cast<SVGReader*>(r)->Text(std::string_view(s, static_cast<size_t>(len)));
  });
  // A document type can declare entities, internal ones that multiply and
  // external ones that name files: none is wanted in an icon.
  XML_SetStartDoctypeDeclHandler(
      parser.get(), [](void* r, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<SVGReader*>(r)->Refuse("the drawing declares a document type");
      });
  XML_SetProcessingInstructionHandler(
      parser.get(), [](void* r, const XML_Char* target, const XML_Char*) {
        static_cast<SVGReader*>(r)->Refuse(
            fmt::format("the drawing has the instruction {}", base::Quote(target)));
      });
  XML_SetExternalEntityRefHandler(parser.get(),
                                  [](XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                     const XML_Char*) { return int(XML_STATUS_ERROR); });
  XML_Status status = XML_Parse(parser.get(), svg.data(), static_cast<int>(svg.size()), XML_TRUE);
  if (!reader.refusal.empty()) return base::Fail(base::New("svg: " + reader.refusal));
  if (status != XML_STATUS_OK) {
    return base::Fail(base::Newf("svg: {} at line {}",
                                 XML_ErrorString(XML_GetErrorCode(parser.get())),
                                 XML_GetCurrentLineNumber(parser.get())));
  }
  if (!reader.root) return base::Fail(base::New("svg: the document is empty"));
  return reader.info;
}

namespace {

struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

std::string TakeMessage(GError*& err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unreadable";
  g_clear_error(&err);
  return text;
}

base::Result<Picture> RenderSVG(const Resource& r, int width, int height) {
  base::Result<SVGInfo> read = ReadSVG(r.Content, SVGCheck::kSelfContained);
  if (!read) return base::Fail(base::Wrap(read.error(), "image " + base::Quote(r.Name)));
  GError* gerr = nullptr;
  // Made from bytes alone, the handle has no base address, and the renderer
  // loads nothing without one; its default limits on the document's size
  // stay on.
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(rsvg_handle_new_from_data(
      reinterpret_cast<const guint8*>(r.Content.data()), r.Content.size(), &gerr));
  if (!handle)
    return base::Fail(base::Newf("image {}: svg: {}", base::Quote(r.Name), TakeMessage(gerr)));
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return base::Fail(base::Newf("image {}: no room to draw it", base::Quote(r.Name)));
  {
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
    RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &gerr))
      return base::Fail(base::Newf("image {}: svg: {}", base::Quote(r.Name), TakeMessage(gerr)));
  }
  cairo_surface_flush(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  int stride = cairo_image_surface_get_stride(surface.get());
  Picture out;
  out.Width = width;
  out.Height = height;
  out.RGBA.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  // Cairo keeps native-endian 32-bit pixels with the alpha multiplied in.
  for (int y = 0; y < height; y++) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    uint8_t* to = out.RGBA.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    for (int x = 0; x < width; x++, to += 4) {
      uint32_t p = row[x];
      uint32_t a = p >> 24;
      if (a == 0) {
        to[0] = to[1] = to[2] = to[3] = 0;
        continue;
      }
      auto straight = [a](uint32_t c) {
        return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
      };
      to[0] = straight((p >> 16) & 0xFF);
      to[1] = straight((p >> 8) & 0xFF);
      to[2] = straight(p & 0xFF);
      to[3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

// The size in a PNG's header, when the bytes begin as a PNG does.
std::optional<std::pair<uint32_t, uint32_t>> PNGSize(std::string_view png) {
  constexpr std::string_view kStart("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  if (png.size() < 24 || png.substr(0, 16) != kStart) return std::nullopt;
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(png[at + i]);
    return v;
  };
  return std::pair(word(16), word(20));
}

base::Result<Picture> DecodeBitmap(const Resource& r, int width, int height) {
  const auto* bytes = reinterpret_cast<const stbi_uc*>(r.Content.data());
  if (r.Content.empty() || r.Content.size() > static_cast<size_t>(INT_MAX))
    return base::Fail(base::Newf("image {}: no picture", base::Quote(r.Name)));
  int len = static_cast<int>(r.Content.size());
  int64_t w = 0, h = 0;
  if (std::optional<std::pair<uint32_t, uint32_t>> size = PNGSize(r.Content)) {
    // Read here: the decoder's own reading refuses sizes it can't hold
    // without saying so.
    std::tie(w, h) = *size;
  } else {
    int iw = 0, ih = 0, channels = 0;
    if (!stbi_info_from_memory(bytes, len, &iw, &ih, &channels))
      return base::Fail(base::Newf("image {}: {}", base::Quote(r.Name), stbi_failure_reason()));
    w = iw;
    h = ih;
  }
  if (w <= 0 || h <= 0 || w > kMaxBitmapSide || h > kMaxBitmapSide) {
    return base::Fail(base::Newf("image {} is {} × {} pixels, more than {} × {}",
                                 base::Quote(r.Name), w, h, kMaxBitmapSide, kMaxBitmapSide));
  }
  int channels = 0;
  int iw = 0, ih = 0;
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(bytes, len, &iw, &ih, &channels, 4), &stbi_image_free);
  if (!pixels)
    return base::Fail(base::Newf("image {}: {}", base::Quote(r.Name), stbi_failure_reason()));
  int w32 = iw, h32 = ih;
  Picture out;
  if (w32 <= width && h32 <= height) {
    out.Width = w32;
    out.Height = h32;
    out.RGBA.assign(pixels.get(),
                    pixels.get() + static_cast<size_t>(w32) * static_cast<size_t>(h32) * 4);
    return out;
  }
  double scale = std::min(static_cast<double>(width) / w32, static_cast<double>(height) / h32);
  out.Width = std::clamp(static_cast<int>(std::lround(w32 * scale)), 1, width);
  out.Height = std::clamp(static_cast<int>(std::lround(h32 * scale)), 1, height);
  out.RGBA.resize(static_cast<size_t>(out.Width) * static_cast<size_t>(out.Height) * 4);
  if (!stbir_resize_uint8_generic(pixels.get(), w32, h32, 0, out.RGBA.data(), out.Width, out.Height,
                                  0, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT,
                                  STBIR_COLORSPACE_LINEAR, nullptr))
    return base::Fail(base::Newf("image {}: could not scale it", base::Quote(r.Name)));
  return out;
}

}  // namespace

base::Result<Picture> DecodeResource(const Resource& resource, int width, int height) {
  if (width < 1 || height < 1 || width > kMaxBitmapSide || height > kMaxBitmapSide) {
    return base::Fail(base::Newf("image {}: no room of {} × {} pixels to show it in",
                                 base::Quote(resource.Name), width, height));
  }
  if (base::HasSuffix(base::ToLower(resource.Name), ".svg"))
    return RenderSVG(resource, width, height);
  return DecodeBitmap(resource, width, height);
}

}  // namespace davevizida::toolkit
