// Texture and sprite map files: places, reading and the load on a package switch.
#include "tmap/tmap.h"

#include <algorithm>
#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "appc/appc.h"
#include "conf/conf.h"
#include "utl/utl.h"
#include "utl/utl_take_file.h"
#include "xcs/xcs.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_TMAP;

namespace fs = std::filesystem;

TmapState g_tmap;

void tmapSetSharedFolder(const std::string& sharedFolder) {
  std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
  std::string folder = sharedFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  g_tmap.sharedFolder = folder;
  g_tmap.tmapFolder = folder + "/Tmap";
}

namespace {
// The guest may show its first activity before the player's graphics start-up ran tmapInit: the maps'
// places are then taken here.
void takeSharedFolderIfUnset() {
  if (g_tmap.sharedFolder.empty()) tmapSetSharedFolder(utlGetSharedFolderDir());
}

}  // namespace

bool tmapReadGuestFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* error) {
  std::string root;
  {
    std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
    takeSharedFolderIfUnset();
    root = g_tmap.sharedFolder;
  }
  if (const int err = utlReadBelow(root, path, maxBytes, bytes)) {
    *error = utlReadBelowErrorText(err, maxBytes);
    return false;
  }
  return true;
}

std::string tmapSpritePath(const std::string& sprite) {
  std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
  return utlPathUnder(g_tmap.tmapFolder, {"Resources", sprite, "sprite"});
}

namespace {

// The guest writes the map files: read as its other files are (tmapReadGuestFile); a refusal throws
// as a file that cannot be parsed does.
boost::json::value readGuestJson(const std::string& path) {
  std::string text, error;
  if (!tmapReadGuestFile(path, kTmapMaxMapFileBytes, &text, &error)) throw std::runtime_error(path + " refused: " + error);
  return boost::json::parse(text);
}

// A path whose existence cannot be determined counts as missing.
bool pathExists(const std::string& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  if (ec) {
    XLOGF_E("exists {} failed: {}", path, ec.message());
    return false;
  }
  return exists;
}

uint32_t parseCrc(const std::string& text) {
  unsigned int value = 0;
  if (std::sscanf(text.c_str(), "0x%X", &value) != 1) return 0;
  return value;
}

// The "images" array of a map file; null when the file holds null or an object without "images".
// Throws on any other shape.
const boost::json::array* imagesOf(const boost::json::value& root) {
  if (root.is_null()) return nullptr;
  const boost::json::object& object = root.as_object();
  const boost::json::value* images = object.if_contains("images");
  if (!images) return nullptr;
  return &images->as_array();
}

// One image of a texture map, with at most kTmapMaxSourcesPerImage of its sources and no more than
// `budget` sources left for the whole map (taken from it); `dropped` counts the sources left out.
std::unique_ptr<TmapImage> readImage(const boost::json::value& element, size_t* budget, size_t* dropped) {
  auto image = std::make_unique<TmapImage>();
  image->imageId = xjsonGetString(element, "imageId");
  if (const boost::json::value* sources = element.as_object().if_contains("sources")) {
    const boost::json::array& all = sources->as_array();
    const size_t taken = std::min({all.size(), kTmapMaxSourcesPerImage, *budget});
    *budget -= taken;
    *dropped += all.size() - taken;
    image->sources.reserve(taken);
    for (size_t k = 0; k < taken; ++k) {
      const boost::json::value& entry = all[k];
      auto source = std::make_unique<TmapSource>();
      source->textureCrcSW = parseCrc(xjsonGetString(entry, "textureCrcSW", "-1"));
      source->textureCrcHW = parseCrc(xjsonGetString(entry, "textureCrcHW", "-1"));
      source->width = xjsonGetInt(entry, "width", 0);
      source->height = xjsonGetInt(entry, "height", 0);
      source->x = xjsonGetInt(entry, "x", 0);
      source->y = xjsonGetInt(entry, "y", 0);
      source->w = xjsonGetInt(entry, "w", 0);
      source->h = xjsonGetInt(entry, "h", 0);
      // 64-bit sums: a rectangle near INT32_MAX must not wrap into range.
      source->valid = source->x >= 0 && source->y >= 0 && source->w >= 1 && source->h >= 1 && source->width >= 1 &&
                      source->height >= 1 && int64_t{source->x} + source->w <= source->width &&
                      int64_t{source->y} + source->h <= source->height;
      source->pending = true;
      image->sources.push_back(std::move(source));
    }
  }
  image->flip = xjsonGetBool(element, "flip", false);
  return image;
}

}  // namespace

