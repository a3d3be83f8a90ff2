/*
 * Wraps a POSIX file descriptor, or a string held in memory, behind the reader and writer
 * interfaces that uploads and downloads use. The file classes are built through Open and Create,
 * own their descriptor and close it in the destructor, and turn a failed system call into an error
 * that names the path. Sequential reads share one position, which Seek moves, while ReadAt takes
 * its offset from the caller and leaves that position alone.
 */
#include "pkg/nimbo/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace davevizida::nimbo {

base::Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", path, errno));
  return std::unique_ptr<FileReader>(new FileReader(fd, path));
}

FileReader::~FileReader() {
  ::close(fd_);
}

base::Result<size_t> FileReader::Read(char* buf, size_t n) {
  for (;;) {
    // A short count is handed back as it is, and 0 means the end of the file; a signal that
    // interrupts the call just starts it again.
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(base::PathErrorFromErrno("read", path_, errno));
  }
}

base::Result<int64_t> FileReader::Seek(int64_t offset, int whence) {
  off_t pos = ::lseek(fd_, offset, whence);
  if (pos < 0) return base::Fail(base::PathErrorFromErrno("seek", path_, errno));
  return static_cast<int64_t>(pos);
}

base::Result<size_t> FileReader::ReadAt(char* buf, size_t n, int64_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, offset);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(base::PathErrorFromErrno("read", path_, errno));
  }
}

base::Result<int64_t> FileReader::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(base::PathErrorFromErrno("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

base::Result<std::unique_ptr<FileWriter>> FileWriter::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", path, errno));
  return std::unique_ptr<FileWriter>(new FileWriter(fd, path));
}

FileWriter::~FileWriter() {
  ::close(fd_);
}

base::Error FileWriter::WriteAt(const char* buf, size_t n, int64_t offset) {
  base::MutexLock lock(mu_);
  while (n > 0) {
    ssize_t put = ::pwrite(fd_, buf, n, offset);
    // This has to come before the next check, which treats any negative count as a failure.
    if (put < 0 && errno == EINTR) continue;
    // A count of 0 sets no errno, so EIO stands in for it; looping on 0 would never end.
    if (put <= 0) return base::PathErrorFromErrno("write", path_, put < 0 ? errno : EIO);
    buf += put;
    n -= static_cast<size_t>(put);
    offset += put;
  }
  return {};
}

base::Result<size_t> BytesReader::Read(char* buf, size_t n) {
  base::Result<size_t> got = ReadAt(buf, n, pos_);
  // A failed read leaves the position where it was.
  if (got) pos_ += static_cast<int64_t>(*got);
  return got;
}

base::Result<int64_t> BytesReader::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  if (whence == SEEK_CUR)
    base = pos_;
  else if (whence == SEEK_END)
    base = static_cast<int64_t>(data_.size());
  else if (whence != SEEK_SET)
    return base::Fail(base::New("seek: invalid whence"));
  // The upper bound is compared by subtraction because base + offset itself could overflow.
  if ((offset < 0 && -offset > base) || (offset > 0 && offset > INT64_MAX - base))
    return base::Fail(base::New("seek: invalid offset"));
  pos_ = base + offset;
  return pos_;
}

base::Result<size_t> BytesReader::ReadAt(char* buf, size_t n, int64_t offset) {
  if (offset < 0) return base::Fail(base::New("read: negative offset"));
  // Also keeps the subtraction below from wrapping. With 10 bytes, offset 8 and n 5, take is 2.
  if (offset >= static_cast<int64_t>(data_.size())) return size_t{0};
  size_t from = static_cast<size_t>(offset);
  size_t take = std::min(n, data_.size() - from);
  std::memcpy(buf, data_.data() + from, take);
  return take;
}

}  // namespace davevizida::nimbo
