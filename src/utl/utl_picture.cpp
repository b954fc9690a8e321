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

// The logical screen, grown to every frame that reaches past it: the reader that reports a frame may
// still allocate the screen, and one that starts from the screen grows it to each frame it meets.
bool gifCanvas(const Bytes& b, int64_t* w, int64_t* h) {
  if (!b.has(0, 13)) return false;
  *w = b.le16(6);
  *h = b.le16(8);
  size_t at = 13;
  if (b.p[10] & 0x80) at += 3u << ((b.p[10] & 7) + 1);
  // The data sub-blocks from `at` to their end mark; the offset after it.
  const auto skipBlocks = [&b](size_t from) {
    while (b.has(from, 1) && b.p[from] != 0) from += 1 + size_t(b.p[from]);
    return from + 1;
  };
  while (b.has(at, 1)) {
    const uint8_t kind = b.p[at];
    if (kind == 0x2C) {
      if (!b.has(at, 9)) break;
      *w = std::max<int64_t>(*w, int64_t{b.le16(at + 1)} + b.le16(at + 5));
      *h = std::max<int64_t>(*h, int64_t{b.le16(at + 3)} + b.le16(at + 7));
      if (!b.has(at, 10)) break;
      const uint8_t flags = b.p[at + 9];
      at += 10;
      if (flags & 0x80) at += 3u << ((flags & 7) + 1);
      at = skipBlocks(at + 1);  // the code size, then the image data
      continue;
    }
    if (kind != 0x21) break;  // the trailer, or bytes no reader takes further
    at = skipBlocks(at + 2);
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
bool svgLength(const std::string& value, double* out) {
  char* stop = nullptr;
  const double v = std::strtod(value.c_str(), &stop);
  if (stop == value.c_str() || value.find('%') != std::string::npos) return false;
  *out = v;
  return true;
}

bool xmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the root element of an XML text starts: past a byte-order mark, white space, the declaration
// and other processing instructions, comments and a document type (with its internal subset). npos for
// a text that ends first or holds anything else before it.
size_t xmlRootStart(const std::string& text) {
  size_t at = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (;;) {
    while (at < text.size() && xmlSpace(text[at])) ++at;
    if (text.compare(at, 2, "<?") == 0) {
      const size_t end = text.find("?>", at + 2);
      if (end == std::string::npos) return std::string::npos;
      at = end + 2;
    } else if (text.compare(at, 4, "<!--") == 0) {
      const size_t end = text.find("-->", at + 4);
      if (end == std::string::npos) return std::string::npos;
      at = end + 3;
    } else if (text.compare(at, 9, "<!DOCTYPE") == 0) {
      // To its closing ">", past quoted ids and a bracketed internal subset (whose declarations,
      // comments and quoted values may hold ">" and "]").
      at += 9;
      int depth = 0;
      for (;; ++at) {
        if (at >= text.size()) return std::string::npos;
        const char c = text[at];
        if (c == '"' || c == '\'') {
          at = text.find(c, at + 1);
          if (at == std::string::npos) return std::string::npos;
        } else if (c == '<' && text.compare(at, 4, "<!--") == 0) {
          at = text.find("-->", at + 4);
          if (at == std::string::npos) return std::string::npos;
          at += 2;
        } else if (c == '[') {
          ++depth;
        } else if (c == ']') {
          --depth;
        } else if (c == '>' && depth <= 0) {
          ++at;
          break;
        }
      }
    } else {
      return at < text.size() && text[at] == '<' ? at : std::string::npos;
    }
  }
}

// A vector picture is drawn at the size its root element gives (width and height, else its view box's):
// that is the canvas a reader allocates. The root is found as an XML reader finds it, and its
// attributes are read one by one (a value may hold another's name, or ">"); a root that is no "svg"
// element, or that names an attribute twice, has no size to trust.
bool svgCanvas(const Bytes& b, int64_t* w, int64_t* h) {
  const std::string text(reinterpret_cast<const char*>(b.p), b.n);
  size_t at = xmlRootStart(text);
  if (at == std::string::npos || text.compare(at, 4, "<svg") != 0) return false;
  at += 4;
  if (at >= text.size() || !(xmlSpace(text[at]) || text[at] == '>' || text[at] == '/')) return false;
  std::string width, height, viewBox;
  bool hasWidth = false, hasHeight = false, hasBox = false;
  for (;;) {
    while (at < text.size() && xmlSpace(text[at])) ++at;
    if (at >= text.size()) return false;
    if (text[at] == '>' || text[at] == '/') break;
    const size_t nameStart = at;
    while (at < text.size() && !xmlSpace(text[at]) && text[at] != '=' && text[at] != '>' && text[at] != '/') ++at;
    const std::string name = text.substr(nameStart, at - nameStart);
    while (at < text.size() && xmlSpace(text[at])) ++at;
    if (name.empty() || at >= text.size() || text[at] != '=') return false;
    ++at;
    while (at < text.size() && xmlSpace(text[at])) ++at;
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return false;
    const size_t end = text.find(text[at], at + 1);
    if (end == std::string::npos) return false;
    std::string value = text.substr(at + 1, end - at - 1);
    at = end + 1;
    const auto take = [&](bool* seen, std::string* slot) {
      if (*seen) return false;
      *seen = true;
      *slot = std::move(value);
      return true;
    };
    if ((name == "width" && !take(&hasWidth, &width)) || (name == "height" && !take(&hasHeight, &height)) ||
        (name == "viewBox" && !take(&hasBox, &viewBox)))
      return false;
  }
  double wide = 0, high = 0;
  if (!(hasWidth && hasHeight && svgLength(width, &wide) && svgLength(height, &high))) {
    for (char& c : viewBox)
      if (c == ',' || xmlSpace(c)) c = ' ';
    double x = 0, y = 0;
    if (!hasBox || std::sscanf(viewBox.c_str(), "%lf %lf %lf %lf", &x, &y, &wide, &high) != 4) return false;
  }
  if (!(wide >= 0 && high >= 0 && wide < 1e9 && high < 1e9)) return false;
  *w = static_cast<int64_t>(std::ceil(wide));
  *h = static_cast<int64_t>(std::ceil(high));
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
