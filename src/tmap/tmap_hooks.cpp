// The texture hooks the renderer calls on the guest's GL stream: one record per guest 2D texture with
// the CRC of its content, and at each frame's end the creator's pictures drawn into the textures the
// frame bound whose CRC a texture map lists.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <unordered_map>

#include "appc/appc.h"
#include "conf/conf.h"
#include "gr/gr.h"
#include "tmap/tmap.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_TMAP;

namespace {

constexpr uint32_t kTexture2D = 0x0DE1;

// Every hook runs its work under the module lock; nothing it throws reaches the renderer.
template <typename Fn>
void guarded(const char* hook, Fn&& fn) {
  try {
    std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
    fn();
  } catch (const std::exception& e) {
    XLOGF_E("{}: {}", hook, e.what());
  } catch (...) {
    XLOGF_E("{}: unknown error", hook);
  }
}

TmapContext* findContext(uint64_t ctx) {
  auto it = g_tmap.contexts.find(ctx);
  return it == g_tmap.contexts.end() ? nullptr : it->second.get();
}

// The context of a texture hook: known, enabled and about a 2D texture.
TmapContext* textureContext(uint64_t ctx, uint32_t target) {
  TmapContext* context = findContext(ctx);
  return context && context->enabled && target == kTexture2D ? context : nullptr;
}

// The texture's content changed: what was saved of the old content no longer belongs to it.
void dropSavedPixels(TmapTexture* texture) {
  texture->savedPixels.clear();
  texture->savedPixels.shrink_to_fit();
  texture->savedLevels.clear();
  texture->restorePending = false;
}

// The upload that defines the texture's content (its CRC is the texture's key).
void defineContent(TmapTexture* texture, uint32_t crc, int32_t level, int32_t x, int32_t y, int32_t width,
                   int32_t height, uint32_t format, uint32_t type) {
  texture->crc = crc;
  texture->target = kTexture2D;
  texture->x = x;
  texture->y = y;
  texture->width = width;
  texture->height = height;
  texture->format = format;
  texture->type = type;
  texture->pixelSize = format == 0 && type == 0 ? 0 : tmapComputePixelSize(format, type);
  texture->level = level;
  const auto size = texture->levelSizes.find(level);
  texture->levelWidth = size == texture->levelSizes.end() ? 0 : size->second.first;
  texture->levelHeight = size == texture->levelSizes.end() ? 0 : size->second.second;
}

// The picture of a sprite, asked of the file system once per load: empty when there is none.
const std::string& spritePicture(const std::string& sprite) {
  auto it = g_tmap.spritePaths.find(sprite);
  if (it != g_tmap.spritePaths.end()) return it->second;
  std::string path = tmapSpritePath(sprite);
  std::error_code ec;
  if (!path.empty() && !std::filesystem::exists(path, ec)) path.clear();
  if (ec) XLOGF_E("exists {} failed: {}", path, ec.message());
  if (ec) path.clear();
  return g_tmap.spritePaths.emplace(sprite, std::move(path)).first->second;
}

void onInit(const TmapGlFunctions* functions) {
  guarded(__func__, [&] { g_tmap.gl = functions ? *functions : TmapGlFunctions{}; });
}

void onEglCreateContext(uint64_t ctx) {
  guarded("tmapOnEglCreateContext", [&] {
    if (findContext(ctx)) {
      XLOG_E(":::::::::: Creating same GL context again %p", reinterpret_cast<void*>(ctx));
      return;
    }
    std::string package;
    GrApi* api = grGetApi();
    if (ctx != 0 && api->getContextPackage)
      if (const char* name = api->getContextPackage(ctx)) package = name;
    if (!confGetBool("lkv.feature.clip_forge") || !tmapHasUserFiles(package)) return;
    auto context = std::make_unique<TmapContext>();
    context->enabled = true;
    context->handle = ctx;
    context->lastFrameUs = xtimeNowUs();
    g_tmap.contexts.emplace(ctx, std::move(context));
  });
}

void onTexImage2D(uint64_t ctx, uint32_t target, int32_t level, int32_t, int32_t width, int32_t height, int32_t,
                  uint32_t format, uint32_t type, const void* pixels) {
  guarded("tmapOnTexImage2D", [&] {
    TmapContext* context = textureContext(ctx, target);
    if (!context) return;
    const uint32_t name = tmapGetBoundTexture(context);
    if (name == 0) return;
    auto& slot = context->textures[name];
    if (slot && level != slot->level) {
      slot->otherLevels.insert(level);
      slot->levelSizes[level] = {width, height};
      slot->savedLevels.erase(level);  // the guest redefined that level
      return;
    }
    const uint32_t crc = tmapComputeTextureCrc(width, height, format, type, pixels);
    if (slot && crc == slot->crc && width == slot->width && height == slot->height && format == slot->format &&
        type == slot->type)
      return;
    if (slot)
      tmapRearmSources(slot->crc);
    else
      slot = std::make_unique<TmapTexture>();
    TmapTexture* texture = slot.get();
    texture->otherLevels.clear();
    texture->levelSizes[level] = {width, height};
    defineContent(texture, crc, level, 0, 0, width, height, format, type);
    dropSavedPixels(texture);
  });
}

// A new storage replaces every level of the texture: its content starts undefined, at level 0. The
// level count is a count, never a level.
void onTexStorage2D(uint64_t ctx, uint32_t target, int32_t levels, uint32_t, int32_t width, int32_t height) {
  guarded("tmapOnTexStorage2D", [&] {
    TmapContext* context = textureContext(ctx, target);
    if (!context) return;
    const uint32_t name = tmapGetBoundTexture(context);
    if (name == 0) return;
    auto& slot = context->textures[name];
    if (slot) tmapRearmSources(slot->crc);
    slot = std::make_unique<TmapTexture>();
    TmapTexture* texture = slot.get();
    for (int32_t k = 0; k < levels && k < 32; ++k)
      texture->levelSizes[k] = {std::max(1, width >> k), std::max(1, height >> k)};
    // Format and type stay 0 until the first sub-image.
    defineContent(texture, 0, 0, 0, 0, width, height, 0, 0);
  });
}

void onTexSubImage2D(uint64_t ctx, uint32_t target, int32_t level, int32_t x, int32_t y, int32_t width, int32_t height,
                     uint32_t format, uint32_t type, const void* pixels) {
  guarded("tmapOnTexSubImage2D", [&] {
    TmapContext* context = textureContext(ctx, target);
    if (!context) return;
    auto it = context->textures.find(tmapGetBoundTexture(context));
    if (it == context->textures.end() || it->second->crc != 0) return;
    TmapTexture* texture = it->second.get();
    if (level != texture->level) dropSavedPixels(texture);
    defineContent(texture, tmapComputeTextureCrc(width, height, format, type, pixels), level, x, y, width, height,
                  format, type);
  });
}

void onBindTexture(uint64_t ctx, uint32_t target, uint32_t texture) {
  guarded("tmapOnBindTexture", [&] {
    if (TmapContext* context = textureContext(ctx, target)) context->boundThisFrame.insert(texture);
  });
}

void onDeleteTexture(uint64_t ctx, uint32_t name) {
  guarded("tmapOnDeleteTexture", [&] {
    TmapContext* context = findContext(ctx);
    if (!context) return;
    if (auto it = context->textures.find(name); it != context->textures.end()) {
      tmapRearmSources(it->second->crc);
      context->textures.erase(it);
    }
    context->boundThisFrame.erase(name);
  });
}

void drawPictures(TmapContext* context);

void onFrameEnd(uint64_t ctx) {
  guarded("tmapOnFrameEnd", [&] {
    TmapContext* context = findContext(ctx);
    if (!context || !context->enabled || context->boundThisFrame.empty()) return;
    // Without the renderer's GL entry points nothing can be read or drawn; the frame still counts.
    if (g_tmap.gl.glGetTexImage && g_tmap.gl.glBindTexture && g_tmap.gl.glTexSubImage2D) drawPictures(context);
    context->boundThisFrame.clear();
    const uint64_t now = xtimeNowUs();
    context->frameIntervalUs = static_cast<uint32_t>(now) - static_cast<uint32_t>(context->lastFrameUs);
    context->lastFrameUs = now;
  });
}

// Restores the textures bound in the frame, then draws each pending picture into the lowest-named
// texture of its content when the frame bound it.
void drawPictures(TmapContext* context) {
  for (auto& [name, texture] : context->textures)
    if (context->boundThisFrame.count(name)) tmapRestoreTexture(name, texture.get(), context);
  // Content CRC -> the lowest texture name holding it, made when a pending source asks.
  std::unordered_map<uint32_t, std::pair<uint32_t, TmapTexture*>> byCrc;
  bool indexed = false;
  for (auto& image : g_tmap.images) {
    if (image->original || image->sources.empty() || image->sprite.empty()) continue;
    const std::string& picture = spritePicture(image->sprite);
    if (picture.empty()) continue;
    for (auto& source : image->sources) {
      // CRC 0 is a texture without content, never a creator's target.
      if (!source->valid || !source->pending || source->textureCrcSW == 0) continue;
      if (!indexed) {
        for (auto& [name, texture] : context->textures)
          if (texture->crc != 0) byCrc.emplace(texture->crc, std::make_pair(name, texture.get()));
        indexed = true;
      }
      auto match = byCrc.find(source->textureCrcSW);
      if (match == byCrc.end() || !context->boundThisFrame.count(match->second.first)) continue;
      const auto [name, texture] = match->second;
      if (image->isGif)
        tmapUpdateGif(context, texture, image.get(), source.get(), name, picture);
      else
        tmapLoadBitmap(context, texture, image.get(), source.get(), name, picture);
    }
  }
}

void onEglDestroyContext(uint64_t ctx) {
  guarded("tmapOnEglDestroyContext", [&] { g_tmap.contexts.erase(ctx); });
}

}  // namespace

