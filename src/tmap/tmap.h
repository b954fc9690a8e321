// Texture replacement: the hooks the renderer library calls on the guest's texture operations, and
// the host GL entry points it hands over for reading and rewriting textures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Host GL entry points, callable on the renderer's thread from inside a hook. Only 0, 7 and 8 are used.
struct TmapGlFunctions {
  void (*glGetTexImage)(uint32_t target, int32_t level, uint32_t format, uint32_t type, void* pixels);
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void (*glBindTexture)(uint32_t target, uint32_t texture);
  void (*glTexSubImage2D)(uint32_t target, int32_t level, int32_t xOffset, int32_t yOffset, int32_t width,
                          int32_t height, uint32_t format, uint32_t type, const void* pixels);
};
static_assert(sizeof(TmapGlFunctions) == 9 * sizeof(void*));
static_assert(offsetof(TmapGlFunctions, glBindTexture) == 7 * sizeof(void*));
static_assert(offsetof(TmapGlFunctions, glTexSubImage2D) == 8 * sizeof(void*));

// Called by the renderer on its GL thread. ctx is the renderer's handle of a guest GL context.
// Entries 5 and 6 are empty functions the renderer may call without arguments.
struct TmapGlHooks {
  void (*onInit)(const TmapGlFunctions* gl);
  void (*onEglCreateContext)(uint64_t ctx);
  void (*onTexImage2D)(uint64_t ctx, uint32_t target, int32_t level, int32_t internalFormat, int32_t width,
                       int32_t height, int32_t border, uint32_t format, uint32_t type, const void* pixels);
  void (*onTexStorage2D)(uint64_t ctx, uint32_t target, int32_t levels, uint32_t internalFormat, int32_t width,
                         int32_t height);
  void (*onTexSubImage2D)(uint64_t ctx, uint32_t target, int32_t level, int32_t xOffset, int32_t yOffset,
                          int32_t width, int32_t height, uint32_t format, uint32_t type, const void* pixels);
  void (*reserved5)();
  void (*reserved6)();
  void (*onBindTexture)(uint64_t ctx, uint32_t target, uint32_t texture);
  void (*onDeleteTexture)(uint64_t ctx, uint32_t texture);
  void (*onFrameEnd)(uint64_t ctx);
  void (*onEglDestroyContext)(uint64_t ctx);
};
static_assert(sizeof(TmapGlHooks) == 11 * sizeof(void*));
static_assert(offsetof(TmapGlHooks, onTexStorage2D) == 3 * sizeof(void*));
static_assert(offsetof(TmapGlHooks, onBindTexture) == 7 * sizeof(void*));
static_assert(offsetof(TmapGlHooks, onEglDestroyContext) == 10 * sizeof(void*));

// ---- Texture and sprite map files ----
// Per Android package, "texturemap.cfg" lists the images a creator can replace and the guest textures
// (by content CRC) each is drawn into; "spritemap.cfg" says which sprite each image shows. Everything
// below lives in `g_tmap` and is used under its lock. Switched by "lkv.feature.clip_forge".

// One guest texture an image is drawn into, and the rectangle in it.
struct TmapSource {
  uint32_t textureCrcSW = 0;  // key by which a guest texture is recognised
  uint32_t textureCrcHW = 0;  // kept, never compared
  int32_t width = 0;
  int32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool valid = false;   // the rectangle lies inside width x height and is not empty
  bool pending = true;  // the picture still has to be uploaded into the texture
  uint64_t gifFrameShown = 0;  // the GIF's frame (its change count) last uploaded here
};

// ---- Animated GIFs ----

struct GifFileType;
struct SavedImage;

struct TmapColour {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

// A 32-bit canvas: each pixel holds the bytes R, G, B, A in memory order, rows top to bottom.
class TmapBitmap {
 public:
  virtual ~TmapBitmap() = default;
  void allocate();  // width x height pixels when none are allocated and the product is not 0
  // Every pixel gets the colour; below alpha 255 the colour channels are first scaled by alpha / 256.
  void fill(TmapColour colour);
  uint32_t* pixelAt(uint32_t x, uint32_t y) { return pixels.get() + size_t(y) * width + x; }
  size_t pixelCount() const { return size_t(width) * height; }
  uint32_t* data() { return pixels.get(); }
  bool hasData() const { return pixels != nullptr; }
  bool isValid() const { return width > 0 && height > 0 && pixels; }
  void release() { pixels.reset(); }
  void swap(TmapBitmap& other);

