// Pictures for tests of what decodes and draws them: PNG files made on the
// spot, one with a header that claims another size, and small SVG icons.
#pragma once

#include <cstdint>
#include <string>

namespace davevizida::testkit {

// A PNG of width × height pixels, all of one colour (0xRRGGBBAA).
std::string PNG(int width, int height, uint32_t rgba);
// The PNG with its header claiming width × height (its pixels unchanged,
// the header's checksum made to match).
std::string WithPNGSize(std::string png, uint32_t width, uint32_t height);

// An SVG drawing: a circle of the colour (a CSS colour) in the view box
// ("0 0 64 64"; empty: no view box), and further markup inside.
std::string SVG(const std::string& fill, const std::string& viewBox = "0 0 64 64",
                const std::string& inside = "");

}  // namespace davevizida::testkit
