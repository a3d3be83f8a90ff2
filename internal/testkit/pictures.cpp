/*
 * Builds small image files in memory, byte by byte for PNG and as text for SVG. PNG writes the
 * signature and then three chunks, each framed by Chunk with its length and checksum. WithPNGSize
 * reuses the same header code to overwrite the first chunk of a finished file.
 */
#include "internal/testkit/pictures.h"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace davevizida::testkit {

namespace {

void Put32(std::string& out, uint32_t v) {
  // Most significant byte first, as PNG requires: 64 becomes 00 00 00 40.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint32_t Crc(const std::string& typeAndData) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typeAndData.data()),
                                     static_cast<uInt>(typeAndData.size())));
}

void Chunk(std::string& out, const std::string& type, const std::string& data) {
  // The length counts the data alone, whereas the checksum covers type and data.
  Put32(out, static_cast<uint32_t>(data.size()));
  std::string body = type + data;
  out += body;
  Put32(out, Crc(body));
}

std::string Header(uint32_t width, uint32_t height) {
  std::string ihdr;
  Put32(ihdr, width);
  Put32(ihdr, height);
  // The explicit length is needed because the literal contains zero bytes.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, no interlace
  return ihdr;
}

constexpr size_t kSignature = 8;

}  // namespace

std::string PNG(int width, int height, uint32_t rgba) {
  std::string raw;
  for (int y = 0; y < height; y++) {
    // Every row starts with its filter byte, so a 2 × 2 picture has 2 × (1 + 8) = 18 raw bytes.
    raw.push_back(0);  // no filter
    for (int x = 0; x < width; x++)
      for (int shift = 24; shift >= 0; shift -= 8)
        raw.push_back(static_cast<char>((rgba >> shift) & 0xFF));
  }
  // An upper bound for the buffer; compress then sets size to the bytes really used, and only
  // those go into IDAT.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<Bytef> packed(size);
  if (compress(packed.data(), &size, reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size())) != Z_OK)
    throw std::runtime_error("compress");
  std::string out("\x89PNG\r\n\x1a\n", kSignature);
  Chunk(out, "IHDR", Header(static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
  Chunk(out, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), size));
  Chunk(out, "IEND", "");
  return out;
}

std::string WithPNGSize(std::string png, uint32_t width, uint32_t height) {
  // The first chunk is the header: length, "IHDR", 13 bytes, checksum.
  std::string chunk;
  Chunk(chunk, "IHDR", Header(width, height));
  // The new chunk is 4 + 4 + 13 + 4 = 25 bytes, as long as the old one, so nothing after it moves.
  png.replace(kSignature, chunk.size(), chunk);
  return png;
}

std::string SVG(const std::string& fill, const std::string& viewBox, const std::string& inside) {
  std::string box =
      viewBox.empty() ? " width=\"64\" height=\"64\"" : " viewBox=\"" + viewBox + "\"";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"" +
         box + "><circle cx=\"32\" cy=\"32\" r=\"30\" fill=\"" + fill + "\"/>" + inside +
         "</svg>\n";
}

}  // namespace davevizida::testkit