void tmapInit(TmapGlHooks* hooks) {
  tmapSetSharedFolder(utlGetSharedFolderDir());
  if (!hooks) return;
  hooks->onInit = onInit;
  hooks->onEglCreateContext = onEglCreateContext;
  hooks->onTexImage2D = onTexImage2D;
  hooks->onTexStorage2D = onTexStorage2D;
  hooks->onTexSubImage2D = onTexSubImage2D;
  hooks->reserved5 = [] {};
  hooks->reserved6 = [] {};
  hooks->onBindTexture = onBindTexture;
  hooks->onDeleteTexture = onDeleteTexture;
  hooks->onFrameEnd = onFrameEnd;
  hooks->onEglDestroyContext = onEglDestroyContext;
}

uint32_t tmapComputeTextureCrc(int32_t width, int32_t height, uint32_t format, uint32_t type, const void* pixels) {
  if (!pixels || width < 1 || height < 1) return 0;
  const uint32_t pixelSize = tmapComputePixelSize(format, type);
  if (pixelSize == 0) return 0;
  const size_t bytes = size_t(width) * size_t(height) * pixelSize;
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), static_cast<const Bytef*>(pixels), bytes));
}

void tmapRearmSources(uint32_t crc) {
  if (crc == 0) return;
  std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
  for (auto& image : g_tmap.images) {
    if (image->sources.empty() || image->sprite.empty()) continue;
    for (auto& source : image->sources)
      if (source->valid && !source->pending && source->textureCrcSW == crc) source->pending = true;
  }
}