  uint32_t width = 0;
  uint32_t height = 0;
  std::unique_ptr<uint32_t[]> pixels;
};

// Plays one GIF file: a time position, the frame shown at it and the composed canvas of that frame.
class TmapGif {
 public:
  // Limits of a GIF from the guest's folder, checked before and after reading it.
  static constexpr int kMaxSide = 4096;
  static constexpr int kMaxFrames = 4096;
  static constexpr uint64_t kMaxDecodedPixels = 1ull << 28;
  // Logical screen x frame count: what one run of the animation may compose (a frame that restores
  // the previous picture copies the whole canvas).
  static constexpr uint64_t kMaxComposedPixels = 1ull << 28;

  struct FrameControl {
    bool transparent = false;
    int transparentIndex = -1;
    int disposal = 0;
  };
  struct Frame {
    TmapBitmap* canvas = nullptr;
    int32_t delay = -1;
    int32_t index = -1;
  };
  struct Info {
    int32_t duration = 0, width = 0, height = 0, reserved = 0;
  };

  TmapGif() = default;
  ~TmapGif();
  TmapGif(const TmapGif&) = delete;
  TmapGif& operator=(const TmapGif&) = delete;

  // Reads the guest's file `path` (tmapReadGuestFile) and decodes it: non-zero on success.
  int init(const std::string& path);
  // The same for a file's bytes, read already; `path` names it in log lines.
  int initFromBytes(const std::string& bytes, const std::string& path);
  bool advance(uint32_t intervalUs);  // true when the frame shown changes
  bool seek(uint32_t ms);
  int32_t seekNoWrap(uint32_t ms);  // the frame shown at ms, without storing it or wrapping
  TmapBitmap* currentFrame();
  Frame frameAt(int32_t index);
  int32_t frameDelay(int32_t frame);
  int32_t getDuration();
  int32_t getWidth();
  int32_t getHeight();
  uint32_t getPosition() const { return positionMs_; }
  Info getInfo();

  bool render(TmapBitmap& canvas);
  void dispose(TmapBitmap& canvas, int32_t previous, int32_t current, TmapBitmap& backup, TmapColour colour);
  void drawFrame(TmapBitmap& canvas, int32_t frame);
  FrameControl frameControl(int32_t frame) const;
  bool needsDisposal(int32_t frame) const;
  static bool rectContains(const SavedImage& outer, const SavedImage& inner);
  static void fillRect(TmapBitmap& canvas, const SavedImage& frame, TmapColour colour);

 private:
  void computeInfo();
  int32_t frameCount() const;

  GifFileType* gif_ = nullptr;
  int32_t totalMs_ = -1;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint32_t positionMs_ = 0xFFFFFFFFu;
  bool dirty_ = true;
  TmapBitmap canvas_;
  TmapBitmap backup_;
  int32_t targetFrame_ = -1;
  int32_t renderedFrame_ = -1;
  TmapColour fill_;  // background of this player
};

// One GIF file as decoded once for every image that shows it (see tmap_gif.cpp).
struct TmapGifFile;

struct TmapImage {
  std::string imageId;
  std::vector<std::unique_ptr<TmapSource>> sources;
  bool flip = false;
  std::string sprite;     // a checked single path component, or empty
  bool original = true;   // true keeps the guest's texture
  bool isGif = false;
  // 0: GIF not opened yet, 1: opened, 2: refused (not tried again until the file changes), 3: being
  // decoded by the decoding pool
  int32_t gifState = 0;
  std::array<int64_t, 3> gifStamp{};       // the file (inode, size, change time) when it was opened
  std::shared_ptr<TmapGifFile> gifFile;    // shared with every other image of the same file
};

// The guest's decoded GIFs (their frames and canvases) come from one running total per player: a file
// that would take it past the limit is refused (one W line until a file fits again), and each file is
// decoded once, shared by every image that shows it, by a pool of a few threads.
inline constexpr uint64_t kTmapMaxDecodedBytes = 256ull << 20;
// The bytes the decoded GIFs hold now, and the limit (tests lower it; 0 goes back to the default).
uint64_t tmapDecodedBytes();
void tmapSetDecodedBytesLimit(uint64_t bytes);
// Holds `bytes` of the total while it lives (a still picture being decoded); taken() is false, with the
// one W line, when they were past it.
class TmapDecodedBytes {
 public:
  TmapDecodedBytes(uint64_t bytes, const std::string& path);
  ~TmapDecodedBytes();
  TmapDecodedBytes(const TmapDecodedBytes&) = delete;
  TmapDecodedBytes& operator=(const TmapDecodedBytes&) = delete;
  bool taken() const { return taken_; }

