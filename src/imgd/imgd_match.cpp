// Image matching on the draw calls of a detection frame, the request registry, the reports at the
// frame's end and texture picking.
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "gr/gr.h"
#include "imgd_internal.h"
#include "xpl/xpl.h"

// During a detection frame imgdDetectOnDraw runs two passes over each draw call under the module
// mutex: imageDetect compares the bound texture and the triangles with the registered images, and
// getTexCoordAndCRC looks for the triangle under a picked screen point. Hits collect in each
// request's found set and in the pick request until imgdSendFoundImages delivers them at the end
// of the frame and empties the sets. Requests come in through imgdUpdateTrackedImageInfo;
// imgdUpdateScreenPoint blocks its caller until a frame answers. Where both locks are held, the
// module mutex is taken first and the pick mutex second.
static constexpr int kLogTag = XLOG_TAG_IMGD;

namespace {

constexpr uint32_t kTriangles = 4, kTriangleStrip = 5;
constexpr int32_t kColorAttribute = 3;
constexpr int64_t kPickWaitUs = 1000000;
// Equals the default of ImgdFoundSender::maxImages; images from position 300 on never enter the
// lookup lists.
constexpr uint32_t kMaxImagesPerDraw = 300;

// The pick request's hand-over between the caller and the renderer thread.
std::mutex& pickMutex() {
  // Never destroyed, so a renderer thread still running while the process ends finds a live mutex.
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& pickCv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

bool usableAttribute(const ImgdVertexAttrib& a) {
  return !a.disabled && (a.type == kImgdFloat || a.type == kImgdUnsignedShort);
}

bool matchTexCoords(ImgdVertexInput& input, uint32_t mode, std::array<uint32_t, 3>* triangle) {
  if (mode != kTriangles && mode != kTriangleStrip) return false;
  // Every target has to be hit. A successful search moves the attribute's cursor, so calling again
  // with the same input continues after the previous triangle.
  for (const auto& [index, point] : input.targets) {
    ImgdVertexAttrib& a = imgdAttribAt(input, index);
    if (!usableAttribute(a)) return false;
    if (!imgdFindTriangle(*input.context, a, point[0], point[1], mode, false, nullptr, triangle)) return false;
  }
  return true;
}

bool matchVertexColor(ImgdVertexAttrib& a, uint32_t mode, uint32_t colour, std::array<uint32_t, 3>* triangle) {
  if (a.isArrays || a.size != 4 || a.type != kImgdUnsignedByte || mode != kTriangles) return false;
  // Stride 0 means tightly packed values, here 4 bytes each.
  const uint64_t stride = a.stride != 0 ? static_cast<uint64_t>(a.stride) : 4;
  // Taken apart by shifts, so the byte order of the host does not matter: 0xFF800040 becomes FF 80
  // 00 40, the order in which the vertex data holds red, green, blue and alpha.
  const uint8_t want[4] = {static_cast<uint8_t>(colour >> 24), static_cast<uint8_t>(colour >> 16),
                           static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour)};
  // Only the first vertex of each triangle is compared. The 64-bit counter cannot wrap near the
  // end; with end 7 it visits 0 and 3 and leaves the incomplete triangle at 6.
  for (uint64_t c = a.cursor; c + 2 < a.end; c += 3) {
    uint64_t index = 0;
    if (!imgdVertexIndex(a, static_cast<uint32_t>(c), &index)) return false;
    const uint64_t address = a.data + index * stride;
    if (!imgdCanRead(address, 4)) return false;
    if (std::memcmp(reinterpret_cast<const void*>(address), want, 4) != 0) continue;
    *triangle = {static_cast<uint32_t>(c), static_cast<uint32_t>(c + 1), static_cast<uint32_t>(c + 2)};
    a.cursor = static_cast<uint32_t>(c + 3);
    return true;
  }
  return false;
}

bool validIndex(int32_t index) { return index >= 0 && index < 16; }

// One image against one draw call; true when it is found.
bool examineImage(ImgdFoundSender& sender, ImgdContext& context, ImgdTrackedImage& img, int i, int32_t texture,
                  bool isArrays, uint32_t mode, int32_t count, uint32_t type, const void* indices, int32_t first) {
  ImgdModule& m = imgdModule();
  // Exactly one (u, v) pair is needed, since both values are read below without a further check.
  if (img.TextureCoord.size() != 2) {
    XLOG_E("Error: Bad cfg. TextureCoordLen = %d. Image '%s' won't be detected\n",
           static_cast<int>(img.TextureCoord.size()), img.ImageId.c_str());
    return false;
  }
  if (!validIndex(img.TextureIndex) || !validIndex(img.VertexIndex)) {
    // insert() succeeds once per image pointer, which keeps this warning from repeating on every
    // draw call.
    if (m.badIndexLogged.insert(&img).second)
      XLOG_W("image '%s': attribute indices %d, %d are not 0..15; it won't be detected", img.ImageId.c_str(),
             img.TextureIndex, img.VertexIndex);
    return false;
  }
  // Each image gets its own input and with it its own cursors, so the triangles one image has
  // passed are still there for the next.
  ImgdVertexInput input(context, isArrays, type, indices, static_cast<uint32_t>(first), count);
  if (!input.indexReadable) return false;
  const float point[2] = {img.TextureCoord[0], img.TextureCoord[1]};
  imgdSetTargetPoint(input, img.TextureIndex, point);
  // Without a position function for the package the rectangle cannot be tested, and a match of the
  // coordinates or the colour alone counts as found.
  const bool wantPos = (img.VertexRect.size() == 4 || img.wantPosition) && sender.screenPosition;
  if (wantPos) img.positionX = img.positionY = 0.0;
  // Each round takes the next matching triangle, as the search moved the cursor. The loop ends
  // when a triangle lies in the rectangle or none is left, so an image drawn several times in one
  // call is found at the wanted place.
  for (;;) {
    std::array<uint32_t, 3> tri{};
    const bool hit = img.DetectColor ? matchVertexColor(imgdAttribAt(input, kColorAttribute), mode, img.MatchColor, &tri)
                                     : matchTexCoords(input, mode, &tri);
    if (!hit) return false;
    if (!img.DetectColor) XLOG_D("Found Image %d (%s) in texId %d\n", i, img.ImageId.c_str(), texture);
    if (!wantPos) return true;
    // The mean of the three corners stands for the image's position; w is set to 1 so that it is
    // transformed as a point.
    ImgdVec4 centre = imgdAverageAttrib(imgdAttribAt(input, img.VertexIndex), tri.data(), 3);
    centre.w = 1.0f;
    const ImgdVec4 p = sender.screenPosition(context, centre);
    // Maps -1..1 to 0..100 percent, with y turned over because percentages grow downwards: (0.5,
    // 0.5) becomes 75 % across and 25 % down.
    const float px = (p.x * 0.5f + 0.5f) * 100.0f;
    const float py = (0.5f - p.y * 0.5f) * 100.0f;
    XLOG_D("shader return value control's percentage position (%.4f, %.4f)", p.x, p.y);
    if (img.VertexRect.size() == 4) {
      const std::vector<float>& r = img.VertexRect;
      // The borders do not count: with a left edge of 20, a px of exactly 20 goes on to the next
      // triangle.
      if (!(r[0] < px && px < r[2] && r[1] < py && py < r[3])) continue;
    }
    XLOG_D("matched imageId = %s percentage position (%.4f%%, %.4f%%) ", img.ImageId.c_str(), px, py);
    img.positionX = px;
    img.positionY = py;
    return true;
  }
}

void imageDetect(ImgdFoundSender& sender, ImgdContext& context, bool isArrays, uint32_t mode, int32_t count,
                 uint32_t type, const void* indices, int32_t first) {
  ImgdModule& m = imgdModule();
  int32_t texture = 0;
  ImgdTextureRecord* record = nullptr;
  bool looked = false;
  for (auto& [id, request] : m.requests) {
    if (request->images.empty()) continue;
    // All of this request's images are found: the others may still be on screen.
    if (request->found.size() >= request->images.size()) continue;
    if (!looked) {
      // The texture is the same for all requests of a draw call, so it is looked up once, and not
      // at all when no request has anything left to find.
      looked = true;
      texture = imgdGetBoundTextureId(context);
      auto it = context.textures.find(texture);
      record = it == context.textures.end() ? nullptr : it->second;
    }
    // Leaves the whole function, not just this request: without a known CRC the texture can match
    // no image of any request.
    if (!record || record->crc == 0) return;
    // The images whose CRC test can pass, in list order.
    static const std::vector<uint32_t> kNone;
    auto byCrc = request->byCrc.find(record->crc);
    const std::vector<uint32_t>& same = byCrc == request->byCrc.end() ? kNone : byCrc->second;
    const std::vector<uint32_t>& colour = record->bytesPerPixel == 1 ? request->colourImages : kNone;
    size_t a = 0, b = 0;
    // Merges two ascending lists into one walk without repeats. With same {2, 5} and colour {3, 5}
    // the order is 2, 3, 5; the lists must stay sorted for this to work.
    while (a < same.size() || b < colour.size()) {
      uint32_t i;
      if (b == colour.size() || (a < same.size() && same[a] < colour[b])) {
        i = same[a++];
      } else {
        i = colour[b++];
        if (a < same.size() && same[a] == i) ++a;
      }
      // Positions only grow, so the rest of this request lies past the limit too. The next request
      // is still examined.
      if (i >= sender.maxImages) break;
      ImgdTrackedImage* img = request->images[i];
      // An id counts once per frame: after the first hit, other images with the same ImageId are
      // skipped.
      if (!img || request->found.count(img->ImageId)) continue;
      // For a colour image on a one-byte texture the image's own CRC is put in, so the test below
      // passes and the vertex colour decides.
      const uint32_t crc = img->DetectColor && record->bytesPerPixel == 1 ? img->TextureCRC : record->crc;
      if (img->TextureCRC != crc) continue;
      XLOG_D("matched texCRC = %x\n", crc);
      if (!examineImage(sender, context, *img, static_cast<int>(i), texture, isArrays, mode, count, type, indices, first))
        continue;
      request->found.insert(img->ImageId);
      XLOG_D("Matched Image %d (%s) in texId %d\n", static_cast<int>(i), img->ImageId.c_str(), texture);
    }
  }
}

void dumpBoundTexture(ImgdContext& context, int32_t texture) {
  ImgdModule& m = imgdModule();
  const int32_t bound = imgdGetBoundTextureId(context);
  auto it = context.textures.find(bound);
  if (it == context.textures.end() || !it->second) {
    XLOG_E("::::::::: imgdTex is NULL %s", "imgdDumpTexture");
  } else if (m.gl.glGetTexLevelParameteriv && m.gl.glGetTexImage) {
    const ImgdTextureRecord& r = *it->second;
    const uint32_t bpp = imgdComputePixelSize(r.format, r.type);
    int32_t w = 0, h = 0;
    // The size is asked of the host GL, so the buffer fits what glGetTexImage writes for level 0
    // even where the record's size came from another upload.
    m.gl.glGetTexLevelParameteriv(kImgdTexture2D, 0, 0x1000, &w);
    m.gl.glGetTexLevelParameteriv(kImgdTexture2D, 0, 0x1001, &h);
    if (w > 0 && h > 0 && bpp > 0) {
      std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * bpp);
      m.gl.glGetTexImage(kImgdTexture2D, 0, r.format, r.type, pixels.data());
      imgdSaveTextureAsPNG(w, h, bpp, pixels.data(), r.crc);
    }
  }
  // Set even when nothing could be saved, so one pick tries each texture only once.
  m.dumpedTextures[static_cast<uint32_t>(texture)] = true;
}

