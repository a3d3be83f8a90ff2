/*
 * Checks the GUID parser and its Windows record, the sync-root ID and identity strings, and the
 * defaults that setDefaults fills in. The tests are table-driven or compare fields one by one, and
 * share no fixture or state. The expected strings and bytes are written out in full rather than
 * computed, so a change to an ID format shows up here.
 */
#include "internal/winsync/shell_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "internal/testkit/matchers.h"
#include "internal/winsync/options.h"

namespace davevizida::winsync {
namespace {

TEST(ParseGUID, TakesTheTextFormsAndRefusesTheRest) {
  // In the order of the text, not in the memory layout of the Windows record; every accepted form
  // below must give these same bytes.
  const guidBytes want = {0x6E, 0x1F, 0x3B, 0x2A, 0x9C, 0x4D, 0x4B, 0x7E,
                          0x8A, 0x21, 0x5D, 0x0C, 0x7F, 0x3E, 0x9B, 0x14};
  for (std::string_view good : {
           "6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14",
           "{6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14}",
           "6e1f3b2a-9c4d-4b7e-8a21-5d0c7f3e9b14",
           "  {6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14}\t\n",
           "{6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14",
       }) {
    auto got = parseGUID(good);
    ASSERT_OK(got) << good;
    EXPECT_EQ(*got, want) << good;
  }
  // Each text breaks one rule. A wrong length is refused before any digit is read, which also
  // catches the inner blank (37 characters) and the second pair of braces (38 once one pair is
  // gone); the others have 36 characters and fail at a dash position or a digit.
  for (std::string_view bad : {
           "",
           "6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B1",       // 35 characters
           "6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B145",     // 37
           "{{6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14}}",  // two pairs of braces
           "6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9BG4",      // not hexadecimal
           "6E1F3B2A+9C4D-4B7E-8A21-5D0C7F3E9B14",      // a dash missing
           "6E1F3B2A9-C4D-4B7E-8A21-5D0C7F3E9B14",      // a dash misplaced
           "6E1F3B2A-9C4D-4B7E-8A21-5D0C 7F3E9B14",     // a blank inside
       }) {
    auto got = parseGUID(bad);
    ASSERT_FALSE(got) << bad;
    // The message quotes the text as it was passed in, before blanks or braces are dropped.
    EXPECT_EQ(got.error().Text(), "invalid GUID " + base::Quote(bad));
  }
}

TEST(ParseGUID, WindowsRecordTakesTheGroupsAsNumbers) {
  auto b = parseGUID("{6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14}");
  ASSERT_OK(b);
  platform::Guid g = windowsGUID(*b);
  EXPECT_EQ(g.Data1, 0x6E1F3B2Au);
  EXPECT_EQ(g.Data2, 0x9C4D);
  EXPECT_EQ(g.Data3, 0x4B7E);
  const uint8_t tail[8] = {0x8A, 0x21, 0x5D, 0x0C, 0x7F, 0x3E, 0x9B, 0x14};
  // The last eight bytes are compared as raw memory because they are copied unchanged, unlike the
  // first three groups.
  EXPECT_EQ(std::memcmp(g.Data4, tail, 8), 0);
}

TEST(SyncRootID, KeepsTheTwoSeparatorsTheOnlyOnes) {
  struct Case {
    std::string_view provider, sid, account, want;
  } cases[] = {
      {"Nimbo Zovaz", "S-1-5-21-1", "ann@example.com", "Nimbo Zovaz!S-1-5-21-1!ann@example.com"},
      {"Nimbo Zovaz", "S-1-5-21-1", "", "Nimbo Zovaz!S-1-5-21-1!"},
      {"Nim!bo", "S\\1", "a!b\\c", "Nim_bo!S_1!a_b_c"},
  };
  // The last row has a separator inside every part: "S\1" must become "S_1", or the ID would split
  // into more than three pieces.
  for (const Case& c : cases)
    EXPECT_EQ(syncRootID(c.provider, c.sid, c.account), c.want) << c.account;
}

TEST(SyncRootIdentity, IsTheProgramsPrefixAndTheAccount) {
  EXPECT_EQ(syncRootIdentity("ann@example.com"), "davevizida:ann@example.com");
  EXPECT_EQ(syncRootIdentity(""), "davevizida:");
}

TEST(SetDefaults, FillsWhatIsEmptyOrNotPositiveAndKeepsTheRest) {
  Options empty;
  // Negative rather than zero, to show that the defaults replace any value that isn't positive.
  empty.PollInterval = -std::chrono::seconds(1);
  empty.DeleteWorkers = -3;
  setDefaults(empty);
  EXPECT_EQ(empty.ProviderName, "Nimbo Zovaz");
  EXPECT_EQ(empty.ProviderVersion, "3.1");
  EXPECT_EQ(empty.DisplayName, "Nimbo");
  EXPECT_EQ(empty.DeviceName, "this PC");
  EXPECT_EQ(empty.PollInterval, std::chrono::seconds(30));
  EXPECT_EQ(empty.FullReconcileInterval, std::chrono::hours(6));
  EXPECT_EQ(empty.Debounce, std::chrono::seconds(2));
  EXPECT_EQ(empty.DeleteWorkers, 8);
  // No defaults for these.
  EXPECT_EQ(empty.ProviderID, "");
  EXPECT_EQ(empty.IconPath, "");
  EXPECT_EQ(empty.AccountID, "");
  EXPECT_EQ(empty.StateDir, "");

  // The values are matched to the fields of Options by position, so a field added or moved there
  // needs the same change here.
  Options set{"P",
              "9",
              "{id}",
              "D",
              "icon,0",
              "acc",
              "laptop",
              "/state",
              {},
              std::chrono::seconds(5),
              std::chrono::minutes(7),
              std::chrono::milliseconds(300),
              3};
  // setDefaults edits its argument in place, so it works on a copy.
  Options kept = set;
  setDefaults(kept);
  EXPECT_EQ(kept.ProviderName, "P");
  EXPECT_EQ(kept.ProviderVersion, "9");
  EXPECT_EQ(kept.DisplayName, "D");
  EXPECT_EQ(kept.DeviceName, "laptop");
  EXPECT_EQ(kept.PollInterval, std::chrono::seconds(5));
  EXPECT_EQ(kept.FullReconcileInterval, std::chrono::minutes(7));
  EXPECT_EQ(kept.Debounce, std::chrono::milliseconds(300));
  EXPECT_EQ(kept.DeleteWorkers, 3);
}

}  // namespace
}  // namespace davevizida::winsync
