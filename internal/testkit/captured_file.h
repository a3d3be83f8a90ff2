// A temporary file handed to code that writes where standard output would
// go, and read back whole.
#pragma once

#include <cstdio>
#include <string>

namespace davevizida::testkit {

class CapturedFile {
 public:
  CapturedFile() : f_(std::tmpfile()) {}
  ~CapturedFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;

  std::FILE* get() const { return f_; }
  // Everything written so far.
  std::string Text() const {
    std::fflush(f_);
    std::rewind(f_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) text.append(buf, n);
    std::fseek(f_, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE* f_;
};

}  // namespace davevizida::testkit
