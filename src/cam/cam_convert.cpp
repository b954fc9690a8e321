// Picture preparation and the conversion into the guest's YUYV frames.
#include <QImage>
#include <QTransform>

#include <algorithm>

#include "cam/cam.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_CAM;

namespace {

// BT.601 limited range in 16-bit fixed point; the shifts are arithmetic.
inline uint8_t camLuma(int r, int g, int b) {
  return static_cast<uint8_t>(((16829 * r + 33039 * g + 6416 * b + 32768) >> 16) + 16);
}
inline uint8_t camChromaU(int r, int g, int b) {
  return static_cast<uint8_t>(((-9714 * r - 19070 * g + 28784 * b + 32768) >> 16) + 128);
}
inline uint8_t camChromaV(int r, int g, int b) {
  return static_cast<uint8_t>(((28784 * r - 24103 * g - 4681 * b + 32768) >> 16) + 128);
}

}  // namespace

void camConvertToYuyv(const uint8_t* image, int width, int height, int stride, uint8_t* out, bool flipRows) {
  if (!image || !out || width <= 0 || height <= 0) return;
  const size_t outStride = static_cast<size_t>(width) * 2;
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = image + static_cast<size_t>(y) * stride;
    uint8_t* dst = out + static_cast<size_t>(flipRows ? height - 1 - y : y) * outStride;
    int x = 0;
    for (; x + 1 < width; x += 2, src += 8, dst += 4) {
      const int b0 = src[0], g0 = src[1], r0 = src[2];
      dst[0] = camLuma(r0, g0, b0);
      dst[1] = camChromaU(r0, g0, b0);
      dst[2] = camLuma(src[6], src[5], src[4]);
      dst[3] = camChromaV(r0, g0, b0);
    }
    if (x < width) {  // odd width: the last pixel has no partner, it keeps its Y and its own U
      dst[0] = camLuma(src[2], src[1], src[0]);
      dst[1] = camChromaU(src[2], src[1], src[0]);
    }
  }
}

QImage camPrepareImage(const QImage& frame, int width, int height, bool mirror, int orientation) {
  if (width <= 0 || height <= 0 || frame.isNull()) return QImage();
  QImage image = frame;
  // A camera may deliver another size than asked for; the slot only holds width x height.
  if (image.width() != width || image.height() != height)
    image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  if (mirror) image = image.mirrored(true, false);
  if (orientation != 0) {
    // A turned guest display wants a portrait picture: the centre region of the display's aspect,
    // turned a quarter counter-clockwise and stretched back to the capture size.
    const int cropWidth = std::clamp(static_cast<int>(static_cast<int64_t>(height) * height / width), 1, width);
    const QImage crop = image.copy((width - cropWidth) / 2, 0, cropWidth, height);
    image = crop.transformed(QTransform().rotate(270))
                .scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  }
  if (image.format() != QImage::Format_ARGB32 && image.format() != QImage::Format_RGB32)
    image = image.convertToFormat(QImage::Format_ARGB32);
  if (image.width() != width || image.height() != height) {
    XLOG_W("Prepared camera picture is %dx%d, not %dx%d", image.width(), image.height(), width, height);
    return QImage();
  }
  return image;
}
