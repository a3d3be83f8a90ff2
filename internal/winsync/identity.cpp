/*
 * Turns an Identity into the blob kept in a placeholder and back. Encode writes the three header
 * bytes and then two length-prefixed texts through appendLength; DecodeIdentity checks the header
 * and reads the texts with readText, which moves one shared position forward. Both refuse an empty
 * ID, and their failures wrap ErrNotOurIdentity.
 */
#include "internal/winsync/identity.h"

#include <cstdint>

namespace davevizida::winsync {

namespace {

constexpr unsigned char kMagic0 = 0x4E;  // "N"
constexpr unsigned char kMagic1 = 0x47;  // "G"
constexpr unsigned char kFormat = 1;
constexpr size_t kMaxLengthBytes = 10;

// Seven bits a byte, lowest first, with the high bit set while more follow: 200 becomes 0xC8 0x01.
void appendLength(std::string& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// One length-prefixed text at pos; false when the blob is too short or the
// length overflows 64 bits. The length is checked against the bytes left
// before it is added to anything.
bool readText(std::string_view blob, size_t& pos, std::string& out) {
  uint64_t n = 0;
  for (size_t i = 0;; ++i) {
    if (i == kMaxLengthBytes || pos >= blob.size()) return false;
    auto b = static_cast<unsigned char>(blob[pos++]);
    // Nine bytes carry 63 bits, so the tenth has room for just one more; a larger value would be
    // shifted out unnoticed.
    if (i == kMaxLengthBytes - 1 && b > 1) return false;
    n |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  if (n > blob.size() - pos) return false;
  out.assign(blob.substr(pos, static_cast<size_t>(n)));
  pos += static_cast<size_t>(n);
  return true;
}

}  // namespace

base::Result<std::string> Identity::Encode() const {
  if (ID.empty())
    return base::Fail(base::Wrapf(ErrNotOurIdentity, "{}: empty item ID", ErrNotOurIdentity));
  std::string blob;
  blob.reserve(3 + 2 + ID.size() + Version.size() + 4);
  blob.push_back(static_cast<char>(kMagic0));
  blob.push_back(static_cast<char>(kMagic1));
  blob.push_back(static_cast<char>(kFormat));
  appendLength(blob, ID.size());
  blob.append(ID);
  appendLength(blob, Version.size());
  blob.append(Version);
  // Checked on the finished blob, so that header and length bytes count too and the error can name
  // the real size.
  if (blob.size() > kMaxIdentityBytes)
    return base::Fail(base::Wrapf(ErrNotOurIdentity, "{}: {} bytes exceeds the {}-byte limit",
                                  ErrNotOurIdentity, blob.size(), kMaxIdentityBytes));
  return blob;
}

base::Result<Identity> DecodeIdentity(std::string_view blob) {
  if (blob.size() < 3 || static_cast<unsigned char>(blob[0]) != kMagic0 ||
      static_cast<unsigned char>(blob[1]) != kMagic1)
    return base::Fail(ErrNotOurIdentity);
  auto format = static_cast<unsigned char>(blob[2]);
  if (format != kFormat)
    return base::Fail(base::Wrapf(ErrNotOurIdentity, "{}: unknown format {}", ErrNotOurIdentity,
                                  static_cast<int>(format)));
  Identity id;
  size_t pos = 3;
  if (!readText(blob, pos, id.ID) || !readText(blob, pos, id.Version))
    return base::Fail(base::Wrapf(ErrNotOurIdentity, "{}: truncated", ErrNotOurIdentity));
  // Both texts were read, so bytes left over mean that the blob is not one Encode wrote.
  if (pos != blob.size() || id.ID.empty())
    return base::Fail(base::Wrapf(ErrNotOurIdentity, "{}: malformed", ErrNotOurIdentity));
  return id;
}

}  // namespace davevizida::winsync
