/*
 * Checks the hashes, Base64 codec, Ed25519 check and random source against recorded vectors and
 * against properties that hold for any input. The golden cases come from one JSON file, looked up
 * by section name, and supply both inputs and expected results, including error texts. Moves, a
 * freshly generated signing key and random output have no recorded answer, so those tests compare
 * with a one-shot hash, with OpenSSL's own signature, or by length, alphabet and uniqueness.
 */
#include "internal/base/crypto.h"

#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/base/testing/golden_test_util.h"
#include "internal/base/text.h"

namespace davevizida::base {
namespace {

using golden::BytesOfHex;
using golden::Cases;
using golden::Field;

constexpr std::string_view kText = "text_golden.json";

TEST(HashTest, MatchesGo) {
  for (const auto& c : Cases(kText, "hash")) {
    std::string in = c["in"];
    EXPECT_EQ(MD5Hex(in), c["md5"]) << in.substr(0, 20);
    EXPECT_EQ(SHA256Hex(in), c["sha256"]) << in.substr(0, 20);
    EXPECT_EQ(SHA256(in), BytesOfHex(c["sha256"].get<std::string>()));

    // Streaming in uneven pieces gives the same digest, and Sum leaves the
    // running state alone.
    for (auto kind : {Hasher::Kind::kMD5, Hasher::Kind::kSHA256}) {
      Hasher h(kind);
      // The pieces are 1, 3, 7, 15 and so on bytes long, starting at 0, 1, 4 and 11: i advances by
      // the old step before step grows. substr shortens the last piece. Empty input skips the
      // loop, so the digest of nothing is covered too.
      for (size_t i = 0, step = 1; i < in.size(); i += step, step = step * 2 + 1) {
        h.Write(std::string_view(in).substr(i, step));
      }
      std::string want = kind == Hasher::Kind::kMD5 ? c["md5"] : c["sha256"];
      EXPECT_EQ(h.HexSum(), want);
      // A second sum after HexSum would differ if the first had finished the running context
      // itself.
      EXPECT_EQ(HexEncode(h.Sum()), want);
    }
  }
}

TEST(HashTest, HasherMoves) {
  Hasher a(Hasher::Kind::kSHA256);
  a.Write("ab");
  Hasher b(std::move(a));
  b.Write("c");
  Hasher c(Hasher::Kind::kMD5);
  // The target starts as MD5 and must take over both the algorithm and the bytes "ab" and "c"
  // already hashed. If either were lost, the digest would not be SHA-256 of "abc".
  c = std::move(b);
  EXPECT_EQ(c.HexSum(), SHA256Hex("abc"));
}

TEST(Base64Test, EncodeMatchesGo) {
  for (const auto& c : Cases(kText, "base64")) {
    std::string in = Field(c, "in");
    EXPECT_EQ(Base64Encode(in), c["std"]);
    EXPECT_EQ(Base64RawURLEncode(in), c["raw_url"]);
    // On a failed decode value_or supplies a marker, so the case shows up as a mismatch instead of
    // ending the test.
    EXPECT_EQ(Base64Decode(Base64Encode(in)).value_or("<error>"), in);
    EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(in)).value_or("<error>"), in);
  }
}

TEST(Base64Test, DecodeMatchesGo) {
  for (const auto& c : Cases(kText, "base64_decode")) {
    std::string in = Field(c, "in");
    Result<std::string> std = Base64Decode(in);
    // An empty std_err means that decoding must succeed. Otherwise the whole error text is
    // compared, which pins the reported byte offset as well.
    if (c["std_err"] == "") {
      ASSERT_TRUE(std.has_value()) << c.dump() << " " << std.error().Text();
      EXPECT_EQ(*std, Field(c, "std")) << c.dump();
    } else {
      ASSERT_FALSE(std.has_value()) << c.dump();
      EXPECT_EQ(std.error().Text(), c["std_err"]) << c.dump();
    }
    // The same input goes through the unpadded URL decoder, where the outcome can differ: "TQ=="
    // is valid above but fails here at offset 2.
    Result<std::string> raw = Base64RawURLDecode(in);
    if (c["raw_url_err"] == "") {
      ASSERT_TRUE(raw.has_value()) << c.dump() << " " << raw.error().Text();
      EXPECT_EQ(*raw, Field(c, "raw_url")) << c.dump();
    } else {
      ASSERT_FALSE(raw.has_value()) << c.dump();
      EXPECT_EQ(raw.error().Text(), c["raw_url_err"]) << c.dump();
    }
  }
}

TEST(Ed25519Test, VerifiesGoSignature) {
  auto cases = Cases(kText, "ed25519");
  // cases[0] below needs at least one entry, so an empty section must stop the test here.
  ASSERT_FALSE(cases.empty());
  const auto& c = cases[0];
  std::string key = BytesOfHex(c["public_hex"].get<std::string>());
  std::string sig = BytesOfHex(c["signature_hex"].get<std::string>());
  std::string msg = c["message"];
  EXPECT_TRUE(Ed25519Verify(key, msg, sig));

  std::string otherMsg = msg;
  // Flipping a single bit is enough to make the signature wrong. back() needs the recorded message
  // to be non-empty.
  otherMsg.back() ^= 1;
  EXPECT_FALSE(Ed25519Verify(key, otherMsg, sig));
  std::string badSig = sig;
  badSig[10] ^= 0x40;
  EXPECT_FALSE(Ed25519Verify(key, msg, badSig));
  std::string badKey = key;
  badKey[0] ^= 1;
  // The altered key may be refused on loading or fail the check later; both give false.
  EXPECT_FALSE(Ed25519Verify(badKey, msg, sig));
  // Wrong lengths are a failed check, not a crash or a read past the end.
  EXPECT_FALSE(Ed25519Verify(key.substr(0, 31), msg, sig));
  EXPECT_FALSE(Ed25519Verify(key + "x", msg, sig));
  EXPECT_FALSE(Ed25519Verify(key, msg, sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(key, msg, ""));
}

TEST(Ed25519Test, VerifiesOpenSSLSignature) {
  // A fresh key pair signed by OpenSSL itself, so the check is not tied to
  // one fixed vector.
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  ASSERT_TRUE(kctx);
  ASSERT_EQ(EVP_PKEY_keygen_init(kctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_keygen(kctx.get(), &raw), 1);
  // Ownership is taken only after key generation has succeeded and set raw.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  std::string pub(32, '\0');
  size_t pubLen = pub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                        &pubLen),
            1);
  std::string msg(100000, 'm');
  std::string sig(64, '\0');
  // On input sigLen is the room in sig; on return EVP_DigestSign has set it to the length written.
  size_t sigLen = sig.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Signing uses a null digest too, matching how Ed25519Verify sets up its context.
  ASSERT_EQ(EVP_DigestSignInit(sctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
  ASSERT_EQ(EVP_DigestSign(sctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg + "x", sig));
}

// Twelve random bytes are 96 bits, so a repeat among twenty IDs points to a broken source and not
// to chance.
TEST(RandomTest, GivesFreshBytesOfTheAskedLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> id = RandomHex(12);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 24u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 20u);
  // The fallback "x" tells a failure apart from the valid empty result.
  EXPECT_EQ(RandomBytes(0).value_or("x"), "");
  EXPECT_EQ(RandomBytes(1000).value_or("").size(), 1000u);
}

}  // namespace
}  // namespace davevizida::base