void getTexCoordAndCRC(ImgdFoundSender& sender, ImgdContext& context, bool isArrays, uint32_t mode, int32_t count,
                       uint32_t type, const void* indices, int32_t first) {
  ImgdModule& m = imgdModule();
  float x, y;
  {
    // The caller already holds the module mutex, which fixes the lock order. The point is copied
    // out so that the pick lock is not held during the vertex scan.
    std::lock_guard<std::mutex> lock(pickMutex());
    if (!m.pick.armed || !m.pick.xPercent || !m.pick.yPercent) return;
    x = *m.pick.xPercent;
    y = *m.pick.yPercent;
  }
  if (!sender.screenPosition) return;
  const int32_t texture = imgdGetBoundTextureId(context);
  auto rec = context.textures.find(texture);
  if (rec == context.textures.end() || !rec->second || rec->second->crc == 0) return;
  if (mode != kTriangles && mode != kTriangleStrip) return;
  // The inverse of the percentage formula in examineImage: 75 % across and 25 % down become (0.5,
  // 0.5), the space in which the position function answers.
  const float nx = (x / 100.0f - 0.5f) * 2.0f, ny = (0.5f - y / 100.0f) * 2.0f;
  if (std::fabs(nx) < 1e-5f && std::fabs(ny) < 1e-5f) return;
  // Used unless the first image of request 0 names valid attributes: 0 for positions and 2 for
  // texture coordinates.
  int32_t positions = 0, coords = 2;
  auto r0 = m.requests.find(0);
  if (r0 != m.requests.end() && !r0->second->images.empty() && r0->second->images[0] &&
      validIndex(r0->second->images[0]->VertexIndex) && validIndex(r0->second->images[0]->TextureIndex)) {
    positions = r0->second->images[0]->VertexIndex;
    coords = r0->second->images[0]->TextureIndex;
  } else {
    XLOG_E("::::::::::Please Add at least one image info for vertex/texture index");
  }
  ImgdVertexInput input(context, isArrays, type, indices, static_cast<uint32_t>(first), count);
  if (!input.indexReadable) return;
  // Signed: the total may pass the count by a triangle without wrapping round.
  for (int64_t total = 0; total - 3 < count;) {
    ImgdVertexAttrib& a = imgdAttribAt(input, positions);
    if (!usableAttribute(a)) return;
    // Read before the search, which moves the cursor. If 6 vertices remain of a count of 6 and the
    // first triangle is hit, total becomes 6, a second search starts with 3 left, and total 9 ends
    // the loop.
    const int64_t before = static_cast<int64_t>(a.end) - static_cast<int64_t>(a.cursor);
    std::array<uint32_t, 3> tri{};
    if (!imgdFindTriangle(context, a, nx, ny, mode, true, sender.screenPosition, &tri)) return;
    total += before;
    // The answer is the mean of the triangle's three texture coordinates, not the value
    // interpolated at the point itself.
    const ImgdVec4 uv = imgdAverageAttrib(imgdAttribAt(input, coords), tri.data(), 3);
    {
      std::lock_guard<std::mutex> lock(pickMutex());
      // Each hit overwrites the one before, so the last triangle drawn over the point during the
      // frame is the one reported.
      m.pick.pickedU = uv.x;
      m.pick.pickedV = uv.y;
    }
    const int32_t active = imgdGetActiveTextureUnit(context);
    const int32_t unit = imgdGetSamplerUnit(context);
    // The level queries and the dump act on the active unit, so the sampler's unit is selected for
    // them. It must be set back below, or the renderer's next texture calls would go to the wrong
    // unit.
    if (unit != active && m.gl.glActiveTexture) m.gl.glActiveTexture(kImgdTexture0 + static_cast<uint32_t>(unit));
    if (!m.dumpedTextures[static_cast<uint32_t>(texture)]) dumpBoundTexture(context, texture);
    int32_t w = 0, h = 0;
    if (m.gl.glGetTexLevelParameteriv) {
      m.gl.glGetTexLevelParameteriv(kImgdTexture2D, 0, 0x1000, &w);
      m.gl.glGetTexLevelParameteriv(kImgdTexture2D, 0, 0x1001, &h);
    }
    if (unit != active && m.gl.glActiveTexture) m.gl.glActiveTexture(kImgdTexture0 + static_cast<uint32_t>(active));
    XLOG_I("Picked Image x = %f, y = %f, pixelX = %d pixelY = %d texCRC = 0X%X\n", uv.x, uv.y,
           static_cast<int>(w * uv.x), static_cast<int>((1 - uv.y) * h), rec->second->crc);
  }
}

}  // namespace