namespace {

// Loads run one at a time, apart from the renderer's lock: a map file is read and indexed before that
// lock is taken, and only the swap of the result is done under it.
std::mutex& loadMutex() {
  static std::mutex mutex;
  return mutex;
}

// The first kTmapMaxMapEntries of a map file's array; one W line for the rest.
size_t boundedEntries(const boost::json::array& entries, const char* function, const std::string& path) {
  if (entries.size() <= kTmapMaxMapEntries) return entries.size();
  XLOGF_W("{}: {} has {} entries; only the first {} are used", function, path, entries.size(), kTmapMaxMapEntries);
  return kTmapMaxMapEntries;
}

}  // namespace

bool tmapLoadTextureMapCfg(const std::string& package) {
  std::lock_guard<std::mutex> loading(loadMutex());
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
    takeSharedFolderIfUnset();
    path = appcIsValidPackageName(package) ? utlPathUnder(g_tmap.tmapFolder, {"UserFiles", package, "texturemap.cfg"})
                                           : std::string();
  }
  // Read and indexed outside the lock; a file that fails part way keeps the images read before.
  std::vector<std::unique_ptr<TmapImage>> images;
  bool ok = false;
  if (path.empty()) {
    XLOGF_E("{}: refused package name \"{}\"", __func__, package);
  } else if (!pathExists(path)) {
    XLOGF_E("{}: texturemap cfg file {} not exist", __func__, path);
  } else {
    try {
      const boost::json::value root = readGuestJson(path);
      if (const boost::json::array* entries = imagesOf(root)) {
        const size_t count = boundedEntries(*entries, __func__, path);
        images.reserve(count);
        size_t budget = kTmapMaxSources, dropped = 0;
        for (size_t k = 0; k < count; ++k) images.push_back(readImage((*entries)[k], &budget, &dropped));
        if (dropped)
          XLOGF_W("{}: {}: {} sources left out (at most {} an image, {} in all)", __func__, path, dropped,
                  kTmapMaxSourcesPerImage, kTmapMaxSources);
        ok = true;
      }
    } catch (const std::exception& e) {
      XLOGF_E("{} : failed to parse json cfg: package {}, error {}", __func__, package, e.what());
    }
  }
  std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
  // The game shown changed while the file was read: its own load installs its maps.
  if (!g_tmap.currentPackage.empty() && g_tmap.currentPackage != package) {
    XLOGF_I("{}: {} is no longer shown; its maps are not installed", __func__, package);
    return false;
  }
  // Replaced textures get the guest's own pixels back at the next frame.
  for (auto& [handle, context] : g_tmap.contexts)
    for (auto& [name, texture] : context->textures)
      if (!texture->savedPixels.empty() || !texture->savedLevels.empty()) texture->restorePending = true;
  g_tmap.images.swap(images);
  g_tmap.spritePaths.clear();
  return ok;
}

bool tmapFindSpriteMapCfgPath(const std::string& package, std::string* path) {
  std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
  path->clear();
  takeSharedFolderIfUnset();
  if (!appcIsValidPackageName(package)) {
    XLOGF_E("{}: refused package name \"{}\"", __func__, package);
    return false;
  }
  if (!g_tmap.csid.empty() && package == g_tmap.sharePackage) {
    // The shared creator's copy; no fallback to the signed-in creator's one.
    *path = utlPathUnder(g_tmap.sharedFolder, {"Share", g_tmap.csid, "Tmap", package, "spritemap.cfg"});
    if (path->empty()) return false;
    XLOGF_I("{}: share spritemapCfgFile = {}", __func__, *path);
    return pathExists(*path);
  }
  const std::string hash = xcsUserGetHash();
  *path = utlPathUnder(g_tmap.sharedFolder, {"CsUsers", hash, "Tmap", package, "spritemap.cfg"});
  if (path->empty()) return false;
  XLOGF_I("{}: cs user spritemapCfgFile = {}", __func__, *path);
  if (!pathExists(*path)) {
    XLOGF_E("{}: spritemap cfg file not exist: g_tmap.csid = {}, xcsUserGetHash = {}", __func__, g_tmap.csid, hash);
    return false;
  }
  return true;
}

