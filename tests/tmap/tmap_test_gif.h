// GIF files written for the tests: frames of indexes into one global palette.
#pragma once

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tmaptest {

struct GifFrame {
  int left = 0, top = 0, width = 2, height = 2;
  std::vector<uint8_t> raster;  // width x height indexes
  int delayCs = -1;             // hundredths of a second; -1: no graphic control block
  int disposal = 0;
  int transparent = -1;
};

// A frame of one index, shown for delayCs hundredths of a second.
inline GifFrame solid(int index, int delayCs, int w = 2, int h = 2) {
  GifFrame f;
  f.width = w, f.height = h, f.delayCs = delayCs;
  f.raster.assign(size_t(w) * h, uint8_t(index));
  return f;
}

// Writes path. Palette: 0 black, 1 red, 2 green, 3 blue, 4..7 grey levels.
inline void writeGifFile(const std::string& path, int width, int height, const std::vector<GifFrame>& frames,
                     int background = 0) {
  int error = 0;
  GifFileType* g = EGifOpenFileName(path.c_str(), false, &error);
  ASSERT_NE(g, nullptr) << path;
  const GifColorType colours[8] = {{0, 0, 0},    {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                   {40, 40, 40}, {80, 80, 80}, {120, 120, 120}, {160, 160, 160}};
  g->SWidth = width;
  g->SHeight = height;
  g->SColorResolution = 8;
  g->SBackGroundColor = background;
  g->SColorMap = GifMakeMapObject(8, colours);
  for (const GifFrame& f : frames) {
    SavedImage* image = GifMakeSavedImage(g, nullptr);
    image->ImageDesc.Left = f.left;
    image->ImageDesc.Top = f.top;
    image->ImageDesc.Width = f.width;
    image->ImageDesc.Height = f.height;
    image->RasterBits = static_cast<GifByteType*>(malloc(f.raster.size()));
    std::memcpy(image->RasterBits, f.raster.data(), f.raster.size());
    if (f.delayCs >= 0) {
      GraphicsControlBlock gcb{f.disposal, false, f.delayCs, f.transparent};
      EGifGCBToSavedExtension(&gcb, g, g->ImageCount - 1);
    }
  }
  // Closing a written file frees neither its frames nor its palette.
  SavedImage* images = g->SavedImages;
  const int count = g->ImageCount;
  ColorMapObject* palette = g->SColorMap;
  EXPECT_EQ(EGifSpew(g), GIF_OK);
  for (int i = 0; i < count; ++i) {
    free(images[i].RasterBits);
    GifFreeExtensions(&images[i].ExtensionBlockCount, &images[i].ExtensionBlocks);
  }
  free(images);
  GifFreeMapObject(palette);
}

}  // namespace tmaptest