// Scans triangles from the attribute's cursor and stops at the first that contains (px, py),
// storing its vertex numbers and moving the cursor past them. With screenSpace each vertex goes
// through the position function first; otherwise its raw (u, v) is used. An unreadable vertex ends
// the scan with false.
bool imgdFindTriangle(ImgdContext& context, ImgdVertexAttrib& a, float px, float py, uint32_t mode, bool screenSpace,
                      ImgdScreenPositionFn screen, std::array<uint32_t, 3>* triangle) {
  // In a strip each vertex from the third on completes a triangle: 5 vertices give starts 0, 1 and
  // 2. A list of 6 gives 0 and 3.
  const uint64_t step = mode == kTriangleStrip ? 1 : 3;
  for (uint64_t c = a.cursor; c + 2 < a.end; c += step) {
    float U[3], V[3];
    for (int j = 0; j < 3; ++j) {
      uint64_t index = 0;
      if (!imgdVertexIndex(a, static_cast<uint32_t>(c + j), &index)) return false;
      if (screenSpace) {
        float xyz[3] = {0, 0, 0};
        // Positions with two components keep z at 0.
        if (!imgdReadComponents(a, index, a.size >= 3 ? 3 : 2, xyz) || !screen) return false;
        const ImgdVec4 p = screen(context, {xyz[0], xyz[1], xyz[2], 1.0f});
        U[j] = p.x;
        V[j] = p.y;
      } else {
        float uv[2];
        if (!imgdReadComponents(a, index, 2, uv)) return false;
        U[j] = uv[0];
        V[j] = uv[1];
      }
    }
    if (!screenSpace) {
      // A triangle with no extent in u or v has to be dropped here: for a point on its line all
      // three edge values below are 0, which would pass as a hit.
      const bool flatU = std::fabs(U[1] - U[0]) < 1e-5f && std::fabs(U[2] - U[0]) < 1e-5f;
      const bool flatV = std::fabs(V[1] - V[0]) < 1e-5f && std::fabs(V[2] - V[0]) < 1e-5f;
      bool outside = flatU || flatV;
      // Triangles with coordinates outside 0..1 are not considered, and the bounding box rejects
      // most others before the edge test.
      for (int j = 0; j < 3; ++j) outside = outside || U[j] < 0 || U[j] > 1 || V[j] < 0 || V[j] > 1;
      outside = outside || px < std::min({U[0], U[1], U[2]}) || px > std::max({U[0], U[1], U[2]}) ||
                py < std::min({V[0], V[1], V[2]}) || py > std::max({V[0], V[1], V[2]});
      if (outside) continue;
    }
    // Each value tells on which side of one edge the point lies. For (0,0), (1,0), (0,1) and the
    // point (0.25, 0.25) they are 0.25, 0.5 and 0.25, all of one sign, so it is inside.
    const float e0 = (V[1] - V[0]) * (U[1] - px) - (U[1] - U[0]) * (V[1] - py);
    const float e1 = (V[2] - V[1]) * (U[2] - px) - (U[2] - U[1]) * (V[2] - py);
    const float e2 = (V[0] - V[2]) * (U[0] - px) - (U[0] - U[2]) * (V[0] - py);
    // Both signs are accepted because the winding may run either way; a point on an edge counts as
    // inside.
    if ((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0)) {
      *triangle = {static_cast<uint32_t>(c), static_cast<uint32_t>(c + 1), static_cast<uint32_t>(c + 2)};
      a.cursor = static_cast<uint32_t>(c + 3);
      return true;
    }
  }
  return false;
}