bool tmapLoadSpriteMapCfg(const std::string& package) {
  std::lock_guard<std::mutex> loading(loadMutex());
  {
    std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
    g_tmap.spritePaths.clear();
  }
  std::string path;
  if (!tmapFindSpriteMapCfgPath(package, &path)) return false;
  // The entries are read outside the lock, in order; a file that fails part way applies those before.
  struct Entry {
    std::string imageId, sprite;
    bool original = false, isGif = false;
  };
  std::vector<Entry> entries;
  bool ok = false;
  try {
    const boost::json::value root = readGuestJson(path);
    const boost::json::array* list = imagesOf(root);
    if (!list) return false;
    const size_t count = boundedEntries(*list, __func__, path);
    entries.reserve(count);
    for (size_t k = 0; k < count; ++k) {
      const boost::json::value& element = (*list)[k];
      Entry e;
      e.imageId = xjsonGetString(element, "imageId");
      e.sprite = xjsonGetString(element, "sprite");
      e.original = xjsonGetBool(element, "original", false);
      e.isGif = xjsonGetBool(element, "isGif", false);
      if (!e.sprite.empty() && !utlIsSafeComponent(e.sprite)) {
        // The entry still applies, but with no picture the image keeps the guest's texture.
        XLOGF_E("{}: refused sprite name \"{}\" of image {}", __func__, xlogEscape(e.sprite), xlogEscape(e.imageId));
        e.sprite.clear();
      }
      entries.push_back(std::move(e));
    }
    ok = true;
  } catch (const std::exception& e) {
    XLOGF_E("{} : failed to parse json cfg: package {}, error {}", __func__, package, e.what());
  }
  std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
  if (!g_tmap.currentPackage.empty() && g_tmap.currentPackage != package) {
    XLOGF_I("{}: {} is no longer shown; its sprites are not applied", __func__, package);
    return false;
  }
  // The last entry of each id wins; each image then takes its id's entry: time linear in both lists,
  // however many images share an id.
  std::unordered_map<std::string_view, const Entry*> lastById;
  lastById.reserve(entries.size());
  for (const Entry& e : entries) lastById[e.imageId] = &e;
  for (auto& image : g_tmap.images) {
    image->gifFile.reset();
    image->gifState = 0;
    const auto it = lastById.find(image->imageId);
    if (it == lastById.end()) continue;
    image->original = it->second->original;
    image->isGif = it->second->isGif;
    image->sprite = it->second->sprite;
  }
  return ok;
}

// The maps are loaded without the renderer's lock held (see tmapLoadTextureMapCfg).
void tmapOnActivityDisplayed(const std::string& package, bool force) {
  if (!confGetBool("lkv.feature.clip_forge")) return;
  XLOGF_I("[{}] package:{}, force:{}", __func__, xlogEscape(package), force);
  {
    std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
    if (package == g_tmap.currentPackage && !force) return;
    g_tmap.currentPackage = package;
  }
  // One texture and sprite load at a time: a load of a game no longer shown installs nothing.
  static std::mutex oneLoad;
  std::lock_guard<std::mutex> loading(oneLoad);
  if (tmapLoadTextureMapCfg(package)) tmapLoadSpriteMapCfg(package);
}

void tmapOnGetShareData(const std::string& csid, const std::string& package) {
  XLOGF_I("[{}] csid:{}, pkg:{}", __func__, xlogEscape(csid), xlogEscape(package));
  bool reload = false;
  {
    std::lock_guard<std::recursive_mutex> guard(g_tmap.lock);
    reload = csid == "0" && g_tmap.csid != "0";
    g_tmap.csid = csid;
    g_tmap.sharePackage = package;
  }
  if (reload) tmapOnActivityDisplayed(package, true);
}