 private:
  uint64_t bytes_;
  bool taken_;
};

// ---- Texture records kept by the hooks ----

// One guest 2D texture; all fields zero when created.
struct TmapTexture {
  uint32_t crc = 0;         // CRC of the upload that defined the content; 0 = no content yet
  uint32_t target = 0;      // GL_TEXTURE_2D
  int32_t level = 0;        // level of that upload: the base level for replacement
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;        // size of that upload
  int32_t height = 0;
  int32_t levelWidth = 0;   // size of the whole level glGetTexImage returns for `level`
  int32_t levelHeight = 0;
  uint32_t format = 0;
  uint32_t type = 0;
  uint32_t pixelSize = 0;   // bytes per pixel of format and type
  std::set<int32_t> otherLevels;
  std::vector<uint8_t> savedPixels;  // the guest's whole base level, empty until the first replacement
  bool restorePending = false;
  // Size of every level the guest defined (glTexImage2D or glTexStorage2D): read-backs are sized by it.
  std::map<int32_t, std::pair<int32_t, int32_t>> levelSizes;
  // The guest's own pixels of other levels, each read whole before a picture is first drawn into it.
  std::map<int32_t, std::vector<uint8_t>> savedLevels;
};

// One guest GL context.
struct TmapContext {
  std::map<uint32_t, std::unique_ptr<TmapTexture>> textures;
  bool enabled = true;
  uint64_t handle = 0;
  uint64_t lastFrameUs = 0;
  uint32_t frameIntervalUs = 0;
  std::set<uint32_t> boundThisFrame;
};

struct TmapState {
  TmapGlFunctions gl{};  // the renderer's host GL entry points (the module's own copy)
  std::map<uint64_t, std::unique_ptr<TmapContext>> contexts;
  std::recursive_mutex lock;
  std::string currentPackage;
  std::string sharedFolder;  // ends without a separator
  std::string tmapFolder;    // sharedFolder + "/Tmap"
  std::vector<std::unique_ptr<TmapImage>> images;
  std::string csid;          // creator share id of the last shared creator data
  std::string sharePackage;  // package of the last shared creator data
  // Sprite name -> its picture's path, empty when the name is refused or the file is missing; asked
  // once per load of the maps.
  std::map<std::string, std::string> spritePaths;
};

extern TmapState g_tmap;

// ---- The hooks ----

// Fills the eleven entries handed to the renderer and takes the shared folder (once, before the
// renderer is loaded).
void tmapInit(TmapGlHooks* hooks);
// CRC-32 of width x height tightly packed pixels of format and type; 0 without pixels or a known size.
uint32_t tmapComputeTextureCrc(int32_t width, int32_t height, uint32_t format, uint32_t type, const void* pixels);
// Makes the applied sources of texture content `crc` pending again (nothing for 0).
void tmapRearmSources(uint32_t crc);
// The package has a UserFiles folder under the texture maps' folder.
bool tmapHasUserFiles(const std::string& package);
// Puts the guest's saved pixels back into texture `name` when a restore is pending.
void tmapRestoreTexture(uint32_t name, TmapTexture* texture, TmapContext* context);

// Sets sharedFolder and tmapFolder (once at start-up; tests point it at their own folder).
void tmapSetSharedFolder(const std::string& sharedFolder);

// The picture of a sprite: tmapFolder/Resources/<sprite>/sprite; empty when the name is refused.
std::string tmapSpritePath(const std::string& sprite);

// Files the guest (or a download into its shared folder) leaves for the maps: the map files and the
// sprites' pictures, read whole through one descriptor below the shared folder (utlReadBelow: no
// link, no pipe, no second name, nothing waited for), at most maxBytes. False with the reason else.
bool tmapReadGuestFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* error);
// A map file holds names and rectangles: one larger than this is refused unread.
inline constexpr uint64_t kTmapMaxMapFileBytes = 8ull << 20;
// At most this many images of a texture map, and entries of a sprite map, are used (one W line).
inline constexpr size_t kTmapMaxMapEntries = 4096;
// At most this many sources of one image, and of all images of a texture map, are used (one W line).
inline constexpr size_t kTmapMaxSourcesPerImage = 64;
inline constexpr size_t kTmapMaxSources = 16384;

