// The canvas a picture from outside makes its decoder allocate, read from the header bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The whole canvas of a picture, from its bytes: a GIF's logical screen grown to every frame that
// reaches further, the frame of a PNG (IHDR), a JPEG (its first SOF), a BMP, a WebP (its canvas) and
// an SVG (its root element's size, the root found past the prolog's comments, instructions and type).
// Decoders size what they allocate by these, whatever the frame they report. False when the bytes are
// none of these formats or their header is cut short.
bool utlPictureCanvas(const void* data, size_t size, int64_t* width, int64_t* height);
// True when the bytes are a picture whose canvas is at most `maxSide` pixels a side; else false with
// the reason in `why`. Every picture from outside passes here before any decoder sees it.
bool utlPictureCanvasFits(const void* data, size_t size, int64_t maxSide, std::string* why);
