// Image detection's front end: the callbacks the renderer calls on the GL stream, the per-context
// state, texture records with their CRCs, texture dumps and the pacing of detection frames.
#include <libdeflate.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>

#include "conf/conf.h"
#include "gr/gr.h"
#include "imgd_internal.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

// The renderer's callbacks keep one ImgdContext for each GL context that takes part in detection
// and, inside it, one record per texture name with the CRC of its level-0 upload. onContextCreated
// decides whether a context takes part; the later callbacks look it up through detecting() and do
// nothing for one that was refused. Uploads refresh the record and may write a PNG, draws go on to
// imgdDetectOnDraw, which compares the bound texture's CRC, and onFrameEnd paces the work through
// the sender's detectNow flag. Draws before that flag is raised are not examined.
static constexpr int kLogTag = XLOG_TAG_IMGD;

namespace {

constexpr uint64_t kDetectPeriodUs = 200000;
constexpr char kBrawlStars[] = "com.supercell.brawlstars";

ImgdContext* detecting(uint64_t ctx) {
  ImgdModule& m = imgdModule();
  auto it = m.contexts.find(ctx);
  return it == m.contexts.end() ? nullptr : it->second.get();
}

// Zeroed memory is a valid record: CRC 0 means that nothing can be matched yet, and a null buffer
// that no sub-images are being gathered.
ImgdTextureRecord* newRecord() {
  auto* r = static_cast<ImgdTextureRecord*>(xmemAlloc(sizeof(ImgdTextureRecord)));
  if (r) std::memset(r, 0, sizeof *r);
  return r;
}

void freeRecord(ImgdTextureRecord* r) {
  if (!r) return;
  xmemFree(r->buffer);
  xmemFree(r);
}

// The record of the texture bound on the active unit; made when asked and missing.
ImgdTextureRecord* boundRecord(ImgdContext& c, bool make) {
  // Records are keyed by the texture name that the renderer reports for the active unit, so the
  // caller has to run while that binding is still current.
  GrApi* api = grGetApi();
  int32_t unit = imgdGetActiveTextureUnit(c);
  int32_t name = 0;
  if (api->getTextureBinding) api->getTextureBinding(c.handle, 0x8069, &name, static_cast<uint32_t>(unit));
  auto it = c.textures.find(name);
  if (it != c.textures.end()) return it->second;
  if (!make) return nullptr;
  // A failed allocation is not stored in the map, so the next call for the same texture tries
  // again.
  ImgdTextureRecord* r = newRecord();
  if (r) c.textures[name] = r;
  return r;
}

uint32_t updateTextureCrc(ImgdContext& c, int32_t width, int32_t height, uint32_t format, uint32_t type,
                          const void* pixels) {
  if (!c.crcEnabled || !pixels || width <= 0 || height <= 0) return 0;
  // The product is formed in 64 bits, so large textures do not wrap. A format and type pair that
  // is not listed has pixel size 0, which makes the length 0 and the CRC 0, the value that keeps a
  // texture out of matching.
  const uint64_t size = static_cast<uint64_t>(imgdComputePixelSize(format, type)) * width * height;
  const uint32_t crc = imgdCrc32(pixels, size);
  XLOG_D("PKK %d X %d crc = 0x%x\n", width, height, crc);
  return crc;
}

std::string dumpPackage(const ImgdContext& c) {
  // The configured name must equal the context's package exactly, case included. An empty result
  // tells the upload callbacks to write no dumps.
  const std::string pkg = confGetString("lkv.image_dump_pkg");
  return !pkg.empty() && pkg == c.package ? pkg : std::string();
}

void loadSettings(ImgdModule& m) {
  std::error_code ec;
  const std::filesystem::path dir = utlDataDir() / "Logs" / "image";
  std::filesystem::create_directory(dir, ec);
  m.dumpDir = dir.string();
  m.samplerNames = {
      {"com.dts.freefireth", "_AlphaTex"},     {"com.dts.freefiremax", "_AlphaTex"},
      {"com.activision.callofduty.shooter", "_MainTex"}, {"com.tencent.tmgp.kr.codm", "_MainTex"},
      {"com.garena.game.codm", "_MainTex"},    {"com.vng.codmvn", "_MainTex"},
      {"com.pixonic.wwr", "_MainTex"},         {"jp.pokemon.pokemonunite", "_MainTex"},
      {"com.tencent.ig", "ps0"},               {"com.pubg.imobile", "ps0"},
      {"com.supercell.brawlstars", "s_texture"},
  };
}

// ---- Callbacks ------------------------------------------------------------------------------------------

void onInit(const ImgdGlFunctions* gl) {
  ImgdModule& m = imgdModule();
  imgdClearPick();
  loadSettings(m);
  // The table is copied by value. Without one the entries stay as they were, null at first, which
  // is why the matching code tests an entry before calling it.
  if (gl) m.gl = *gl;
}

void onContextCreated(uint64_t ctx, uint32_t detectMode) {
  ImgdModule& m = imgdModule();
  if (auto it = m.contexts.find(ctx); it != m.contexts.end() && it->second) {
    XLOG_E(":::::::::: Creating same GL context again %p", reinterpret_cast<void*>(ctx));
    return;
  }
  GrApi* api = grGetApi();
  const char* text = ctx != 0 && api->getContextPackage ? api->getContextPackage(ctx) : nullptr;
  // The cut to 255 characters leaves room for the terminator: the copy below fills at most 255
  // bytes of a zeroed 256-byte array.
  const std::string package = text ? std::string(text).substr(0, 255) : std::string();
  // Mode 0 takes the context only if its package has effects on disk or is in the registered list,
  // mode 1 takes it unconditionally, and other modes refuse it.
  if (detectMode == 0) {
    bool listed;
    {
      std::lock_guard<std::recursive_mutex> lock(m.mutex);
      listed = m.detectionPackages.count(package) > 0;
    }
    if (!imgdIfPkgSupportImageDetect(package) && !listed) return;
  } else if (detectMode != 1) {
    return;
  }
  auto c = std::make_unique<ImgdContext>();
  std::memcpy(c->package, package.data(), package.size());
  c->handle = ctx;
  c->detectOnDrawArrays = imgdEqualsIgnoreCase(package, kBrawlStars) ? 1 : 0;
  XLOG_I(":::::::::: Enabling Image Detection for pkg = %s", package.c_str());
  c->sender = std::make_unique<ImgdFoundSender>();
  // Starting the clock now puts the first detection frame more than 200 ms after the context's
  // creation.
  c->sender->lastUs = static_cast<uint64_t>(xtimeNowUs());
  c->sender->package = package;
  c->sender->screenPosition = imgdFindScreenPositionFn(package);
  // The counter moves only when an entry really enters the map, and onContextDestroyed lowers it
  // only when one leaves. imgdUpdateScreenPoint relies on it to refuse a pick that no frame could
  // answer.
  if (m.contexts.emplace(ctx, std::move(c)).second) ++m.detectingContexts;
}

void onContextDestroyed(uint64_t ctx) {
  if (imgdModule().contexts.erase(ctx)) --imgdModule().detectingContexts;
}

void onBindTexture(uint64_t ctx, uint32_t target) {
  ImgdContext* c = detecting(ctx);
  if (!c || !c->sender || target != kImgdTexture2D) return;
  boundRecord(*c, true);
}

void onTexImage2D(uint64_t ctx, uint32_t target, int32_t level, int32_t, int32_t width, int32_t height, int32_t,
                  uint32_t format, uint32_t type, const void* pixels) {
  ImgdContext* c = detecting(ctx);
  if (!c || !c->sender || target != kImgdTexture2D) return;
  ImgdTextureRecord* r = boundRecord(*c, true);
  if (!r) return;
  // Smaller mipmap levels leave the CRC alone. Level 0 without pixels sets it to 0, so the texture
  // cannot match until a sub-image brings data.
  if (level == 0) r->crc = updateTextureCrc(*c, width, height, format, type, pixels);
  r->bytesPerPixel = imgdComputePixelSize(format, type);
  r->format = format;
  r->type = type;
  r->width = width;
  r->height = height;
  // Negative sizes count as 0 instead of turning into huge unsigned numbers. A 128 by 64 texture
  // of 4 bytes per pixel gives 32768.
  r->byteSize = r->bytesPerPixel * static_cast<uint32_t>(std::max(width, 0)) * static_cast<uint32_t>(std::max(height, 0));
  r->filled = 0;
  const std::string pkg = dumpPackage(*c);
  if (pkg.empty()) return;
  if (pkg.find(kBrawlStars) != std::string::npos && !pixels) {
    xmemFree(r->buffer);
    // If this stays null, because the size is 0 or memory ran out, later sub-images are saved one
    // by one instead of being gathered.
    r->buffer = r->byteSize ? static_cast<uint8_t*>(xmemAlloc(r->byteSize)) : nullptr;
  } else if (width >= 64 && height >= 64 && r->crc != 0 && pixels) {
    imgdSaveTextureAsPNG(width, height, imgdComputePixelSize(format, type), pixels, r->crc);
  }
}

void onTexSubImage2D(uint64_t ctx, uint32_t target, int32_t level, int32_t, int32_t, int32_t width, int32_t height,
                     uint32_t format, uint32_t type, const void* pixels) {
  ImgdContext* c = detecting(ctx);
  if (!c || !c->sender || target != kImgdTexture2D) return;
  ImgdTextureRecord* r = boundRecord(*c, false);
  if (!r) return;
  if (level == 0) {
    // The CRC covers just the bytes of this call, so a texture sent in several level-0 pieces ends
    // up with the CRC of the last one.
    r->crc = updateTextureCrc(*c, width, height, format, type, pixels);
    r->bytesPerPixel = imgdComputePixelSize(format, type);
    r->format = format;
    r->type = type;
  }
  const uint64_t n = static_cast<uint64_t>(std::max(width, 0)) * r->bytesPerPixel * static_cast<uint64_t>(std::max(height, 0));
  const std::string pkg = dumpPackage(*c);
  if (pkg.empty()) return;
  if (pkg.find(kBrawlStars) != std::string::npos && r->buffer) {
    // The accumulation never writes past the texture's size: an oversize sub-image drops it.
    if (!pixels || n > r->byteSize - r->filled) {
      XLOG_W("sub-image of %llu bytes does not fit the %u left of texture 0x%x; accumulation dropped",
             static_cast<unsigned long long>(n), r->byteSize - r->filled, r->crc);
      xmemFree(r->buffer);
      r->buffer = nullptr;
      r->filled = 0;
      return;
    }
    // Pieces are appended in order of arrival; their offsets play no part. With 32768 bytes
    // expected and 24576 filled, a piece of 8192 completes the texture.
    std::memcpy(r->buffer + r->filled, pixels, n);
    r->filled += static_cast<uint32_t>(n);
    if (r->filled == r->byteSize) {
      if (r->width >= 64 && r->height >= 64 && r->crc != 0)
        imgdSaveTextureAsPNG(r->width, r->height, imgdComputePixelSize(format, type), r->buffer, r->crc);
      // With the buffer gone, further sub-images take the direct branch below until an upload
      // without pixels starts a new accumulation.
      xmemFree(r->buffer);
      r->buffer = nullptr;
    }
  } else if (width >= 64 && height >= 64 && r->crc != 0 && pixels) {
    imgdSaveTextureAsPNG(width, height, imgdComputePixelSize(format, type), pixels, r->crc);
  }
}

void onDrawElements(uint64_t ctx, uint32_t mode, int32_t count, uint32_t type, const void* indices) {
  ImgdContext* c = detecting(ctx);
  if (!c || !c->sender || !c->detectOnDrawElements) return;
  imgdDetectOnDraw(*c->sender, *c, false, mode, count, type, indices, 0);
}

void onDrawArrays(uint64_t ctx, uint32_t mode, int32_t first, int32_t count) {
  ImgdContext* c = detecting(ctx);
  if (!c || !c->sender || !c->detectOnDrawArrays) return;
  imgdDetectOnDraw(*c->sender, *c, true, mode, count, 0, nullptr, first);
}

// A frame either raises the next one to a detection frame (at most one per 200 ms) or, being one,
// reports what it found and starts the wait again.
void onFrameEnd(uint64_t ctx) {
  ImgdContext* c = detecting(ctx);
  if (!c || !c->sender) return;
  ImgdFoundSender& s = *c->sender;
  const auto now = static_cast<uint64_t>(xtimeNowUs());
  auto raise = [&] {
    // The difference must exceed the period: with lastUs at 1000000, a frame ending at 1200000
    // does not raise the flag, but one ending at 1216000 does. The draws that follow are then
    // examined, and the end of their frame reports them.
    if (now - s.lastUs <= kDetectPeriodUs) return;
    s.lastUs = now;
    s.detectNow = 1;
  };
  if (s.detectNow == 0) {
    raise();
  } else {
    // The report goes out before the flag is cleared. The second raise() succeeds only if more
    // than 200 ms have passed since this detection frame was raised; otherwise ordinary frames
    // follow.
    imgdSendFoundImages(s);
    s.detectNow = 0;
    raise();
  }
}

}  // namespace

