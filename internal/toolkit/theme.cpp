/*
 * Holds the theme's sizes and colours and measures text with fonts linked into the program.
 * MeasureText and LineHeight go through Font and Fonts, which build one shared atlas on the first
 * call, so no order of setup is needed and no window has to exist.
 */
#include "internal/toolkit/theme.h"

#include <imgui.h>

#include <mutex>

// The fonts are part of the program, so that every page measures the same
// on every computer.
#define DZ_INCBIN(sym, file)                                                       \
  asm(".section .rodata\n.global " #sym "\n.balign 16\n" #sym ":\n.incbin \"" file \
      "\"\n.global " #sym "_end\n" #sym "_end:\n.byte 0\n.previous\n");            \
  extern "C" const unsigned char sym[];                                            \
  extern "C" const unsigned char sym##_end[]

// The file is read while this source is assembled, not at run time. DZ_FONT_DIR has to be a string
// literal, as it is pasted into the assembler text.
DZ_INCBIN(dz_font_sans, DZ_FONT_DIR "/DejaVuSans.ttf");
DZ_INCBIN(dz_font_bold, DZ_FONT_DIR "/DejaVuSans-Bold.ttf");
DZ_INCBIN(dz_font_mono, DZ_FONT_DIR "/DejaVuSansMono.ttf");

namespace davevizida::toolkit {

namespace theme {

float Padding() {
  return 6;
}
float TextSize() {
  return 14;
}
float InnerPadding() {
  return 8;
}
Color Background() {
  return {248, 248, 248, 255};
}
Color Foreground() {
  return {33, 33, 33, 255};
}
Color Disabled() {
  return {150, 150, 150, 255};
}
Color InputBackground() {
  return {255, 255, 255, 255};
}
Color Primary() {
  return {33, 110, 220, 255};
}
Color ForImportance(Importance importance) {
  switch (importance) {
    case Importance::kHigh:
      return Primary();
    case Importance::kLow:
      return {110, 110, 110, 255};
    case Importance::kDanger:
      return {200, 40, 40, 255};
    case Importance::kWarning:
      return {200, 120, 0, 255};
    case Importance::kSuccess:
      return {30, 140, 60, 255};
    // Medium shares the plain text colour returned below.
    case Importance::kMedium:
      break;
  }
  return Foreground();
}
Color Separator() {
  return {210, 210, 210, 255};
}
Color Overlay() {
  return {0, 0, 0, 90};
}

}  // namespace theme

namespace {

std::once_flag fontsOnce;
ImFontAtlas* atlas = nullptr;
ImFont* fonts[3] = {};

// Pairs of first and last character, both included, ended by 0. ImGui keeps the pointer, not a
// copy, so the array has to outlive the build.
const ImWchar kRanges[] = {
    0x0020, 0x024F,  // Latin, Latin-1, Latin Extended-A and B
    0x2010, 0x205E,  // general punctuation: – — … • ‹ ›
    0x2190, 0x21FF,  // arrows
    0x2713, 0x2718,  // check marks
    0xFFFD, 0xFFFD,  // the replacement of invalid text
    0,
};

void Build() {
  atlas = new ImFontAtlas();
  // The order has to be that of TextStyle, because Font uses the style's number as the index:
  // kMonospace is 2, the third file.
  struct {
    const unsigned char* begin;
    const unsigned char* end;
  } files[3] = {{dz_font_sans, dz_font_sans_end},
                {dz_font_bold, dz_font_bold_end},
                {dz_font_mono, dz_font_mono_end}};
  for (int i = 0; i < 3; i++) {
    ImFontConfig config;
    // Otherwise the atlas would try to free bytes that lie in the program's read-only data.
    config.FontDataOwnedByAtlas = false;  // the program's own bytes
    config.OversampleH = 2;
    fonts[i] = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(files[i].begin),
                                           static_cast<int>(files[i].end - files[i].begin),
                                           theme::TextSize(), &config, kRanges);
  }
  atlas->Build();
}

}  // namespace

ImFontAtlas* Fonts() {
  std::call_once(fontsOnce, Build);
  return atlas;
}

ImFont* Font(TextStyle style) {
  Fonts();
  return fonts[static_cast<int>(style)];
}

float LineHeight(TextStyle style) {
  return Font(style)->FontSize;
}

Size MeasureText(std::string_view text, TextStyle style, float wrapWidth) {
  ImFont* font = Font(style);
  // Empty text still takes the height of a line, so it measures 0 by 14.
  if (text.empty()) return {0, font->FontSize};
  // The end is passed because a string_view need not end in a zero byte. A wrap width of 0 turns
  // wrapping off in ImGui, and negative widths become 0 here.
  ImVec2 s = font->CalcTextSizeA(font->FontSize, FLT_MAX, wrapWidth > 0 ? wrapWidth : 0.0f,
                                 text.data(), text.data() + text.size());
  return {s.x, s.y};
}

}  // namespace davevizida::toolkit
