// Channel conversion and linear resizing of pictures; the only unit that includes the image library.
#define cimg_display 0
#define cimg_use_openmp 0
// The library stamps its information text with the compile's date and time, which would make the
// compiler cache miss on every build; that text is never shown here.
#define cimg_date ""
#define cimg_time ""
#include <CImg.h>

#include "tmap/tmap.h"

TmapPicture tmapResizePicture(const TmapPicture& picture, int width, int height) {
  const int c = picture.channels;
  cimg_library::CImg<uint8_t> planes(picture.width, picture.height, 1, c);
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x)
      for (int k = 0; k < c; ++k) planes(x, y, 0, k) = picture.pixels[(size_t(y) * picture.width + x) * c + k];
  // Interpolation 3 is linear; boundary 0; no centring.
  planes.resize(width, height, 1, c, 3, 0, 0, 0, 0, 0);
  TmapPicture out;
  out.width = width;
  out.height = height;
  out.channels = c;
  out.pixels.resize(size_t(width) * height * c);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < c; ++k) out.pixels[(size_t(y) * width + x) * c + k] = planes(x, y, 0, k);
  return out;
}

bool tmapConvertChannels(TmapPicture* picture, int channels) {
  const int from = picture->channels;
  if (from == channels) return true;
  if (!((from == 3 && channels == 4) || (from == 4 && channels == 3))) return false;
  const size_t count = size_t(picture->width) * picture->height;
  std::vector<uint8_t> out(count * channels);
  for (size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) out[i * channels + k] = picture->pixels[i * from + k];
    if (channels == 4) out[i * 4 + 3] = 255;
  }
  picture->pixels.swap(out);
  picture->channels = channels;
  return true;
}
