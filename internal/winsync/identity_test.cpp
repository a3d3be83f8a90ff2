/*
 * Pins down the identity blob byte by byte, since placeholders keep it and a changed layout would
 * make stored ones unreadable. Encode is checked against fixed bytes, sizes and limits, and
 * DecodeIdentity against hand-made damaged blobs with their exact error texts. The last test
 * damages valid blobs systematically and accepts either a usable identity or an error that wraps
 * ErrNotOurIdentity.
 */
#include "internal/winsync/identity.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace davevizida::winsync {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(IdentityTest, BlobByteForByte) {
  Identity id{"0123456789abcdef01234567", ""};
  auto blob = id.Encode();
  ASSERT_TRUE(blob.has_value()) << blob.error().Text();
  // 3 header bytes, 1 for the ID's length, 24 for the ID and 1 for the version's length. An empty
  // version still writes its length byte, the zero at index 28.
  ASSERT_EQ(blob->size(), 29u);
  EXPECT_EQ(blob->substr(0, 4), bytes({0x4E, 0x47, 0x01, 24}));
  EXPECT_EQ(blob->substr(4, 24), id.ID);
  EXPECT_EQ((*blob)[28], '\0');
  auto back = DecodeIdentity(*blob);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, id);

  Identity file{"0123456789abcdef01234567", "d41d8cd98f00b204e9800998ecf8427e-1234"};
  blob = file.Encode();
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->size(), 3u + 1 + 24 + 1 + file.Version.size());
  EXPECT_EQ(DecodeIdentity(*blob).value(), file);

  // Lengths of 128 and more take two LEB128 bytes, least significant first.
  Identity longID{std::string(200, 'x'), "v"};
  blob = longID.Encode();
  ASSERT_TRUE(blob.has_value());
  // 200 is 72 + 1 * 128: the low seven bits, 72, with the high bit set give 0xC8, and then comes
  // 0x01.
  EXPECT_EQ(blob->substr(3, 2), bytes({0xC8, 0x01}));
  EXPECT_EQ(DecodeIdentity(*blob).value(), longID);
}

TEST(IdentityTest, EncodeRefusals) {
  auto empty = Identity{"", "v"}.Encode();
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(base::Is(empty.error(), ErrNotOurIdentity));
  EXPECT_EQ(empty.error().Text(),
            "placeholder identity is missing or not Nimbo Zovaz's: empty item ID");

  // 5000 needs two length bytes, so the blob would be 3 + 2 + 5000 + 1 = 5006 bytes.
  auto big = Identity{std::string(5000, 'a'), ""}.Encode();
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(base::Is(big.error(), ErrNotOurIdentity));
  EXPECT_EQ(big.error().Text(),
            "placeholder identity is missing or not Nimbo Zovaz's: 5006 bytes exceeds the "
            "4096-byte limit");

  // Exactly at the limit is fine: 3 + 2 + 4089 + 1 + 1.
  EXPECT_TRUE((Identity{std::string(4089, 'a'), "v"}.Encode().has_value()));
  // One more byte of ID makes 4097.
  EXPECT_FALSE((Identity{std::string(4090, 'a'), "v"}.Encode().has_value()));
}