bool tmapHasUserFiles(const std::string& package) {
  if (package.empty() || !appcIsValidPackageName(package)) return false;
  std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
  const std::string path = utlPathUnder(g_tmap.tmapFolder, {"UserFiles", package});
  std::error_code ec;
  const bool exists = !path.empty() && std::filesystem::exists(path, ec);
  if (ec) XLOGF_E("exists {} failed: {}", path, ec.message());
  return exists && !ec;
}

void tmapRestoreTexture(uint32_t name, TmapTexture* texture, TmapContext* context) {
  if (!texture->restorePending || (texture->savedPixels.empty() && texture->savedLevels.empty())) return;
  texture->restorePending = false;
  const uint32_t previous = tmapGetBoundTexture(context);
  g_tmap.gl.glBindTexture(texture->target, name);
  // The copy is the whole base level, so the whole level is written back.
  if (!texture->savedPixels.empty())
    g_tmap.gl.glTexSubImage2D(texture->target, texture->level, 0, 0, texture->levelWidth, texture->levelHeight,
                              texture->format, texture->type, texture->savedPixels.data());
  for (int32_t level : texture->otherLevels) {
    auto saved = texture->savedLevels.find(level);
    auto size = texture->levelSizes.find(level);
    if (level <= texture->level || saved == texture->savedLevels.end() || size == texture->levelSizes.end()) continue;
    g_tmap.gl.glTexSubImage2D(texture->target, level, 0, 0, size->second.first, size->second.second, texture->format,
                              texture->type, saved->second.data());
  }
  g_tmap.gl.glBindTexture(texture->target, previous);
}