void imgdDetectOnDraw(ImgdFoundSender& sender, ImgdContext& context, bool isArrays, uint32_t mode, int32_t count,
                      uint32_t type, const void* indices, int32_t first) {
  // Tested before the mutex is taken, so ordinary frames pay no locking for their draw calls.
  if (!sender.detectNow) return;
  ImgdModule& m = imgdModule();
  std::lock_guard<std::recursive_mutex> lock(m.mutex);
  imageDetect(sender, context, isArrays, mode, count, type, indices, first);
  getTexCoordAndCRC(sender, context, isArrays, mode, count, type, indices, first);
}

void imgdSendFoundImages(ImgdFoundSender& sender) {
  ImgdModule& m = imgdModule();
  struct Report {
    ImgdFoundCallback callback;
    std::unordered_set<std::string> found;
    std::string package;
  };
  std::vector<Report> reports;
  {
    // The sets are copied under the mutex; the callbacks run after it is released, so a requester
    // may replace its request (or take its own locks) from inside its callback.
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    for (auto& [id, request] : m.requests) {
      // Nothing here sets anyFound back, so after the first find empty sets are reported too and a
      // requester can tell that an image has gone. In the frame that raises it, requests visited
      // earlier in the loop with empty sets are not yet reported.
      if (!sender.anyFound && !request->found.empty()) sender.anyFound = 1;
      if (sender.anyFound && request->callback) {
        XLOG_D("sharing %d images to %d", static_cast<int>(request->found.size()), id);
        reports.push_back({request->callback, request->found, request->package});
      }
      request->found.clear();
    }
  }
  {
    std::lock_guard<std::mutex> lock(pickMutex());
    ImgdPickRequest& p = m.pick;
    // A pick needs two detection frames: the end of the first arms it, the draws of the second
    // fill in the values, and its end answers. A pick that arrives in mid-frame thus still sees a
    // whole frame of draws.
    if (p.active && p.armed) {
      *p.xPercent = p.pickedU;
      *p.yPercent = p.pickedV;
      XLOG_I(":::::::: returning to windows texture co-ordinate is x = %f  y = %f", p.pickedU, p.pickedV);
      p.armed = p.active = 0;
      // The floats belong to the waiting caller and may be gone once it returns, so the pointers
      // are dropped under the same lock.
      p.xPercent = p.yPercent = nullptr;
      p.answered = true;
      pickCv().notify_all();
    } else if (p.active) {
      p.armed = 1;
    }
  }
  for (const Report& r : reports) r.callback(r.found, r.package);
}

