// Pictures from bytes: SVG drawings read without loading anything and
// rendered at the size asked for, bitmaps refused by their header's size
// and scaled down to the room.
#include "internal/toolkit/pictures.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/matchers.h"
#include "internal/testkit/pictures.h"
#include "internal/testkit/temp_dir.h"
#include "internal/toolkit/painter.h"
#include "internal/toolkit/widgets.h"

namespace davevizida::toolkit {
namespace {

using ::testing::HasSubstr;

const std::string kNS = "xmlns=\"http://www.w3.org/2000/svg\"";

std::string Drawing(const std::string& inside, const std::string& attrs = "viewBox=\"0 0 64 64\"") {
  return "<svg " + kNS + " " + attrs + ">" + inside + "</svg>";
}

// The pixel at (x, y) as 0xRRGGBBAA.
uint32_t At(const Picture& p, int x, int y) {
  const uint8_t* px = p.RGBA.data() + (static_cast<size_t>(y) * p.Width + x) * 4;
  return static_cast<uint32_t>(px[0]) << 24 | px[1] << 16 | px[2] << 8 | px[3];
}

TEST(ReadSVG, RefusesWhatReachesOutsideItsBytesAndStrictlyWhatIsNotDrawn) {
  testkit::TempDir dir;
  std::string secret = dir.file("secret.txt");
  struct Case {
    std::string name;
    std::string svg;
    bool selfContained;  // passes SVGCheck::kSelfContained
    bool strict;         // passes SVGCheck::kStrict
    std::string refusal;
  };
  std::vector<Case> cases = {
      {"a drawing", testkit::SVG("#d33"), true, true, ""},
      {"gradients, uses and fragments",
       Drawing("<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"red\"/>"
               "</linearGradient><circle id=\"c\" r=\"4\"/></defs>"
               "<use href=\"#c\" x=\"8\"/><use xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
               "xlink:href=\"#c\" y=\"8\"/><rect width=\"9\" height=\"9\" fill=\"url(#g)\" "
               "style=\"stroke: url( '#g' )\"/>"),
       true, true, ""},
      {"no view box", testkit::SVG("red", ""), true, true, ""},
      {"a script", Drawing("<script>alert(1)</script>"), true, false, "element \"script\""},
      {"a foreign object", Drawing("<foreignObject><p>hi</p></foreignObject>"), true, false,
       "element \"foreignObject\""},
      {"an unknown attribute", Drawing("<rect onclick=\"x()\"/>"), true, false,
       "attribute \"onclick\""},
      {"an element of another namespace", Drawing("<x:thing xmlns:x=\"urn:x\"/>"), true, false,
       "element \"thing\""},
      {"a picture of a file", Drawing("<image href=\"file://" + secret + "\"/>"), false, false,
       "loads a image"},
      {"an embedded picture", Drawing("<image href=\"data:image/png;base64,AAAA\"/>"), false, false,
       "loads a image"},
      {"a use of another document", Drawing("<use href=\"http://127.0.0.1:9/x.svg#a\"/>"), false,
       false, "refers to \"http://127.0.0.1:9/x.svg#a\""},
      {"a fill from a file", Drawing("<rect fill=\"url(file:///etc/passwd#a)\"/>"), false, false,
       "refers to"},
      {"a style sheet import", Drawing("<style>@import url(x.css);</style>"), false, false,
       "style sheet"},
      {"a style sheet's address", Drawing("<style>rect{fill:url(http://x/y#a)}</style>"), false,
       false, "style sheet"},
      // CSS reads letters in any case, escapes and text the parser hands over in pieces.
      {"a fill from a file in capitals", Drawing("<rect fill=\"URL(http://x/y.svg#a)\"/>"), false,
       false, "refers to"},
      {"an import in capitals", Drawing("<style>@IMPORT \"http://x/a.css\";</style>"), false,
       false, "style sheet"},
      {"an address split by a character reference",
       Drawing("<style>rect{fill:u&#114;l(http://x/y#a)}</style>"), false, false, "style sheet"},
      {"an address behind a CSS escape", Drawing("<style>rect{fill:\\75 rl(http://x/y#a)}</style>"),
       false, false, "style sheet"},
      {"an import in a style attribute", Drawing("<rect style=\"@Import 'x.css'\"/>"), false,
       false, "imports a style sheet"},
      {"an included document",
       Drawing("<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"" + secret +
               "\" parse=\"text\"/>"),
       false, false, "loads a include"},
      {"an external entity",
       "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file://" + secret + "\">]>" +
           Drawing("<text>&x;</text>"),
       false, false, "document type"},
      {"entities that multiply",
       "<!DOCTYPE svg [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" +
           Drawing("<text>&b;&b;&b;</text>"),
       false, false, "document type"},
      {"a style sheet instruction", "<?xml-stylesheet href=\"x.css\"?>" + testkit::SVG("red"),
       false, false, "instruction \"xml-stylesheet\""},
      {"not an SVG", "<html xmlns=\"http://www.w3.org/1999/xhtml\"/>", false, false,
       "not an SVG drawing"},
      {"an svg outside the namespace", "<svg viewBox=\"0 0 1 1\"/>", false, false,
       "not an SVG drawing"},
      {"ill-formed", "<svg " + kNS + "><circle></svg>", false, false, "mismatched tag"},
      {"cut short", testkit::SVG("red").substr(0, 60), false, false, "line"},
      {"empty", "", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<SVGInfo> loose = ReadSVG(c.svg, SVGCheck::kSelfContained);
    base::Result<SVGInfo> strict = ReadSVG(c.svg, SVGCheck::kStrict);
    EXPECT_EQ(loose.has_value(), c.selfContained);
    EXPECT_EQ(strict.has_value(), c.strict);
    // The first check that refuses tells why.
    const base::Result<SVGInfo>& refused = loose ? strict : loose;
    if (!refused) {
      EXPECT_THAT(refused.error().Text(), HasSubstr(c.refusal));
    }
  }
}

TEST(ReadSVG, GivesTheRootsViewBox) {
  struct Case {
    std::string attrs;
    bool has;
    double width, height;
  };
  for (const Case& c : std::vector<Case>{
           {"viewBox=\"0 0 64 48\"", true, 64, 48},
           {"viewBox=\"-1,-1,2.5,1e1\"", true, 2.5, 10},
           {"viewBox=\"0 0 0 0\"", true, 0, 0},
           {"viewBox=\"0 0 -4 4\"", true, -4, 4},
           {"viewBox=\"0 0 64\"", false, 0, 0},
           {"viewBox=\"0 0 64 64 3\"", false, 0, 0},
           {"viewBox=\"a b c d\"", false, 0, 0},
           {"width=\"20000\" height=\"20000\"", false, 0, 0},
       }) {
    SCOPED_TRACE(c.attrs);
    auto info = ReadSVG(Drawing("<g viewBox=\"0 0 9 9\"/>", c.attrs), SVGCheck::kSelfContained);
    ASSERT_OK(info);
    EXPECT_EQ(info->HasViewBox, c.has);
    EXPECT_EQ(info->ViewBoxWidth, c.width);
    EXPECT_EQ(info->ViewBoxHeight, c.height);
  }
}

TEST(DecodeResource, RendersADrawingAtTheSizeAskedForWithStraightAlpha) {
  // A drawing that claims 20,000 × 20,000 pixels: a red square over the
  // left half, half-transparent blue over the right.
  std::string svg = Drawing(
      "<rect width=\"32\" height=\"64\" fill=\"#ff0000\"/>"
      "<rect x=\"32\" width=\"32\" height=\"64\" fill=\"#0000ff\" fill-opacity=\"0.5\"/>",
      "width=\"20000\" height=\"20000\" viewBox=\"0 0 64 64\"");
  auto pic = DecodeResource({"badge-a-1.svg", svg}, 48, 48);
  ASSERT_OK(pic);
  EXPECT_EQ(pic->Width, 48);
  EXPECT_EQ(pic->Height, 48);
  ASSERT_EQ(pic->RGBA.size(), 48u * 48 * 4);
  EXPECT_EQ(At(*pic, 10, 24), 0xff0000ffu);
  uint32_t blue = At(*pic, 40, 24);
  EXPECT_EQ(blue >> 8, 0x0000ffu) << std::hex << blue;  // not darkened by the alpha
  EXPECT_NEAR(static_cast<int>(blue & 0xff), 128, 2);
}

TEST(DecodeResource, DrawsADrawingWithoutAViewBoxInsideTheRoom) {
  // A circle of radius 30 around (32, 32) in a drawing of 64 × 64.
  auto pic = DecodeResource({"a.svg", testkit::SVG("#00ff00", "")}, 32, 32);
  ASSERT_OK(pic);
  EXPECT_EQ(pic->Width, 32);
  EXPECT_EQ(pic->Height, 32);
  EXPECT_EQ(At(*pic, 3, 16), 0x00ff00ffu) << "scaled to the room";
  EXPECT_EQ(At(*pic, 0, 0), 0u);
}

TEST(DecodeResource, RefusesDrawingsThatReachOutside) {
  testkit::TempDir dir;
  std::string png = testkit::PNG(4, 4, 0xff0000ff);
  std::string file = dir.file("red.png");
  FILE* f = std::fopen(file.c_str(), "wb");
  std::fwrite(png.data(), 1, png.size(), f);
  std::fclose(f);
  for (const std::string& svg :
       {Drawing("<image width=\"64\" height=\"64\" href=\"file://" + file + "\"/>"),
        Drawing("<image width=\"64\" height=\"64\" href=\"red.png\"/>"),
        "<!DOCTYPE svg [<!ENTITY x \"y\">]>" + Drawing("<text>&x;</text>")}) {
    SCOPED_TRACE(svg);
    auto pic = DecodeResource({"a.svg", svg}, 16, 16);
    ASSERT_FALSE(pic.has_value());
    EXPECT_THAT(pic.error().Text(), HasSubstr("image \"a.svg\": svg: the drawing"));
  }
}

TEST(DecodeResource, ScalesBitmapsDownKeepingTheirAspect) {
  struct Case {
    int w, h, roomW, roomH, wantW, wantH;
  };
  for (const Case& c : std::vector<Case>{{8, 8, 72, 72, 8, 8},
                                         {200, 100, 50, 50, 50, 25},
                                         {100, 400, 72, 72, 18, 72},
                                         {4096, 1, 64, 64, 64, 1}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto pic = DecodeResource({"a.png", testkit::PNG(c.w, c.h, 0x336699ff)}, c.roomW, c.roomH);
    ASSERT_OK(pic);
    EXPECT_EQ(pic->Width, c.wantW);
    EXPECT_EQ(pic->Height, c.wantH);
    EXPECT_EQ(At(*pic, pic->Width / 2, pic->Height / 2), 0x336699ffu);
  }
}

TEST(DecodeResource, RefusesBitmapsLargerThanTheLimitFromTheirHeader) {
  struct Case {
    std::string name;
    std::string png;
    std::string error;
  };
  std::string tiny = testkit::PNG(2, 2, 0xffffffff);
  for (const Case& c : std::vector<Case>{
           // The pixels would take 40 GB: only the header is read.
           {"claims 100,000 × 100,000", testkit::WithPNGSize(tiny, 100000, 100000),
            "is 100000 × 100000 pixels, more than 4096 × 4096"},
           {"4097 wide", testkit::PNG(4097, 1, 0xffffffff), "is 4097 × 1 pixels"},
           {"4097 tall", testkit::PNG(1, 4097, 0xffffffff), "is 1 × 4097 pixels"},
           {"not a picture", "GIF? no, just text", "image \"a.png\""},
           {"empty", "", "no picture"},
           {"cut short", tiny.substr(0, 40), "image \"a.png\""},
       }) {
    SCOPED_TRACE(c.name);
    auto pic = DecodeResource({"a.png", c.png}, 72, 72);
    ASSERT_FALSE(pic.has_value());
    EXPECT_THAT(pic.error().Text(), HasSubstr(c.error));
  }
}

TEST(DecodeResource, NeedsRoomToShowThePicture) {
  for (auto [w, h] : std::vector<std::pair<int, int>>{{0, 10}, {10, -1}, {5000, 10}}) {
    auto pic = DecodeResource({"a.svg", testkit::SVG("red")}, w, h);
    ASSERT_FALSE(pic.has_value());
    EXPECT_THAT(pic.error().Text(), HasSubstr("no room"));
  }
}

// A texture lives as long as its image shows the same picture; then the
// window that made it deletes it (at its next frame, on the UI thread).
TEST(Image, GivesBackItsTextureWhenItGoesOrChanges) {
  Painter painter;
  painter.textures = std::make_shared<TextureBin>();
  uintptr_t made = 0;
  painter.makeTexture = [&](const std::vector<uint8_t>&, int, int) { return ++made; };
  auto picture = [] { return *DecodeResource({"a.png", testkit::PNG(2, 2, 0xffffffff)}, 8, 8); };

  auto image = NewThemeIcon(ThemeIcon::kQuestion, 72);
  EXPECT_EQ(painter.TextureOf(*image), 0u) << "the placeholder needs none";
  image->SetPicture("a.png", picture());
  EXPECT_EQ(painter.TextureOf(*image), 1u);
  EXPECT_EQ(painter.TextureOf(*image), 1u) << "made once";
  EXPECT_THAT(painter.textures->Take(), ::testing::IsEmpty());
  image->SetPicture("b.png", picture());
  EXPECT_THAT(painter.textures->Take(), ::testing::ElementsAre(1u));
  EXPECT_EQ(painter.TextureOf(*image), 2u);
  std::thread([image = std::move(image)]() mutable { image.reset(); }).join();
  EXPECT_THAT(painter.textures->Take(), ::testing::ElementsAre(2u));

  // A window whose context is gone: its textures are neither reused nor
  // given to another.
  auto other = NewThemeIcon(ThemeIcon::kQuestion, 72);
  other->SetPicture("a.png", picture());
  EXPECT_EQ(painter.TextureOf(*other), 3u);
  auto old = std::exchange(painter.textures, std::make_shared<TextureBin>());
  old.reset();
  EXPECT_EQ(painter.TextureOf(*other), 4u);
  other.reset();
  EXPECT_THAT(painter.textures->Take(), ::testing::ElementsAre(4u));
}

}  // namespace
}  // namespace davevizida::toolkit
