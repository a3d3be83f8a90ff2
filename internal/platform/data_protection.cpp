/*
 * Seals and opens byte strings with AES-256-GCM under one key file per user. Protect reads the
 * key, making it if the file is missing, and returns a blob that carries all that opening needs
 * except the key. Unprotect splits the blob at the same fixed offsets and returns text only after
 * the tag has been verified. Key creation is arranged so that callers racing on first use all end
 * up with the key that reached the final path first.
 */
#include "internal/platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "internal/config/files.h"
#include "internal/platform/root.h"

namespace davevizida::platform {
namespace {

namespace fs = std::filesystem;

// A blob is this five-byte mark, the nonce, the ciphertext and the tag, in that order. GCM keeps
// the length of the text, so sealing 10 bytes gives 5 + 12 + 10 + 16 = 43.
constexpr std::string_view kMagic = "DZDP\x01";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

std::string KeyPath() {
  return (fs::path(UserDir(CurrentUser())) / "protect.key").string();
}

base::Result<std::string> ReadKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", path, errno));
  // One byte more than a key is asked for, so a file that is too long reads as 33 bytes and is
  // refused like one that is too short.
  std::string key(kKeySize + 1, '\0');
  ssize_t n = ::read(fd, key.data(), key.size());
  // Saved at once, because close may change errno.
  int number = errno;
  ::close(fd);
  if (n < 0) return base::Fail(base::PathErrorFromErrno("read", path, number));
  if (static_cast<size_t>(n) != kKeySize)
    return base::Fail(base::Newf("data protection key {} is damaged", path));
  key.resize(kKeySize);
  return key;
}

// Makes the user's key when there is none. The key is written to a private
// temporary file and linked into place, so two processes starting at once
// end up with one key.
base::Result<std::string> CreateKey(const std::string& path) {
  if (base::Error err = config::MkdirAll(fs::path(path).parent_path().string(), 0700))
    return base::Fail(err);
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1)
    return base::Fail(base::New("data protection: no random bytes"));
  // A name of its own for each attempt: threads of one process share the
  // process ID, and one of them must never truncate or remove the temporary
  // file that another is about to link into place.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t suffix = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&suffix), sizeof suffix) != 1)
      return base::Fail(base::New("data protection: no random bytes"));
    tmp = path + ".tmp" + std::to_string(suffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name already taken is worth another attempt; any other failure ends the loop and is
    // reported below.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", tmp, errno));
  // The key is synced before the link gives it its final name, so other processes never find a
  // partly written key there.
  bool ok =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int number = errno;
  // close stands on the left of the && so that it runs even when the write has failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    // A short write sets no error number, so EIO stands in when number is 0.
    return base::Fail(base::PathErrorFromErrno("write", tmp, number ? number : EIO));
  }
  // link, unlike rename, never replaces an existing file. EEXIST therefore means that another
  // caller's key came first, which is not a failure here.
  int linked = ::link(tmp.c_str(), path.c_str());
  number = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && number != EEXIST)
    return base::Fail(base::PathErrorFromErrno("link", path, number));
  // The key is read back rather than returned from memory: a caller that lost the race must seal
  // with the winner's key, or its blob could never be opened.
  return ReadKey(path);
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

base::Result<std::string> Protect(std::string_view plain) {
  const std::string path = KeyPath();
  base::Result<std::string> key = ReadKey(path);
  // Only a missing key is created. A damaged or unreadable one stays an error, since a new key
  // would make every earlier blob impossible to open.
  if (!key && base::Is(key.error(), base::ErrNotExist)) key = CreateKey(path);
  if (!key) return base::Fail(base::Wrap(key.error(), "protect data"));

  // Each blob gets a fresh random nonce, as GCM loses its protection when a nonce repeats under
  // the same key.
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(U(nonce), kNonceSize) != 1)
    return base::Fail(base::New("protect data: no random bytes"));
  std::string out(kMagic);
  out += nonce;
  size_t header = out.size();
  out.resize(header + plain.size() + kTagSize);

  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  // The order matters: the cipher first, then the nonce length, then key and nonce. The update
  // without an output buffer feeds in the mark as authenticated data, so it is covered by the tag
  // but not encrypted.
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(*key), U(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(kMagic), kMagic.size()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), U(out) + header, &len, U(plain),
                              static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), U(out) + header + total, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                           U(out) + header + plain.size()) == 1;
  if (!ok) return base::Fail(base::New("protect data: encryption failed"));
  return out;
}

base::Result<std::string> Unprotect(std::string_view blob) {
  // The shortest blob is 5 + 12 + 16 = 33 bytes. Checking this first keeps the subtractions of
  // kTagSize below from wrapping around.
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize ||
      blob.substr(0, kMagic.size()) != kMagic)
    return base::Fail(ErrInvalidData);
  base::Result<std::string> key = ReadKey(KeyPath());
  // Without a key of its own the user cannot have sealed anything.
  if (!key)
    return base::Fail(base::Is(key.error(), base::ErrNotExist) ? ErrInvalidData : key.error());

  std::string_view nonce = blob.substr(kMagic.size(), kNonceSize);
  // For a blob of 43 bytes the body is 26 bytes long: 10 of ciphertext, then 16 of tag.
  std::string_view body = blob.substr(kMagic.size() + kNonceSize);
  std::string_view cipherText = body.substr(0, body.size() - kTagSize);
  // Copied because the OpenSSL call that sets the tag takes a pointer to mutable memory.
  std::string tag(body.substr(body.size() - kTagSize));
  std::string plain(cipherText.size(), '\0');

  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(*key), U(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(kMagic), kMagic.size()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(cipherText),
                              static_cast<int>(cipherText.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  int tail = 0;
  // The tag is compared here. Until this succeeds the bytes in plain are unverified, so on failure
  // they are dropped and only ErrInvalidData is returned.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &tail) == 1;
  if (!ok) return base::Fail(ErrInvalidData);
  return plain;
}

}  // namespace davevizida::platform
