// Fuzz entry point of the sprite pictures: the checks before decoding, the decoder, the channel
// conversion and the linear resize. Also compiled into test_tmap_fuzz_replay, which replays the seed
// corpus (corpus/pic) through it with the normal compiler.
//
// The input is the picture file. Its first byte, when present, also picks the flip, the target channel
// count and the resize target, so one input exercises the whole path a creator's sprite takes.
#include <QtGlobal>

#include <cstdint>
#include <string>

#include "tmap/tmap.h"
#include "xpl/xpl.h"

int tmapFuzzPicture(const uint8_t* data, size_t size) {
  const uint8_t pick = size ? data[size - 1] : 0;
  TmapPicture picture;
  std::string error;
  if (!tmapDecodePictureBytes(std::string(reinterpret_cast<const char*>(data), size), pick & 1, &picture, &error))
    return 0;
  if (picture.width < 1 || picture.height < 1 || picture.width > kTmapMaxPictureSide ||
      picture.height > kTmapMaxPictureSide ||
      picture.pixels.size() != size_t(picture.width) * picture.height * picture.channels)
    __builtin_trap();
  if (picture.channels != 3 && picture.channels != 4) return 0;
  const int width = 1 + (pick >> 1 & 31), height = 1 + (pick >> 4 & 15);
  TmapPicture fitted = tmapResizePicture(picture, width, height);
  if (fitted.pixels.size() != size_t(width) * height * picture.channels) __builtin_trap();
  const int channels = pick & 0x80 ? 3 : 4;
  if (!tmapConvertChannels(&fitted, channels) || fitted.pixels.size() != size_t(width) * height * channels)
    __builtin_trap();
  return 0;
}

#ifndef LKV_TMAP_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused inputs are the common case here; an E line for each would only slow the run.
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  // So are the image readers' warnings about damaged files.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return tmapFuzzPicture(data, size); }
#endif