ImgdContext::~ImgdContext() {
  // The map holds raw pointers, so the records and any half-filled buffers are released here.
  for (auto& [name, record] : textures) freeRecord(record);
}

ImgdModule& imgdModule() {
  static ImgdModule* m = new ImgdModule;  // renderer threads may call in while the process ends
  return *m;
}

void imgdFillCallbacks(ImgdCallbacks* callbacks) {
  if (!callbacks) return;
  callbacks->onInit = onInit;
  callbacks->onContextCreated = onContextCreated;
  callbacks->onTexImage2D = onTexImage2D;
  callbacks->onBindTexture = onBindTexture;
  callbacks->onTexSubImage2D = onTexSubImage2D;
  callbacks->onDrawElements = onDrawElements;
  callbacks->onDrawArrays = onDrawArrays;
  callbacks->onFrameEnd = onFrameEnd;
  callbacks->onContextDestroyed = onContextDestroyed;
}

bool imgdIfPkgSupportImageDetect(const std::string& package) {
  if (package.empty()) return false;
  // The name comes from the guest and becomes a path component: the package grammar only.
  static const std::regex grammar("^[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z0-9_]+)+$");
  if (!std::regex_match(package, grammar)) {
    XLOG_W("%s: '%s' is not a package name", __func__, package.c_str());
    return false;
  }
  const std::filesystem::path effects = std::filesystem::path(utlGetSharedFolderDir()) / "Effects";
  std::error_code ec;
  // The error_code overloads make an unreadable folder count as missing instead of throwing into
  // the renderer's callback.
  if (std::filesystem::exists(effects / package, ec) || std::filesystem::exists(effects / "UserFiles" / package, ec)) {
    XLOGF_I("{} Force enable ImageDetect for {}", "imgdIfPkgSupportImageDetect", package);
    return true;
  }
  return false;
}