void imgdClearPick() {
  std::lock_guard<std::mutex> lock(pickMutex());
  ImgdPickRequest& p = imgdModule().pick;
  if (p.active) {
    // A waiter of the old pick is let go with its values unchanged.
    p.answered = true;
    pickCv().notify_all();
  }
  p = ImgdPickRequest{};
}

void imgdUpdateTrackedImageInfo(const std::vector<ImgdTrackedImage*>& images, const std::string& package,
                                ImgdFoundCallback callback, int32_t id) {
  XLOG_I("%s: %d images to track for package %s (request %d)", __func__, static_cast<int>(images.size()),
         package.c_str(), id);
  auto request = std::make_unique<ImgdTrackingRequest>();
  // Only the pointers are copied, so the images must outlive the request. The lists below are
  // built once: a TextureCRC or DetectColor changed later has no effect on them until the request
  // is stored again.
  request->images = images;
  request->package = package;
  request->id = id;
  request->callback = std::move(callback);
  for (uint32_t i = 0; i < images.size() && i < kMaxImagesPerDraw; ++i) {
    // Null entries are skipped but keep their position, and pushing in rising order gives the
    // sorted lists that imageDetect merges.
    if (!images[i]) continue;
    request->byCrc[images[i]->TextureCRC].push_back(i);
    if (images[i]->DetectColor) request->colourImages.push_back(i);
  }
  ImgdModule& m = imgdModule();
  std::lock_guard<std::recursive_mutex> lock(m.mutex);
  // Replacing destroys the old request with its found set. The mutex keeps that from happening
  // while a draw call is walking through it.
  m.requests[id] = std::move(request);
}

