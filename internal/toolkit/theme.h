// The kit's one theme: spacing, text sizes and colours, and the measuring of
// text with the built-in DejaVu fonts (which needs no window).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/toolkit/widget.h"

struct ImFont;
struct ImFontAtlas;

namespace davevizida::toolkit {

enum class TextStyle { kRegular, kBold, kMonospace };

// How much a widget stands out.
enum class Importance { kMedium, kHigh, kLow, kDanger, kWarning, kSuccess };

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 255;
};

namespace theme {

float Padding();       // between and around widgets
float TextSize();      // the body text's height
float InnerPadding();  // inside a button or an entry
Color Background();
Color Foreground();
Color Disabled();
Color InputBackground();
Color Primary();
Color ForImportance(Importance importance);
Color Separator();
Color Overlay();  // behind a dialog

}  // namespace theme

// The size of text in a style; wrapWidth above 0 wraps at word boundaries
// (a word longer than the width is broken), else one line per "\n".
Size MeasureText(std::string_view text, TextStyle style, float wrapWidth = 0);
// Lines of text as the kit wraps them (at word boundaries, a word longer
// than the width broken); wrapWidth 0 or less breaks at "\n" only.
std::vector<std::string_view> WrapLines(std::string_view text, TextStyle style, float wrapWidth);
// The height of one line of text.
float LineHeight(TextStyle style = TextStyle::kRegular);

// The fonts, built on first use: DejaVu Sans, Sans Bold and Sans Mono with
// the Latin ranges, general punctuation ("…", "—", "•"), arrows ("→") and
// check marks ("✓").
ImFontAtlas* Fonts();
ImFont* Font(TextStyle style);

}  // namespace davevizida::toolkit
