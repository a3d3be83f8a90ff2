/*
 * Connects a test to the fake rclone through two files in a temporary folder: a JSON script that
 * says how the fake answers and a record of JSON lines that it appends to. Env gives the process
 * both paths, SetScript swaps the script even while a fake runs, and Records reads the record file
 * afresh on each call, with the filtered overload and Requests narrowing its result. The wrapper
 * carries the same entries as exported shell variables instead.
 */
#include "internal/testkit/fakerclone/fake_rclone.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/base/text.h"

namespace davevizida::testkit {

namespace {

// A text in single quotes for the shell.
std::string ShellQuote(const std::string& s) {
  // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream, so the text has left its buffer before the rename puts
    // the file in place. A reader of path then finds the old text or the new one, not a
    // half-written script.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("fake rclone: cannot write " + tmp);
  }
  chmod(tmp.c_str(), mode);
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("fake rclone: cannot rename " + tmp);
}

}  // namespace

std::string FakeRclonePath() {
  return DZ_FAKE_RCLONE;
}

FakeRclone::FakeRclone() {
  // An empty object leaves the fake with its default answers until a test sets more.
  SetScript(base::Json::object());
}

std::vector<std::string> FakeRclone::Env() const {
  return {"FAKERCLONE_SCRIPT=" + dir_.file("script.json"),
          "FAKERCLONE_RECORD=" + dir_.file("record.jsonl")};
}

void FakeRclone::SetScript(const base::Json& script) const {
  WriteFile(dir_.file("script.json"), base::Marshal(script), 0600);
}

std::vector<base::Json> FakeRclone::Records() const {
  std::vector<base::Json> out;
  // Before the fake has recorded anything the file is missing, and the result is empty.
  std::ifstream in(dir_.file("record.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto j = base::ParseJson(line);
    // A line that does not parse is skipped, not reported.
    if (j) out.push_back(std::move(*j));
  }
  return out;
}

std::vector<base::Json> FakeRclone::Records(const std::string& kind) const {
  std::vector<base::Json> out;
  for (base::Json& r : Records())
    if (r.value("kind", "") == kind) out.push_back(std::move(r));
  return out;
}

std::vector<base::Json> FakeRclone::Requests(const std::string& path) const {
  std::vector<base::Json> out;
  for (base::Json& r : Records("request"))
    if (r.value("path", "") == path) out.push_back(std::move(r));
  return out;
}

std::string WriteFakeRcloneWrapper(const std::string& dir, const std::vector<std::string>& env) {
  std::string script = "#!/bin/sh\n";
  for (const std::string& e : env) {
    // Splits at the first "=", so "A=b=c" exports A with the value b=c.
    size_t eq = e.find('=');
    script += "export " + e.substr(0, eq) + "=" + ShellQuote(e.substr(eq + 1)) + "\n";
  }
  // The quoted "$@" hands on arguments with spaces in one piece.
  script += "exec " + ShellQuote(FakeRclonePath()) + " \"$@\"\n";
  std::string path = dir + "/rclone";
  WriteFile(path, script, 0755);
  return path;
}

}  // namespace davevizida::testkit
