#include "utl/utl_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Bytes {
  const uint8_t* p;
  size_t n;
  bool has(size_t at, size_t count) const { return at <= n && count <= n - at; }
  uint32_t le16(size_t at) const { return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8; }
  uint32_t le24(size_t at) const { return le16(at) | uint32_t(p[at + 2]) << 16; }
  uint32_t le32(size_t at) const { return le24(at) | uint32_t(p[at + 3]) << 24; }
  uint32_t be16(size_t at) const { return uint32_t(p[at]) << 8 | p[at + 1]; }
  uint32_t be32(size_t at) const { return be16(at) << 16 | be16(at + 2); }
  bool starts(const char* magic, size_t at = 0) const {
    const size_t k = std::strlen(magic);
    return has(at, k) && std::memcmp(p + at, magic, k) == 0;
  }
};

// The logical screen, grown to the first frame where that reaches past it: the reader that reports
// the frame may still allocate the screen, and one that starts from the frame may grow to the screen.
bool gifCanvas(const Bytes& b, int64_t* w, int64_t* h) {
  if (!b.has(0, 13)) return false;
  *w = b.le16(6);
  *h = b.le16(8);
  size_t at = 13;
  if (b.p[10] & 0x80) at += 3u << ((b.p[10] & 7) + 1);
  while (b.has(at, 1)) {
    const uint8_t kind = b.p[at];
    if (kind == 0x2C) {
      if (!b.has(at, 9)) break;
      *w = std::max<int64_t>(*w, int64_t{b.le16(at + 1)} + b.le16(at + 5));
      *h = std::max<int64_t>(*h, int64_t{b.le16(at + 3)} + b.le16(at + 7));
      break;
    }
    if (kind != 0x21) break;  // the trailer, or bytes no reader takes further
    at += 2;
    while (b.has(at, 1) && b.p[at] != 0) at += 1 + size_t(b.p[at]);
    ++at;
  }
  return true;
}

bool jpegCanvas(const Bytes& b, int64_t* w, int64_t* h) {
  size_t at = 2;
  while (b.has(at, 4)) {
    if (b.p[at] != 0xFF) return false;
    const uint8_t mark = b.p[at + 1];
    if (mark == 0xFF) {
      ++at;
      continue;
    }
    const bool frame = mark >= 0xC0 && mark <= 0xCF && mark != 0xC4 && mark != 0xC8 && mark != 0xCC;
    if (frame) {
      if (!b.has(at, 9)) return false;
      *h = b.be16(at + 5);
      *w = b.be16(at + 7);
      return true;
    }
    if (mark == 0xDA || mark == 0xD9) return false;  // a scan before any frame
    at += 2 + b.be16(at + 2);
  }
  return false;
}

bool webpCanvas(const Bytes& b, int64_t* w, int64_t* h) {
  if (b.starts("VP8X", 12) && b.has(24, 6)) {
    *w = 1 + int64_t{b.le24(24)};
    *h = 1 + int64_t{b.le24(27)};
    return true;
  }
  if (b.starts("VP8L", 12) && b.has(21, 4)) {
    const uint32_t bits = b.le32(21);
    *w = 1 + int64_t{bits & 0x3FFF};
    *h = 1 + int64_t{(bits >> 14) & 0x3FFF};
    return true;
  }
  if (b.starts("VP8 ", 12) && b.has(26, 4)) {
    *w = b.le16(26) & 0x3FFF;
    *h = b.le16(28) & 0x3FFF;
    return true;
  }
  return false;
}

// The leading number of an attribute's value ("320", "320.5px"); false for none or a percentage.
bool svgLength(const std::string& tag, const char* name, double* out) {
  const std::string key = std::string(" ") + name + "=";
  size_t at = tag.find(key);
  if (at == std::string::npos) return false;
  at += key.size();
  if (at >= tag.size() || (tag[at] != '"' && tag[at] != '\'')) return false;
  const char quote = tag[at++];
  const size_t end = tag.find(quote, at);
  if (end == std::string::npos) return false;
  const std::string value = tag.substr(at, end - at);
  char* stop = nullptr;
  const double v = std::strtod(value.c_str(), &stop);
  if (stop == value.c_str() || value.find('%') != std::string::npos) return false;
  *out = v;
  return true;
}

