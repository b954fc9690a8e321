// Replacement pictures: checked decoding of still pictures and their upload into guest textures.
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "gr/gr.h"
#include "imgd/imgd.h"
#include "tmap/tmap.h"
#include "utl/utl_picture.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_TMAP;

namespace {

// Deflate gives at most 258 bytes for the 2 bits of a match of the shortest codes: the compressed
// pixel data of a PNG unpacks to at most about 1032 times its size.
constexpr uint64_t kDeflateMostBytesPerByte = 1032;

uint32_t bigEndian32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Walks a PNG's chunks before anything is decoded: the data of every chunk lies within the file, and
// the compressed pixel data can unpack to the rows the header claims. The decoder sizes its buffers
// from these lengths before it reads the data, so a small file that claims more is refused here.
bool pngChunksFit(const std::string& bytes, int* channels, std::string* error) {
  size_t pos = 8;
  uint64_t pixelData = 0;
  uint64_t rowsBytes = 0;  // filter bytes and pixels of the header's rows, without interlacing
  int colour = -1;
  bool transparency = false;
  while (bytes.size() - pos >= 8) {
    const uint32_t length = bigEndian32(reinterpret_cast<const uint8_t*>(&bytes[pos]));
    const std::string type(reinterpret_cast<const char*>(&bytes[pos + 4]), 4);
    const size_t left = bytes.size() - pos - 8;
    if (length > left) {
      *error = "PNG chunk " + type + " at byte " + std::to_string(pos) + " claims " + std::to_string(length) +
               " bytes where the file has " + std::to_string(left) + " left";
      return false;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(&bytes[pos + 8]);
    if (type == "IHDR" && length >= 13) {
      static const int kChannels[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
      const uint32_t width = bigEndian32(data), height = bigEndian32(data + 4);
      const int depth = data[8];
      colour = data[9];
      const uint64_t bits = colour < 7 ? uint64_t(depth) * kChannels[colour] : 0;
      rowsBytes = uint64_t(height) * ((width * bits + 7) / 8 + 1);
    } else if (type == "IDAT") {
      pixelData += length;
    } else if (type == "tRNS") {
      transparency = true;
    } else if (type == "IEND") {
      break;
    }
    pos += 8 + size_t(length) + std::min<size_t>(4, left - length);
  }
  if (rowsBytes > (pixelData + 1) * kDeflateMostBytesPerByte) {
    *error = "the PNG's " + std::to_string(pixelData) + " bytes of pixel data cannot hold its " +
             std::to_string(rowsBytes) + " bytes of rows";
    return false;
  }
  // The picture's own channels: grey, grey and alpha, RGB, RGBA; a palette gives RGB; a transparent
  // colour adds alpha.
  static const int kNative[] = {1, 0, 3, 3, 2, 0, 4};
  *channels = colour >= 0 && colour < 7 ? kNative[colour] : 0;
  if (transparency && (colour == 0 || colour == 2 || colour == 3)) *channels += 1;
  return true;
}

// Walks a JPEG's segments to its first scan's end mark, counting the scans: every scan of a
// progressive picture goes over all its blocks, so a small file of many scans would cost the decoder
// far more than its size. False (with the reason) for more than kTmapMaxJpegScans.
bool jpegScansFit(const std::string& bytes, std::string* error) {
  size_t pos = 2;
  int scans = 0;
  while (pos + 4 <= bytes.size()) {
    if (uint8_t(bytes[pos]) != 0xff) {
      ++pos;  // coded data of a scan
      continue;
    }
    const uint8_t mark = uint8_t(bytes[pos + 1]);
    if (mark == 0xff || mark == 0x00 || mark == 0x01 || (mark >= 0xd0 && mark <= 0xd7)) {
      pos += mark == 0xff ? 1 : 2;
      continue;
    }
    if (mark == 0xd9) break;
    if (mark == 0xda && ++scans > kTmapMaxJpegScans) {
      *error = "a JPEG of more than " + std::to_string(kTmapMaxJpegScans) + " scans";
      return false;
    }
    pos += 2 + (size_t(uint8_t(bytes[pos + 2])) << 8 | uint8_t(bytes[pos + 3]));
  }
  return true;
}

// The reader's name of the format a file's first bytes announce; null for another one.
const char* formatOf(const std::string& bytes) {
  auto starts = [&](const char* magic, size_t n) { return bytes.size() >= n && std::memcmp(bytes.data(), magic, n) == 0; };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (starts("\xFF\xD8\xFF", 3)) return "jpeg";
  if (starts("BM", 2)) return "bmp";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "gif";
  return nullptr;
}

}  // namespace

void tmapSaveGuestPixels(TmapTexture* texture) {
  if (!texture->savedPixels.empty()) return;
  const size_t bytes = size_t(texture->levelWidth) * size_t(texture->levelHeight) * texture->pixelSize;
  if (bytes == 0 || !g_tmap.gl.glGetTexImage) return;
  texture->savedPixels.assign(bytes, 0);
  g_tmap.gl.glGetTexImage(texture->target, texture->level, texture->format, texture->type, texture->savedPixels.data());
  texture->restorePending = false;
}

bool tmapSourceFitsTexture(const TmapTexture* texture, const TmapSource* source) {
  return source->valid && int64_t{source->x} + source->w <= texture->levelWidth &&
         int64_t{source->y} + source->h <= texture->levelHeight;
}

uint32_t tmapComputePixelSize(uint32_t format, uint32_t type) {
  const uint32_t bytes = imgdLookupPixelSize(format, type);
  if (bytes == 0) XLOG_E("unknown format/type 0x%x 0x%x", format, type);
  return bytes;
}

uint32_t tmapGetBoundTexture(const TmapContext* context) {
  GrApi* api = grGetApi();
  if (!context || !api->getBoundTexture) return 0;
  int32_t name = 0;
  api->getBoundTexture(context->handle, &name);
  return static_cast<uint32_t>(name);
}

bool tmapDecodePicture(const std::string& path, bool flip, TmapPicture* out, std::string* error) {
  std::string bytes;
  if (!tmapReadGuestFile(path, kTmapMaxPictureFileBytes, &bytes, error)) {
    *error = "cannot read: " + *error;
    return false;
  }
  return tmapDecodePictureBytes(bytes, flip, out, error);
}

bool tmapDecodePictureBytes(const std::string& bytes, bool flip, TmapPicture* out, std::string* error) {
  if (bytes.size() > kTmapMaxPictureFileBytes) {
    *error = "file of " + std::to_string(bytes.size()) + " bytes is too large";
    return false;
  }
  const char* format = formatOf(bytes);
  if (!format) {
    *error = "not a PNG, JPEG, BMP or GIF picture";
    return false;
  }
  // The whole canvas the decoder allocates (a GIF's logical screen, not the frame its reader reports).
  std::string why;
  if (!utlPictureCanvasFits(bytes.data(), bytes.size(), kTmapMaxPictureSide, &why)) {
    *error = "picture refused before decoding: " + why;
    return false;
  }
  int channels = 0;
  if (format[0] == 'p' && !pngChunksFit(bytes, &channels, error)) return false;
  if (format[0] == 'j' && !jpegScansFit(bytes, error)) return false;
  // Only the reader of the format the file announces, never one guessed from its content.
  QByteArray data = QByteArray::fromRawData(bytes.data(), int(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  reader.setAutoDetectImageFormat(false);
  reader.setDecideFormatFromContent(false);
  // The header's size, before any pixel is decoded.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) {
    *error = "no picture size in its header: " + reader.errorString().toStdString();
    return false;
  }
  if (size.width() > kTmapMaxPictureSide || size.height() > kTmapMaxPictureSide) {
    *error = "picture of " + std::to_string(size.width()) + "x" + std::to_string(size.height()) + " is too large";
    return false;
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) {
    *error = reader.errorString().toStdString();
    return false;
  }
  if (image.size() != size) {
    *error = "decoded size differs from the header's";
    return false;
  }
  if (format[0] == 'j') channels = image.format() == QImage::Format_Grayscale8 ? 1 : 3;
  else if (format[0] == 'b') channels = image.hasAlphaChannel() ? 4 : 3;
  else if (format[0] == 'g') channels = 4;
  if (channels < 1 || channels > 4) {
    *error = "a PNG of an unknown colour type";
    return false;
  }
  if (flip) image = image.mirrored(false, true);
  image = image.convertToFormat(channels == 1   ? QImage::Format_Grayscale8
                                : channels == 3 ? QImage::Format_RGB888
                                                : QImage::Format_RGBA8888);
  const int width = image.width(), height = image.height();
  out->width = width;
  out->height = height;
  out->channels = channels;
  out->pixels.resize(size_t(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    const uchar* row = image.constScanLine(y);
    uint8_t* to = &out->pixels[size_t(y) * width * channels];
    if (channels != 2) {
      std::memcpy(to, row, size_t(width) * channels);
      continue;
    }
    for (int x = 0; x < width; ++x) {  // grey and alpha, from the RGBA the reader gives
      to[2 * x] = row[4 * x];
      to[2 * x + 1] = row[4 * x + 3];
    }
  }
  return true;
}

bool tmapLoadBitmap(TmapContext* context, TmapTexture* texture, TmapImage* image, TmapSource* source, uint32_t name,
                    const std::string& path) {
  TmapPicture picture;
  std::string error, bytes;
  // A picture that cannot be decoded is tried again only after the maps are read again.
  source->pending = false;
  if (!tmapReadGuestFile(path, kTmapMaxPictureFileBytes, &bytes, &error)) {
    XLOGF_E("[{}] stbi_load [{}] failed: cannot read: {}", __func__, path, error);
    return false;
  }
  // While it is decoded and fitted, the picture counts in the player's running total with the GIFs.
  int64_t width = 0, height = 0;
  utlPictureCanvas(bytes.data(), bytes.size(), &width, &height);
  const uint64_t cost = uint64_t(std::clamp<int64_t>(width, 0, kTmapMaxPictureSide)) *
                        uint64_t(std::clamp<int64_t>(height, 0, kTmapMaxPictureSide)) * 4 * 3;
  TmapDecodedBytes held(cost, path);
  if (!held.taken()) return false;
  if (!tmapDecodePictureBytes(bytes, image->flip, &picture, &error)) {
    XLOGF_E("[{}] stbi_load [{}] failed: {}", __func__, path, error);
    return false;
  }
  if (picture.channels != 3 && picture.channels != 4) {
    XLOGF_E("[{}] channels != 3 && channels != 4", __func__);
    return false;
  }
  if (!tmapSourceFitsTexture(texture, source)) {
    XLOGF_E("[{}] rectangle ({}, {}, {}, {}) is outside the {}x{} texture {}", __func__, source->x, source->y,
            source->w, source->h, texture->levelWidth, texture->levelHeight, name);
    return false;
  }
  const uint32_t previous = tmapGetBoundTexture(context);
  g_tmap.gl.glBindTexture(texture->target, name);
  tmapSaveGuestPixels(texture);
  const uint32_t uploadFormat = texture->pixelSize == 3 ? kTmapGlRgb : kTmapGlRgba;
  TmapPicture fitted =
      picture.width == source->w && picture.height == source->h ? picture : tmapResizePicture(picture, source->w, source->h);
  if (tmapConvertChannels(&fitted, static_cast<int>(texture->pixelSize)))
    g_tmap.gl.glTexSubImage2D(texture->target, texture->level, source->x, source->y, source->w, source->h, uploadFormat,
                              kTmapGlUnsignedByte, fitted.pixels.data());
  else
    XLOGF_E("[{}] error: channels = {} tmapTex->pixelSize = {}", __func__, picture.channels, texture->pixelSize);
  tmapLoadMipmap(texture, source, picture, uploadFormat, kTmapGlUnsignedByte);
  g_tmap.gl.glBindTexture(texture->target, previous);
  return true;
}

void tmapLoadMipmap(TmapTexture* texture, TmapSource* source, const TmapPicture& picture, uint32_t format,
                    uint32_t type) {
  const std::set<int32_t> levels = texture->otherLevels;
  for (int32_t level : levels) {
    // Levels larger than the base level: the rectangle does not scale up, and no copy of them is kept.
    if (level <= texture->level) continue;
    const double scale = std::pow(2.0, texture->level - level);
    const int32_t mx = static_cast<int32_t>(source->x * scale), my = static_cast<int32_t>(source->y * scale);
    const int32_t mw = static_cast<int32_t>(source->w * scale), mh = static_cast<int32_t>(source->h * scale);
    if (mw < 1 || mh < 1) continue;
    // A level of another size than the halving gives (the guest may define any) is left alone.
    const auto size = texture->levelSizes.find(level);
    if (size == texture->levelSizes.end() || int64_t{mx} + mw > size->second.first ||
        int64_t{my} + mh > size->second.second)
      continue;
    XLOGF_I("{}: level:{}, crc:{}, w:{}, h:{}", __func__, level, texture->crc, mw, mh);
    TmapPicture fitted = picture.width == mw && picture.height == mh ? picture : tmapResizePicture(picture, mw, mh);
    if (!tmapConvertChannels(&fitted, static_cast<int>(texture->pixelSize))) {
      XLOGF_E("[{}] error: channels = {} tmapTex->pixelSize = {}", __func__, picture.channels, texture->pixelSize);
      continue;
    }
    // The guest's own level is kept whole, so that a restore gives back exactly what it showed.
    std::vector<uint8_t>& saved = texture->savedLevels[level];
    if (saved.empty() && g_tmap.gl.glGetTexImage) {
      saved.assign(size_t(size->second.first) * size_t(size->second.second) * texture->pixelSize, 0);
      g_tmap.gl.glGetTexImage(texture->target, level, texture->format, texture->type, saved.data());
    }
    g_tmap.gl.glTexSubImage2D(texture->target, level, mx, my, mw, mh, format, type, fitted.pixels.data());
  }
}
