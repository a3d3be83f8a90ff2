// Upload sources beyond a plain base::Reader, and download destinations. An
// upload whose reader can also report and move its position (Seeker) is sent
// again from its starting point when an attempt fails; any other reader is
// sent once. A download into a destination that can be written at offsets
// (WriterAt) puts each range in its place as it comes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/mutex.h"

namespace davevizida::nimbo {

// io.Seeker: whence is SEEK_SET, SEEK_CUR or SEEK_END; gives the new offset.
class Seeker {
 public:
  virtual ~Seeker() = default;
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

// io.ReaderAt: reads up to n bytes at an absolute offset without moving the
// reader's position; 0 at the end. Reads may come from several threads at
// once (a segmented upload sends two segments side by side).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) = 0;
};

// io.WriterAt: writes all n bytes at an absolute offset. Writes may come
// from several threads at once, each to bytes of its own (a long download
// puts several ranges in place side by side).
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual base::Error WriteAt(const char* buf, size_t n, int64_t offset) = 0;
};

// A file opened for reading, usable as a repeatable upload source.
class FileReader : public base::Reader, public Seeker, public ReaderAt {
 public:
  static base::Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override;
  // The file's size now.
  base::Result<int64_t> Size();

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// A file opened for writing at offsets, as a download's destination.
class FileWriter : public WriterAt {
 public:
  // Creates the file with mode 0600, or empties the one there.
  static base::Result<std::unique_ptr<FileWriter>> Create(const std::string& path);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  base::Error WriteAt(const char* buf, size_t n, int64_t offset) override;

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  // One write at a time: the file system holds the file's lock across each
  // write, and writers that wait for it spin on the processor; here they
  // sleep.
  base::Mutex mu_;
};

// Bytes in memory, usable as a repeatable upload source.
class BytesReader : public base::Reader, public Seeker, public ReaderAt {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override;

 private:
  std::string data_;
  int64_t pos_ = 0;
};

}  // namespace davevizida::nimbo
