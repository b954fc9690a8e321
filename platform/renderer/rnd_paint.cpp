// Painting the last frame's picture into the X11 window the player handed to init, over a connection
// of the renderer's own. The player's toolkit never draws into that window, so the renderer paints it
// again every idle tick (an expose it did not see would otherwise leave it blank).
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "rnd_internal.h"
#include "xpl/xlog.h"

namespace rnd {
namespace {

struct Painter {
  uint64_t window = 0;
  xcb_connection_t* connection = nullptr;
  bool failed = false;  // no display, or the window cannot take our pictures: logged once
  xcb_gcontext_t gc = 0;
  // The last frame, as 0xAARRGGBB words.
  std::vector<uint32_t> picture;
  int32_t width = 0, height = 0;
};

Painter& painter() {
  static Painter* p = new Painter;
  return *p;
}

// X11 only: nothing when there is no display or the toolkit runs on another platform.
bool displayWanted() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return !platform || !*platform || std::strncmp(platform, "xcb", 3) == 0;
}

void giveUp(Painter& p, const char* why) {
  if (!p.failed) log(XLOG_I, "renderer: not painting into window 0x%llx: %s", static_cast<unsigned long long>(p.window), why);
  p.failed = true;
}

void disconnect(Painter& p) {
  if (p.connection) xcb_disconnect(p.connection);
  p.connection = nullptr;
  p.gc = 0;
}

uint8_t expand(uint32_t value, int bits) { return static_cast<uint8_t>(value * 255 / ((1u << bits) - 1)); }

// One pixel of a level as 0xAARRGGBB; false for a format the painter does not show.
bool toArgb(const Level& l, std::vector<uint32_t>* out) {
  const size_t n = static_cast<size_t>(l.width) * l.height;
  out->resize(n);
  const uint8_t* s = l.bytes.data();
  auto argb = [](uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return a << 24 | r << 16 | g << 8 | b; };
  for (size_t k = 0; k < n; ++k) {
    uint32_t& d = (*out)[k];
    if (l.type == GL_UNSIGNED_BYTE) {
      const uint8_t* q = s + k * pixelSize(l.format, l.type);
      switch (l.format) {
        case GL_RGBA: d = argb(q[0], q[1], q[2], q[3]); break;
        case GL_RGB: d = argb(q[0], q[1], q[2], 255); break;
        case GL_LUMINANCE: d = argb(q[0], q[0], q[0], 255); break;
        case GL_LUMINANCE_ALPHA: d = argb(q[0], q[0], q[0], q[1]); break;
        case GL_ALPHA: d = argb(0, 0, 0, q[0]); break;
        case GL_RED: d = argb(q[0], 0, 0, 255); break;
        case GL_RG: d = argb(q[0], q[1], 0, 255); break;
        default: return false;
      }
      continue;
    }
    uint16_t v;
    std::memcpy(&v, s + 2 * k, 2);
    if (l.type == GL_UNSIGNED_SHORT_5_6_5)
      d = argb(expand(v >> 11, 5), expand(v >> 5 & 63, 6), expand(v & 31, 5), 255);
    else if (l.type == GL_UNSIGNED_SHORT_4_4_4_4)
      d = argb(expand(v >> 12, 4), expand(v >> 8 & 15, 4), expand(v >> 4 & 15, 4), expand(v & 15, 4));
    else if (l.type == GL_UNSIGNED_SHORT_5_5_5_1)
      d = argb(expand(v >> 11, 5), expand(v >> 6 & 31, 5), expand(v >> 1 & 31, 5), (v & 1) * 255);
    else
      return false;
  }
  return true;
}

// The server must store depth-24 or depth-32 pixels in 32-bit words for our Z-pixmap rows.
bool serverTakes32BitPixels(xcb_connection_t* c, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
  return false;
}

void paint(Painter& p) {
  if (p.window == 0 || p.failed || p.picture.empty()) return;
  if (!p.connection) {
    if (!displayWanted()) return giveUp(p, "no X11 display");
    p.connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(p.connection)) {
      disconnect(p);
      return giveUp(p, "cannot connect to the display");
    }
  }
  xcb_connection_t* c = p.connection;
  const auto window = static_cast<xcb_window_t>(p.window);
  xcb_generic_error_t* error = nullptr;
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error);
  if (!geometry) {
    std::free(error);
    if (xcb_connection_has_error(c)) disconnect(p);
    return;  // the window is gone, or not there yet: the next tick tries again
  }
  const int32_t ww = geometry->width, wh = geometry->height;
  const uint8_t depth = geometry->depth;
  std::free(geometry);
  if (ww <= 0 || wh <= 0) return;
  if ((depth != 24 && depth != 32) || !serverTakes32BitPixels(c, depth)) return giveUp(p, "unsupported pixel depth");
  if (!p.gc) {
    p.gc = xcb_generate_id(c);
    xcb_create_gc(c, p.gc, window, 0, nullptr);
  }
  // Scaled to the window, nearest pixel; sent in bands that fit one request.
  const uint64_t maxRequest = static_cast<uint64_t>(xcb_get_maximum_request_length(c)) * 4;
  const int32_t bandRows = std::max<int32_t>(1, static_cast<int32_t>((maxRequest - 64) / (4ull * ww)));
  std::vector<uint32_t> band(static_cast<size_t>(ww) * std::min(bandRows, wh));
  const ColorMatrix filter = filterCurrent();  // one set for the whole picture
  for (int32_t y0 = 0; y0 < wh; y0 += bandRows) {
    const int32_t rows = std::min(bandRows, wh - y0);
    for (int32_t y = 0; y < rows; ++y) {
      const uint32_t* src = p.picture.data() + static_cast<size_t>((y0 + y) * static_cast<int64_t>(p.height) / wh) * p.width;
      uint32_t* dst = band.data() + static_cast<size_t>(y) * ww;
      for (int32_t x = 0; x < ww; ++x) dst[x] = src[static_cast<int64_t>(x) * p.width / ww] | 0xFF000000u;
    }
    filterApply(filter, band.data(), static_cast<size_t>(ww) * rows);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, p.gc, static_cast<uint16_t>(ww), static_cast<uint16_t>(rows),
                  0, static_cast<int16_t>(y0), 0, depth, static_cast<uint32_t>(4ull * ww * rows),
                  reinterpret_cast<const uint8_t*>(band.data()));
  }
  xcb_flush(c);
  // Errors of the requests above come back as events; nobody waits for them.
  while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
}

}  // namespace

void painterSetWindow(uint64_t window) {
  Painter& p = painter();
  if (p.window == window) return;
  disconnect(p);
  p.window = window;
  p.failed = false;
}

void paintFrame(const Context& context) {
  auto t = context.textures.find(context.drawTexture);
  if (context.drawTexture == 0 || t == context.textures.end()) return;
  auto l = t->second.levels.find(0);
  if (l == t->second.levels.end() || l->second.width == 0 || l->second.height == 0) return;
  Painter& p = painter();
  std::vector<uint32_t> picture;
  if (!toArgb(l->second, &picture)) return;
  p.picture = std::move(picture);
  p.width = l->second.width;
  p.height = l->second.height;
  paint(p);
}

void painterRepaint() { paint(painter()); }

}  // namespace rnd