void imgdUpdateScreenPoint(float* xPercent, float* yPercent) {
  if (!xPercent || !yPercent) {
    XLOG_E("::::::::: x or y is NULL");
    return;
  }
  ImgdModule& m = imgdModule();
  {
    // Before the pick lock: the renderer takes the imgd mutex first.
    std::lock_guard<std::recursive_mutex> imgdLock(m.mutex);
    // Forgetting the earlier dumps lets the new pick save its texture again.
    m.dumpedTextures.clear();
  }
  std::unique_lock<std::mutex> lock(pickMutex());
  // One pick at a time: a second caller returns at once with its values unchanged.
  if (m.pick.active) {
    XLOG_E(":::::::::: getting points more times");
    return;
  }
  // Without a detecting context no frame end would come to answer, and the caller would wait the
  // full second for nothing.
  if (m.detectingContexts.load() == 0) {
    XLOG_W("%s: no context detects images; nothing to pick", __func__);
    return;
  }
  m.pick.xPercent = xPercent;
  m.pick.yPercent = yPercent;
  m.pick.active = 1;
  m.pick.armed = 0;
  m.pick.answered = false;
  XLOG_I("::::::: found percentage point from windows : x = %f  y = %f thread_id = %d", *xPercent, *yPercent,
         static_cast<int>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0x7FFFFFFF));
  // One deadline on the steady clock covers all waits, so early wake-ups do not lengthen the
  // total.
  const int64_t deadline = xtimeSteadyUs() + kPickWaitUs;
  while (!m.pick.answered && xtimeSteadyUs() < deadline) xtimeWaitUntil(pickCv(), lock, deadline);
  if (!m.pick.answered) {
    XLOG_W("%s: no detection frame answered within 1 s", __func__);
    // After a timeout the request is withdrawn under the lock, so a late frame cannot write
    // through pointers to the caller's floats.
    m.pick.active = m.pick.armed = 0;
    m.pick.xPercent = m.pick.yPercent = nullptr;
  }
  m.pick.answered = false;
}
