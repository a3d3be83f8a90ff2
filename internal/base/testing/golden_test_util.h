// Test helper: the expected outputs that testdata/gen took from Go's own
// libraries, one JSON file per subject.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace davevizida::base::golden {

// The cases of one group of a golden file; a missing file or group fails the
// test instead of passing it with nothing checked.
inline nlohmann::json Cases(std::string_view file, std::string_view group) {
  std::ifstream in(std::string(DZ_TESTDATA_DIR) + "/" + std::string(file));
  nlohmann::json all = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  auto it = all.is_object() ? all.find(group) : all.end();
  if (it == all.end() || !it->is_array() || it->empty()) {
    ADD_FAILURE() << "no cases " << group << " in " << file;
    return nlohmann::json::array();
  }
  return *it;
}

// Decodes hexadecimal without the code under test.
inline std::string BytesOfHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// A string field of a case; a text that is not valid UTF-8 is stored as
// hexadecimal under "<key>_hex". A missing field is the empty text.
inline std::string Field(const nlohmann::json& c, const std::string& key) {
  if (auto it = c.find(key); it != c.end()) return it->get<std::string>();
  auto it = c.find(key + "_hex");
  if (it == c.end()) return {};
  return BytesOfHex(it->get<std::string>());
}

}  // namespace davevizida::base::golden