// Each reads and indexes its file outside g_tmap's lock (the renderer's hooks wait on it) and swaps the
// result in whole; loads run one at a time. A load of a package other than the one shown (once one is)
// installs nothing and returns false.
bool tmapLoadTextureMapCfg(const std::string& package);
bool tmapLoadSpriteMapCfg(const std::string& package);
bool tmapFindSpriteMapCfgPath(const std::string& package, std::string* path);
void tmapOnActivityDisplayed(const std::string& package, bool force);
void tmapOnGetShareData(const std::string& csid, const std::string& package);

// ---- Replacement pictures ----

// Uploads use unsigned bytes, RGB into textures of 3 bytes per pixel and RGBA into all others.
inline constexpr uint32_t kTmapGlUnsignedByte = 0x1401;
inline constexpr uint32_t kTmapGlRgb = 0x1907;
inline constexpr uint32_t kTmapGlRgba = 0x1908;

inline constexpr uint64_t kTmapMaxPictureFileBytes = 32ull << 20;
inline constexpr int kTmapMaxPictureSide = 4096;
// A progressive JPEG of more scans than this is refused before decoding (pictures in use have ten or so).
inline constexpr int kTmapMaxJpegScans = 100;

// Bytes per pixel of a GL format and type; 0 with an error line for a pair not known.
uint32_t tmapComputePixelSize(uint32_t format, uint32_t type);
// The 2D texture bound in a context (0 when none or the renderer is not loaded).
uint32_t tmapGetBoundTexture(const TmapContext* context);

// A decoded picture: 8 bits per channel, channels interleaved, rows top to bottom.
struct TmapPicture {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
};
// Reads a PNG, JPEG, BMP or GIF (first frame) of at most 32 MiB and 4096 x 4096 pixels, checked before
// decoding, in its own channel count; `flip` turns it upside down. False (with a reason) otherwise.
// The file is one of the guest's (tmapReadGuestFile); the decoders are the system's image readers,
// each only for the format the file's first bytes announce.
bool tmapDecodePicture(const std::string& path, bool flip, TmapPicture* out, std::string* error);
// The same for a file's bytes.
bool tmapDecodePictureBytes(const std::string& bytes, bool flip, TmapPicture* out, std::string* error);
// Linear resize of each channel to exactly width x height (boundary 0, no centring).
TmapPicture tmapResizePicture(const TmapPicture& picture, int width, int height);
// 3 -> 4 adds alpha 255, 4 -> 3 drops alpha, equal counts pass; false for any other pair.
bool tmapConvertChannels(TmapPicture* picture, int channels);

// Reads the guest's whole base level into savedPixels once, before the first replacement.
void tmapSaveGuestPixels(TmapTexture* texture);
// The source's rectangle lies inside the texture's base level (a map file may list any numbers).
bool tmapSourceFitsTexture(const TmapTexture* texture, const TmapSource* source);

// Draws the sprite at `path` into source's rectangle of the texture's base level (and its other
// levels), saving the guest's base level first. False when the picture cannot be decoded.
bool tmapLoadBitmap(TmapContext* context, TmapTexture* texture, TmapImage* image, TmapSource* source, uint32_t name,
                    const std::string& path);
void tmapLoadMipmap(TmapTexture* texture, TmapSource* source, const TmapPicture& picture, uint32_t format,
                    uint32_t type);

// Draws the GIF's current frame into source's rectangle of the texture's base level when the frame
// changed with the context's last frame interval. The source stays pending: the animation goes on.
bool tmapUpdateGif(TmapContext* context, TmapTexture* texture, TmapImage* image, TmapSource* source, uint32_t name,
                   const std::string& path);
