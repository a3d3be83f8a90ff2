/*
 * Wraps OpenSSL's digests, random source and Ed25519 check, and carries its own Base64 codec.
 * Failures reach callers as a Result, an empty digest or false. The one-shot hash functions build
 * a Hasher, write once and take the sum; the hex forms encode that raw result. Both Base64
 * variants share one encoder and one decoder, which differ only in the alphabet and in whether
 * padding is used. OpenSSL's error queue belongs to the thread and outlives a call, so the
 * signature check empties it before returning once its length test has passed.
 */
#include "internal/base/crypto.h"

#include <array>
#include <limits>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/base/text.h"

namespace davevizida::base {
namespace {

// ERR_get_error removes just the oldest entry, so the rest of the queue is cleared as well;
// otherwise a later failure would be reported with a stale reason. With an empty queue the text is
// what alone.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return fmt::format("{}: {}", what, buf);
}

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MDCtx = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Base64 -----------------------------------------------------------------------

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse alphabet indexed by byte value. Real values are 0 to 63, so 0xFF can mark bytes outside
// the alphabet.
struct DecodeMap {
  std::array<uint8_t, 256> value{};
};

constexpr DecodeMap MakeDecodeMap(const char* alphabet) {
  DecodeMap m;
  for (auto& v : m.value) v = 0xFF;
  for (int i = 0; i < 64; ++i)
    m.value[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

// Each group of three bytes forms a 24-bit number that is cut into four 6-bit indexes, highest
// first. Without padding, a remainder of one byte gives two characters and of two bytes three.
std::string Encode64(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // The leftover bytes keep their high positions and the low bits stay zero. For "M", v is
  // 0x4D0000, so the indexes are 19 and 16 and the output is "TQ", or "TQ==" with padding.
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{p[i]} << 16;
  if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
  out.push_back(alphabet[v >> 18 & 63]);
  out.push_back(alphabet[v >> 12 & 63]);
  if (rest == 2) {
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out.append("==");
  }
  return out;
}

Error Corrupt(size_t at) {
  return Newf("illegal base64 data at input byte {}", at);
}

// encoding/base64's decoder: newlines are skipped anywhere; with padding the
// input must come in whole quanta of four; trailing bits need not be zero.
Result<std::string> Decode64(std::string_view src, const DecodeMap& map, bool pad) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  auto isNewline = [](char c) { return c == '\n' || c == '\r'; };
  while (true) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between quanta is complete, which also covers empty input and trailing
        // newlines.
        if (j == 0) return out;
        // One leftover character holds only 6 bits, too few for a byte, so it fails even without
        // padding. With padding, any partial quantum fails.
        if (j == 1 || pad) return Fail(Corrupt(si - j));
        dlen = j;
        end = true;
        break;
      }
      const char in = src[si++];
      const uint8_t v = map.value[static_cast<unsigned char>(in)];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // A newline must not use up a place in the quantum. At j == 0 the unsigned value wraps
        // around and the loop's ++j brings it back to 0.
        --j;
        continue;
      }
      if (!pad || in != '=') return Fail(Corrupt(si - 1));
      // Padding: only at the third or fourth place of a quantum.
      if (j < 2) return Fail(Corrupt(si - 1));
      // An '=' in the third place needs a second one, possibly after newlines. In the fourth place
      // it stands alone.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return Fail(Corrupt(src.size()));
        if (src[si] != '=') return Fail(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return Fail(Corrupt(si));  // text after the padding
      dlen = j;
      end = true;
      break;
    }
    uint32_t val =
        uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                           static_cast<char>(val)};
    // dlen characters carry dlen - 1 whole bytes: 4 give 3, 3 give 2 and 2 give 1. "TQ==" ends
    // with dlen 2 and val 0x4D0000, so only "M" is appended. Leftover low bits are dropped
    // unchecked.
    out.append(bytes, dlen - 1);
    if (end) return out;
  }
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes its count as an int, so a larger n would be changed by the cast below.
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail(New("random bytes: too many requested"));
  }
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(New(OpenSSLError("random bytes")));
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  Result<std::string> bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

struct Hasher::Impl {
  MDCtx ctx;
};

Hasher::Hasher(Kind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  const EVP_MD* md = kind == Kind::kMD5    ? EVP_md5()
                     : kind == Kind::kSHA1 ? EVP_sha1()
                                           : EVP_sha256();
  // Only an allocation failure makes this fail; Write and Sum then see the
  // missing context and give an empty digest.
  if (impl_->ctx && EVP_DigestInit_ex(impl_->ctx.get(), md, nullptr) != 1) impl_->ctx.reset();
}

Hasher::~Hasher() = default;
// A moved-from Hasher has a null impl_; Write then does nothing and Sum gives an empty string.
// These members are defaulted here because unique_ptr needs the complete Impl to delete it.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Write(std::string_view data) {
  if (!impl_ || !impl_->ctx || data.empty()) return;
  EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}

std::string Hasher::Sum() {
  if (!impl_ || !impl_->ctx) return {};
  // Finish a copy, so that the running state stays usable (as Go's Sum).
  MDCtx copy(EVP_MD_CTX_new());
  // An empty result means failure, since a real digest is never empty, even for no input.
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), impl_->ctx.get()) != 1) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.get(), digest, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Hasher::HexSum() {
  return HexEncode(Sum());
}

std::string MD5Hex(std::string_view data) {
  Hasher h(Hasher::Kind::kMD5);
  h.Write(data);
  return h.HexSum();
}

std::string SHA256(std::string_view data) {
  Hasher h(Hasher::Kind::kSHA256);
  h.Write(data);
  return h.Sum();
}

std::string SHA1(std::string_view data) {
  Hasher h(Hasher::Kind::kSHA1);
  h.Write(data);
  return h.Sum();
}

std::string SHA256Hex(std::string_view data) {
  return HexEncode(SHA256(data));
}

std::string Base64Encode(std::string_view data) {
  return Encode64(data, kStdAlphabet, true);
}
Result<std::string> Base64Decode(std::string_view text) {
  return Decode64(text, kStdDecode, true);
}
std::string Base64RawURLEncode(std::string_view data) {
  return Encode64(data, kURLAlphabet, false);
}
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return Decode64(text, kURLDecode, false);
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  // The raw pointers below are read as a 32-byte key and a 64-byte signature, so other lengths are
  // refused first.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  MDCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
  // message goes in whole through EVP_DigestVerify and not in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A signature that does not match can also leave entries in the queue, so it is cleared whatever
  // rc is.
  ERR_clear_error();
  // OpenSSL gives 0 or a negative value for the failures, so testing rc as a plain truth value
  // would accept an error as a match.
  return rc == 1;
}

}  // namespace davevizida::base