void imgdSetTrackedImageIds(const std::unordered_set<std::string>& packages) {
  ImgdModule& m = imgdModule();
  // onContextCreated reads this set under the same mutex. Contexts that already exist are not
  // looked at again.
  std::lock_guard<std::recursive_mutex> lock(m.mutex);
  m.detectionPackages = packages;
}

uint32_t imgdCrc32(const void* bytes, size_t length) {
  if (!bytes || length == 0) return 0;
  // The same CRC-32 as zlib's crc32 (reflected 0xEDB88320, all ones in and out), folded with
  // carry-less multiplication where the processor has it: a texture's megabytes several times faster
  // than a byte table.
  return libdeflate_crc32(0, bytes, length);
}

void imgdSaveTextureAsPNG(int32_t width, int32_t height, uint32_t bytesPerPixel, const void* pixels, uint32_t crc) {
  ImgdModule& m = imgdModule();
  if (m.dumpDir.empty()) {
    XLOG_E("::::::::: pickedImagePath is empty");
    return;
  }
  // One side of 64 is enough here: a picked 128 by 16 texture is written and a 32 by 32 one is
  // not. The upload callbacks ask for both sides before they call.
  if (width < 64 && height < 64) return;
  // The byte count per pixel is passed on as the PNG's channel count, which has to be 1 to 4, so
  // wider formats are left out.
  if (!pixels || bytesPerPixel == 0 || bytesPerPixel > 4 || width <= 0 || height <= 0) return;
  char name[256];
  std::snprintf(name, sizeof name, "%s/CRC_0x%X_%dX%d.png", m.dumpDir.c_str(), crc, width, height);
  stbi_write_png(name, width, height, static_cast<int>(bytesPerPixel), pixels,
                 static_cast<int>(bytesPerPixel) * width);
}
