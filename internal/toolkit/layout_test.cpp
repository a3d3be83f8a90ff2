/*
 * Checks text measurement, labels, containers, scrolling, capitalization, dialogs and the widget
 * finder through the sizes, positions and texts they report. The layout tests give rectangles
 * known minimum sizes, resize a container and compare what each child received. The dialog tests
 * open on a FakeToolkit window and act through buttons and entries, then look at what the
 * callbacks recorded.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/matchers.h"
#include "internal/toolkit/testing/fake_toolkit.h"
#include "internal/toolkit/toolkit.h"

namespace davevizida::toolkit {
namespace {

using ::testing::ElementsAre;

// Expected sizes take the padding from the theme, so they follow it when it changes.
float P() {
  return theme::Padding();
}

TEST(MeasureText, KnowsTheBuiltInGlyphs) {
  float line = LineHeight();
  EXPECT_GT(line, 10);
  // Each of these has a glyph of its own, not the fallback box.
  for (const char* s : {"…", "—", "·", "•", "→", "✓"}) {
    // The bytes EF BF BD are U+FFFD, the replacement character. The check goes by width, so a
    // glyph exactly as wide as that one would fail too.
    EXPECT_NE(MeasureText(s, TextStyle::kRegular).Width,
              MeasureText("\xEF\xBF\xBD", TextStyle::kRegular).Width)
        << s;
  }
  EXPECT_GT(MeasureText("Nimbo", TextStyle::kBold).Width,
            MeasureText("Nimbo", TextStyle::kRegular).Width);
  EXPECT_EQ(MeasureText("iiii", TextStyle::kMonospace).Width,
            MeasureText("MMMM", TextStyle::kMonospace).Width);
  // Empty text has no width but keeps the height of a line, so an empty label still takes up its
  // row.
  EXPECT_EQ(MeasureText("", TextStyle::kRegular), (Size{0, line}));
}

TEST(Label, MeasuresItsTextAsShown) {
  float line = LineHeight();
  struct Case {
    std::string name;
    std::string text;
    Wrapping wrap;
    float width;  // given before measuring
    // Zero marks the wrapped cases, whose number of lines is not fixed in advance.
    float wantLines;
  } cases[] = {
      {"one line", "Sign in to Nimbo", Wrapping::kOff, 0, 1},
      {"two lines", "one\ntwo", Wrapping::kOff, 0, 2},
      {"empty", "", Wrapping::kOff, 0, 1},
      {"wrapped at a width", "a few words that wrap at a narrow width", Wrapping::kWord, 60, 0},
      {"a 5,000-character word", std::string(5000, 'w'), Wrapping::kWord, 200, 0},
      {"invalid UTF-8", "bad \xff\xfe bytes", Wrapping::kOff, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = NewLabel(c.text);
    l->wrapping = c.wrap;
    // The width must be given first, because the height of wrapped text depends on it.
    l->Resize({c.width, 0});
    Size s = l->MinSize();
    if (c.wantLines > 0) {
      EXPECT_EQ(s.Height, line * c.wantLines);
    } else {
      // Wrapped: more than one line, and every line fits the width.
      EXPECT_GT(s.Height, line);
      for (auto part : WrapLines(c.text, TextStyle::kRegular, c.width)) {
        // Half a unit of slack keeps small differences in summed widths from failing the test.
        EXPECT_LE(MeasureText(part, TextStyle::kRegular).Width, c.width + 0.5f);
      }
    }
  }
  auto cut = NewLabel(std::string(300, 'x'));
  cut->ellipsis = true;
  // With an ellipsis the label may be cut, so 300 letters no longer set its minimum width.
  EXPECT_LT(cut->MinSize().Width, 20);
}

TEST(WrapLines, KeepsEveryByteAndBreaksInsideNoCharacter) {
  // Mixes characters of several bytes with a word of 400 letters, which cannot fit into 50 and has
  // to be broken inside.
  std::string text = "päivää → ✓ " + std::string(400, 'a') + " ööö";
  std::string joined;
  for (auto part : WrapLines(text, TextStyle::kRegular, 50)) {
    EXPECT_TRUE(base::ValidUTF8(part)) << part;
    joined += part;
  }
  std::string squeezed = text;
  // Spaces are removed from both sides, since a break may swallow one. All other bytes must come
  // back in their order.
  std::erase(squeezed, ' ');
  std::erase(joined, ' ');
  EXPECT_EQ(joined, squeezed);
}

TEST(Boxes, StackAtMinimumSizesWithPaddingBetween) {
  auto a = NewRectangle({});
  a->minSize = {100, 20};
  auto b = NewRectangle({});
  b->minSize = {50, 30};
  auto hidden = NewRectangle({});
  hidden->minSize = {500, 500};
  hidden->Hide();
  auto v = NewVBox({a, hidden, b});
  // The widest visible child gives 100, and the heights give 20 + 30 and one padding. The hidden
  // child adds neither its 500 nor a gap.
  EXPECT_EQ(v->MinSize(), (Size{100, 50 + P()}));
  v->Resize({300, 200});
  EXPECT_EQ(a->GetPosition(), (Position{0, 0}));
  EXPECT_EQ(a->GetSize(), (Size{300, 20}));
  EXPECT_EQ(b->GetPosition(), (Position{0, 20 + P()}));

  auto h = NewHBox({a, NewSpacer(), b});
  // 100 + 50 and a single padding: the spacer brings no gap of its own.
  EXPECT_EQ(h->MinSize(), (Size{150 + P(), 30}));
  h->Resize({400, 30});
  // The spacer takes all the spare width, which puts the last child against the right edge, at
  // 350.
  EXPECT_EQ(b->GetPosition().X, 400 - 50);

  auto padded = NewPadded(a);
  // Padding counts on both sides, hence twice in each direction.
  EXPECT_EQ(padded->MinSize(), (Size{100 + 2 * P(), 20 + 2 * P()}));
  padded->Resize({200, 100});
  EXPECT_EQ(a->GetPosition(), (Position{P(), P()}));
  EXPECT_EQ(a->GetSize(), (Size{200 - 2 * P(), 100 - 2 * P()}));
}

TEST(Border, GivesTheCentreWhatTheEdgesLeave) {
  auto top = NewRectangle({});
  top->minSize = {10, 20};
  auto left = NewRectangle({});
  left->minSize = {30, 10};
  auto center = NewRectangle({});
  center->minSize = {40, 40};
  auto b = NewBorder(top, nullptr, left, nullptr, {center});
  // Width is 30 + 40 and height 20 + 40, with one padding each; the absent edges add neither size
  // nor padding.
  EXPECT_EQ(b->MinSize(), (Size{70 + P(), 60 + P()}));
  b->Resize({200, 100});
  EXPECT_EQ(center->GetPosition(), (Position{30 + P(), 20 + P()}));
  EXPECT_EQ(center->GetSize(), (Size{200 - 30 - P(), 100 - 20 - P()}));
}

TEST(Scroll, IsAsTallAsItsSetMinimumAndScrollsTheRest) {
  auto tall = NewRectangle({});
  tall->minSize = {120, 900};
  auto s = NewVScroll(tall);
  s->SetMinSize({0, 300});
  // The set width of 0 does not shrink the content's own 120, while the set height of 300 replaces
  // its 900.
  EXPECT_EQ(s->MinSize(), (Size{120, 300}));
  s->Resize({200, 300});
  EXPECT_EQ(tall->GetSize(), (Size{200, 900}));
  // 900 of content in a view of 300 leaves 600 to scroll, and the jump to 1000 below stops there.
  EXPECT_EQ(s->ScrollRange(), 600);
  s->ScrollTo(1000);
  EXPECT_EQ(s->Offset(), 600);
}

// Covers a first letter of two bytes, one without a single capital, an invalid byte, a digit and
// empty text; where there is nothing to raise, the text must come back unchanged.
TEST(CapitalizeFirst, UpperCasesOneCharacter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"rclone not found", "Rclone not found"},
      {"élan", "Élan"},
      {"ßtraße", "ßtraße"},  // no single upper-case letter
      {"Already", "Already"},
      {"", ""},
      {"\xff bad", "\xff bad"},
      {"1 file", "1 file"},
  };
  for (const auto& c : cases) EXPECT_EQ(CapitalizeFirst(c.in), c.want) << c.in;
}

TEST(Dialogs, FinishThroughTheirButtonsAndTellTheClosedHookEachTime) {
  FakeToolkit kit;
  auto win = kit.NewWindow("Nimbo Zovaz");
  int closed = 0;
  std::vector<bool> answers;
  auto d = NewConfirm(
      "Log out?", "Files stay.", [&](bool yes) { answers.push_back(yes); }, win.get());
  d->SetOnClosed([&] { closed++; });
  d->Show();
  ASSERT_EQ(win->CurrentDialog(), d);
  std::vector<std::string> labels;
  for (const auto& b : d->Buttons()) labels.push_back(b->Text());
  EXPECT_THAT(labels, ElementsAre("No", "Yes"));
  d->Buttons()[1]->Press();
  EXPECT_EQ(win->CurrentDialog(), nullptr);
  d->Show();
  d->Hide();  // closed some other way
  // Hide runs the closed hook but gives no answer, so there is one answer for two closings.
  EXPECT_THAT(answers, ElementsAre(true));
  EXPECT_EQ(closed, 2);

  auto err = NewError(base::New("élan failed"), win.get());
  EXPECT_EQ(err->Title(), "Error");
  // The error's first letter is raised for display, although it was created in lower case.
  EXPECT_EQ(FindByText(err->Body(), "Élan failed", "label") != nullptr, true);
}

TEST(Dialogs, AFormConfirmsOnlyWhileItsEntriesValidate) {
  FakeToolkit kit;
  auto win = kit.NewWindow("Nimbo Zovaz");
  auto name = NewEntry();
  name->Validator = [](const std::string& s) {
    return s.empty() ? base::New("Enter a name.") : base::Error();
  };
  bool confirmed = false;
  auto d = NewForm(
      "New key", "Create", "Cancel", {{"Name", name}}, [&](bool ok) { confirmed = ok; }, win.get());
  d->Show();
  auto create = std::dynamic_pointer_cast<Button>(FindByText(d->Body(), "Create", "button"));
  ASSERT_NE(create, nullptr);
  // The empty name fails the validator from the start, before anything is typed.
  EXPECT_TRUE(create->Disabled());
  // Pressing a disabled button must not reach the callback.
  create->Press();
  EXPECT_FALSE(confirmed);
  // Typing runs the validation again, which enables the button without any further call.
  name->Type("laptop");
  EXPECT_FALSE(create->Disabled());
  create->Press();
  EXPECT_TRUE(confirmed);
}

TEST(TestFace, FindsPressesAndTypes) {
  int taps = 0;
  std::string submitted;
  auto entry = NewEntry();
  entry->OnSubmitted = [&](const std::string& s) { submitted = s; };
  auto page = NewVBox({NewLabel("Email"), entry, NewButton("Sign In", [&] { taps++; })});
  FindByText(page, "Sign In", "button")->Press();
  FindAll(page, "entry")[0]->Type("a@b.c");
  entry->Submit();
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(submitted, "a@b.c");
  // The texts come in the order of the page, and the entry contributes what was typed into it.
  EXPECT_THAT(Texts(page), ElementsAre("Email", "a@b.c", "Sign In"));
}

}  // namespace
}  // namespace davevizida::toolkit
