// Hashes, Base64 and the cryptographic random source, over OpenSSL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace davevizida::base {

// Bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits (IDs: RandomHex(12)
// gives 24 digits).
Result<std::string> RandomHex(size_t n);

// A streaming hash (MD5, SHA-256, SHA-1). Sum() gives the raw digest; HexSum() the
// lower-case hexadecimal form. Write after Sum() is not allowed.
class Hasher {
 public:
  enum class Kind { kMD5, kSHA256, kSHA1 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  void Write(std::string_view data);
  std::string Sum();
  std::string HexSum();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string MD5Hex(std::string_view data);
std::string SHA256Hex(std::string_view data);
std::string SHA256(std::string_view data);  // raw 32 bytes
// Raw 20 bytes; only where a format asks for it (name-based UUIDs).
std::string SHA1(std::string_view data);

// Standard Base64 with padding (encoding/base64.StdEncoding), and the URL
// form without padding (RawURLEncoding).
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64RawURLDecode(std::string_view text);

// Ed25519 signature check of message with a 32-byte public key and a 64-byte
// signature.
bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

}  // namespace davevizida::base