TEST(IdentityTest, DecodeFailures) {
  const std::string prefix = "placeholder identity is missing or not Nimbo Zovaz's";
  struct Case {
    std::string name, blob, want;
  };
  // The header and nine length bytes that each announce another, so whatever is appended is read
  // as the tenth. Nine bytes hold 63 bits, and the tenth may only be 0 or 1.
  std::string tenth = bytes({0x4E, 0x47, 1, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
  const std::vector<Case> cases = {
      {"empty", "", prefix},
      {"magic only", "NG", prefix},
      {"other magic", bytes({0x4E, 0x48, 1, 1, 'a', 0}), prefix},
      {"format 2", bytes({0x4E, 0x47, 2, 1, 'a', 0}), prefix + ": unknown format 2"},
      {"format 255", bytes({0x4E, 0x47, 255}), prefix + ": unknown format 255"},
      {"no lengths", bytes({0x4E, 0x47, 1}), prefix + ": truncated"},
      {"id length 30, 10 bytes", bytes({0x4E, 0x47, 1, 30}) + std::string(10, 'a'),
       prefix + ": truncated"},
      {"no version length", bytes({0x4E, 0x47, 1, 1, 'a'}), prefix + ": truncated"},
      {"unfinished length", bytes({0x4E, 0x47, 1, 0x81}), prefix + ": truncated"},
      {"10th length byte 2", tenth + bytes({0x02}), prefix + ": truncated"},
      {"11 length bytes", tenth + bytes({0x81, 0x01}), prefix + ": truncated"},
      // A length near 2^64 must not wrap around the bounds check.
      {"huge length",
       bytes({0x4E, 0x47, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'}),
       prefix + ": truncated"},
      {"extra byte", bytes({0x4E, 0x47, 1, 1, 'a', 1, 'v', 'x'}), prefix + ": malformed"},
      {"empty id", bytes({0x4E, 0x47, 1, 0, 1, 'v'}), prefix + ": malformed"},
  };
  for (const Case& c : cases) {
    auto got = DecodeIdentity(c.blob);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrNotOurIdentity)) << c.name;
    // The whole text is compared, because the sentinel alone does not tell a truncated blob from a
    // malformed one.
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // A 10th byte of 1 is the largest length there is: still only truncated.
  auto top = DecodeIdentity(tenth + bytes({0x01}));
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().Text(), prefix + ": truncated");
  // Decoding has no size limit.
  std::string big = bytes({0x4E, 0x47, 1, 0x90, 0x27}) + std::string(5008, 'i') + bytes({0});
  // 0x90 0x27 is 16 + 39 * 128 = 5008. The blob is 5014 bytes long, more than Encode would ever
  // return.
  EXPECT_EQ(DecodeIdentity(big).value().ID.size(), 5008u);
}

// Every prefix and every one-byte change of valid blobs decodes to an
// identity or fails with ErrNotOurIdentity, without reading out of bounds.
TEST(IdentityTest, PrefixesAndOneByteChangesNeverMisbehave) {
  // Covers one-byte and two-byte lengths and an empty version: 130 and 300 each need two bytes,
  // while the blob for "x" is just six bytes long.
  std::vector<Identity> ids = {{"0123456789abcdef01234567", "d41d8cd98f00b204e9800998ecf8427e-0"},
                               {"x", ""},
                               {std::string(130, 'y'), std::string(300, 'v')}};
  for (const Identity& id : ids) {
    std::string blob = id.Encode().value();
    // Stops short of the full length, which would decode. Any shorter prefix lacks part of the
    // header, a length or a text, so it has to fail.
    for (size_t n = 0; n < blob.size(); ++n) {
      auto got = DecodeIdentity(std::string_view(blob).substr(0, n));
      ASSERT_FALSE(got.has_value()) << n;
      EXPECT_TRUE(base::Is(got.error(), ErrNotOurIdentity));
    }
    for (size_t i = 0; i < blob.size(); ++i) {
      // The values aim at the edges of a length byte: zero, the largest single byte, a bare
      // continuation bit and all bits set. The last one flips a single bit of the original.
      for (int v : {0x00, 0x01, 0x7F, 0x80, 0xFF, blob[i] ^ 0x40}) {
        std::string changed = blob;
        changed[i] = static_cast<char>(v);
        auto got = DecodeIdentity(changed);
        // Success is allowed, since a changed letter in the ID or version still gives a valid
        // blob, and a value may equal the byte it replaces. What must not come out is an empty ID.
        if (got.has_value())
          EXPECT_FALSE(got->ID.empty());
        else
          EXPECT_TRUE(base::Is(got.error(), ErrNotOurIdentity));
      }
    }
  }
}

}  // namespace
}  // namespace davevizida::winsync
