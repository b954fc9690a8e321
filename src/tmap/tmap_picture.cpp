// Replacement pictures: checked decoding of still pictures and their upload into guest textures.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "gr/gr.h"
#include "imgd/imgd.h"
#include "tmap/tmap.h"
#include "xpl/xpl.h"

namespace {
// The most one allocation of the decoder may take while it decodes a picture on this thread; set per
// picture from the file's size and the header's dimensions (see tmapDecodePicture).
thread_local size_t t_decoderAllocationLimit = SIZE_MAX;
void* decoderMalloc(size_t size) { return size > t_decoderAllocationLimit ? nullptr : std::malloc(size); }
void* decoderRealloc(void* old, size_t size) {
  return size > t_decoderAllocationLimit ? nullptr : std::realloc(old, size);
}
}  // namespace

// The decoder is compiled here, private to this unit, with the dimension limit, only the formats a
// creator may use and its allocations bounded (a refused allocation fails the decode).
#define STBI_MALLOC(size) decoderMalloc(size)
#define STBI_REALLOC(old, size) decoderRealloc(old, size)
#define STBI_FREE(p) std::free(p)
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_MAX_DIMENSIONS 4096
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

static constexpr int kLogTag = XLOG_TAG_TMAP;

namespace {

// Deflate gives at most 258 bytes for the 2 bits of a match of the shortest codes: the compressed
// pixel data of a PNG unpacks to at most about 1032 times its size.
constexpr uint64_t kDeflateMostBytesPerByte = 1032;

uint32_t bigEndian32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Walks a PNG's chunks before anything is decoded: the data of every chunk lies within the file, and
// the compressed pixel data can unpack to the rows the header claims. The decoder sizes its buffers
// from these lengths before it reads the data, so a small file that claims more is refused here.
bool pngChunksFit(const std::vector<uint8_t>& bytes, std::string* error) {
  size_t pos = 8;
  uint64_t pixelData = 0;
  uint64_t rowsBytes = 0;  // filter bytes and pixels of the header's rows, without interlacing
  while (bytes.size() - pos >= 8) {
    const uint32_t length = bigEndian32(&bytes[pos]);
    const std::string type(reinterpret_cast<const char*>(&bytes[pos + 4]), 4);
    const size_t left = bytes.size() - pos - 8;
    if (length > left) {
      *error = "PNG chunk " + type + " at byte " + std::to_string(pos) + " claims " + std::to_string(length) +
               " bytes where the file has " + std::to_string(left) + " left";
      return false;
    }
    const uint8_t* data = &bytes[pos + 8];
    if (type == "IHDR" && length >= 13) {
      static const int kChannels[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
      const uint32_t width = bigEndian32(data), height = bigEndian32(data + 4);
      const int depth = data[8], colour = data[9];
      const uint64_t bits = colour < 7 ? uint64_t(depth) * kChannels[colour] : 0;
      rowsBytes = uint64_t(height) * ((width * bits + 7) / 8 + 1);
    } else if (type == "IDAT") {
      pixelData += length;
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
  return true;
}

bool knownSignature(const std::vector<uint8_t>& bytes) {
  auto starts = [&](const char* magic, size_t n) { return bytes.size() >= n && std::memcmp(bytes.data(), magic, n) == 0; };
  return starts("\x89PNG\r\n\x1a\n", 8) || starts("\xFF\xD8\xFF", 3) || starts("BM", 2) || starts("GIF87a", 6) ||
         starts("GIF89a", 6);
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
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    *error = "cannot read: " + ec.message();
    return false;
  }
  if (size > kTmapMaxPictureFileBytes) {
    *error = "file of " + std::to_string(size) + " bytes is too large";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    *error = "cannot read";
    return false;
  }
  if (!knownSignature(bytes)) {
    *error = "not a PNG, JPEG, BMP or GIF picture";
    return false;
  }
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels)) {
    *error = stbi_failure_reason();
    return false;
  }
  if (width < 1 || height < 1 || width > kTmapMaxPictureSide || height > kTmapMaxPictureSide) {
    *error = "picture of " + std::to_string(width) + "x" + std::to_string(height) + " is too large";
    return false;
  }
  if (bytes[0] == 0x89 && !pngChunksFit(bytes, error)) return false;
  // No buffer of the decoder's is larger than the compressed data (doubled as it grows) or the
  // header's rows at 16 bits a channel, four channels and blocks of up to 32 x 32 pixels: anything
  // larger is a length the file cannot fill.
  const size_t paddedWidth = size_t(width + 32) & ~size_t(31), paddedHeight = size_t(height + 32) & ~size_t(31);
  t_decoderAllocationLimit = std::max(2 * bytes.size(), paddedHeight * (paddedWidth * 8 + 1)) + (1 << 16);
  stbi_set_flip_vertically_on_load_thread(flip ? 1 : 0);
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 0);
  t_decoderAllocationLimit = SIZE_MAX;
  if (!pixels) {
    *error = stbi_failure_reason();
    return false;
  }
  out->width = width;
  out->height = height;
  out->channels = channels;
  out->pixels.assign(pixels, pixels + size_t(width) * height * channels);
  stbi_image_free(pixels);
  return true;
}

bool tmapLoadBitmap(TmapContext* context, TmapTexture* texture, TmapImage* image, TmapSource* source, uint32_t name,
                    const std::string& path) {
  TmapPicture picture;
  std::string error;
  // A picture that cannot be decoded is tried again only after the maps are read again.
  source->pending = false;
  if (!tmapDecodePicture(path, image->flip, &picture, &error)) {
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