// A vector picture is drawn at the size its root element gives (width and height, else its view box's):
// that is the canvas a reader allocates.
bool svgCanvas(const Bytes& b, int64_t* w, int64_t* h) {
  const std::string head(reinterpret_cast<const char*>(b.p), std::min<size_t>(b.n, 4096));
  const size_t open = head.find("<svg");
  if (open == std::string::npos) return false;
  const size_t close = head.find('>', open);
  if (close == std::string::npos) return false;
  std::string tag = head.substr(open, close - open);
  for (char& c : tag)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  double width = 0, height = 0;
  if (!svgLength(tag, "width", &width) || !svgLength(tag, "height", &height)) {
    const size_t box = tag.find(" viewBox=");
    if (box == std::string::npos || box + 10 > tag.size()) return false;
    double x = 0, y = 0;
    if (std::sscanf(tag.c_str() + box + 10, "%lf%*[ ,]%lf%*[ ,]%lf%*[ ,]%lf", &x, &y, &width, &height) != 4) return false;
  }
  if (!(width >= 0 && height >= 0 && width < 1e9 && height < 1e9)) return false;
  *w = static_cast<int64_t>(std::ceil(width));
  *h = static_cast<int64_t>(std::ceil(height));
  return true;
}

bool looksLikeSvg(const Bytes& b) {
  size_t at = b.starts("\xEF\xBB\xBF") ? 3 : 0;
  while (b.has(at, 1) && (b.p[at] == ' ' || b.p[at] == '\t' || b.p[at] == '\r' || b.p[at] == '\n')) ++at;
  return b.has(at, 1) && b.p[at] == '<';
}

}  // namespace

bool utlPictureCanvas(const void* data, size_t size, int64_t* width, int64_t* height) {
  const Bytes b{static_cast<const uint8_t*>(data), size};
  *width = *height = 0;
  if (b.starts("GIF87a") || b.starts("GIF89a")) return gifCanvas(b, width, height);
  if (b.starts("\x89PNG\r\n\x1a\n")) {
    if (!b.starts("IHDR", 12) || !b.has(16, 8)) return false;
    *width = b.be32(16);
    *height = b.be32(20);
    return true;
  }
  if (b.starts("\xFF\xD8\xFF")) return jpegCanvas(b, width, height);
  if (b.starts("BM")) {
    if (!b.has(14, 4)) return false;
    if (b.le32(14) == 12) {  // the oldest header: 16-bit sides
      if (!b.has(18, 4)) return false;
      *width = b.le16(18);
      *height = b.le16(20);
      return true;
    }
    if (!b.has(18, 8)) return false;
    *width = std::abs(int64_t{int32_t(b.le32(18))});
    *height = std::abs(int64_t{int32_t(b.le32(22))});  // negative: rows top to bottom
    return true;
  }
  if (b.starts("RIFF") && b.starts("WEBP", 8)) return webpCanvas(b, width, height);
  if (looksLikeSvg(b)) return svgCanvas(b, width, height);
  return false;
}

bool utlPictureCanvasFits(const void* data, size_t size, int64_t maxSide, std::string* why) {
  int64_t w = 0, h = 0;
  if (!utlPictureCanvas(data, size, &w, &h)) {
    if (why) *why = "not a picture whose size can be read";
    return false;
  }
  if (w < 1 || h < 1 || w > maxSide || h > maxSide) {
    if (why) *why = "a canvas of " + std::to_string(w) + "x" + std::to_string(h) + " pixels, at most " +
                    std::to_string(maxSide) + " a side";
    return false;
  }
  return true;
}
