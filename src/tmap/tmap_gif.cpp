// Animated GIFs: the player that composes frames on a 32-bit canvas, and its upload into textures.
#include <gif_lib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "tmap/tmap.h"
#include "xpl/xlog_limit.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_TMAP;

namespace {

constexpr int kGraphicControl = 0xF9;
constexpr int32_t kMinFrameMs = 50;
// Each code of a frame's compressed data takes at least one bit and stands for one string of the
// decoder's table of 4096, none longer than the table: the most pixels one byte of it can give.
constexpr uint64_t kMostPixelsPerDataByte = 8 * 4096;

uint32_t pack(TmapColour c) {
  uint32_t v;
  const uint8_t bytes[4] = {c.r, c.g, c.b, c.a};
  std::memcpy(&v, bytes, 4);
  return v;
}

// A GIF's bytes read by giflib from memory: the file was read once, through one descriptor.
struct GifBytes {
  const std::string* bytes;
  size_t pos = 0;
};

int readGifBytes(GifFileType* gif, GifByteType* to, int n) {
  auto* in = static_cast<GifBytes*>(gif->UserData);
  const size_t k = std::min(size_t(std::max(n, 0)), in->bytes->size() - in->pos);
  std::memcpy(to, in->bytes->data() + in->pos, k);
  in->pos += k;
  return int(k);
}

GifFileType* openGifBytes(GifBytes* in) {
  int error = 0;
  return DGifOpen(in, readGifBytes, &error);
}

// Walks the records of a GIF without decoding a pixel: the logical screen and every frame's rectangle
// within the side limit, frames and their pixels within the caps. Nothing is allocated for a frame's
// raster here; the slurp that decodes them runs only after a walk that passed, so a small file that
// announces a huge frame costs the walk alone.
bool tmapGifFramesFit(const std::string& bytes, const std::string& path, uint64_t* framePixels = nullptr,
                      uint64_t* screenPixels = nullptr) {
  GifBytes in{&bytes};
  GifFileType* gif = openGifBytes(&in);
  if (!gif) return false;
  const uint64_t screen = uint64_t(std::max(gif->SWidth, 0)) * uint64_t(std::max(gif->SHeight, 0));
  if (screenPixels) *screenPixels = screen;
  bool ok = gif->SWidth <= TmapGif::kMaxSide && gif->SHeight <= TmapGif::kMaxSide;
  uint64_t pixels = 0;
  uint64_t frames = 0;
  while (ok) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) {
      ok = false;
    } else if (type == TERMINATE_RECORD_TYPE) {
      break;
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      ok = DGifGetImageDesc(gif) == GIF_OK;
      const GifImageDesc& d = gif->Image;
      pixels += ok ? uint64_t(std::max(d.Width, 0)) * uint64_t(std::max(d.Height, 0)) : 0;
      ++frames;
      if (ok && (d.Width > TmapGif::kMaxSide || d.Height > TmapGif::kMaxSide || frames > TmapGif::kMaxFrames ||
                 pixels > TmapGif::kMaxDecodedPixels || screen * frames > TmapGif::kMaxComposedPixels)) {
        XLOGF_E("{}: frame {} of {} ({}x{} at {},{} on a {}x{} screen) is past the limits", "init", frames - 1, path,
                d.Width, d.Height, d.Left, d.Top, gif->SWidth, gif->SHeight);
        ok = false;
      }
      int codeSize = 0;
      GifByteType* block = nullptr;
      uint64_t dataBytes = 0;
      if (ok) ok = DGifGetCode(gif, &codeSize, &block) == GIF_OK;
      while (ok && block) {
        dataBytes += block[0];
        ok = DGifGetCodeNext(gif, &block) == GIF_OK;
      }
      // The slurp takes the frame's whole raster before it decodes the data: a frame whose data could
      // never fill it is refused here.
      if (ok && uint64_t(d.Width) * uint64_t(d.Height) > dataBytes * kMostPixelsPerDataByte) {
        XLOGF_E("{}: frame {} of {} ({}x{}) has {} bytes of data, too few for its pixels", "init", frames - 1, path,
                d.Width, d.Height, dataBytes);
        ok = false;
      }
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      ok = DGifGetExtension(gif, &code, &block) == GIF_OK;
      while (ok && block) ok = DGifGetExtensionNext(gif, &block) == GIF_OK;
    }
  }
  DGifCloseFile(gif, nullptr);
  if (framePixels) *framePixels = pixels;
  return ok;
}

// A GIF whose frames hold at most this many pixels is decoded right on the renderer thread; a larger
// one on a thread of its own, while the texture keeps its picture.
constexpr uint64_t kTmapGifInlinePixels = 1u << 20;

// What identifies a version of a file: inode, size and change time; zeros when it is missing.
std::array<int64_t, 3> tmapFileStamp(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {int64_t(st.st_ino), int64_t(st.st_size), int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace

// ---- The running total, the decoding pool and the files shared by images ----

namespace {

std::atomic<uint64_t> g_decodedBytes{0};
std::atomic<uint64_t> g_decodedLimit{0};  // 0: kTmapMaxDecodedBytes
XlogOnChange g_decodedRefusals;           // one W line while files are refused

// Takes `bytes` from the player's total; false (and nothing taken) past the limit.
bool takeDecodedBytes(uint64_t bytes, const std::string& path) {
  const uint64_t set = g_decodedLimit.load();
  const uint64_t limit = set ? set : kTmapMaxDecodedBytes;
  uint64_t now = g_decodedBytes.load();
  do {
    if (bytes > limit || now > limit - bytes) {
      if (g_decodedRefusals.changed(1))
        XLOGF_W("{}: {} needs {} bytes decoded, past what the guest's pictures may hold ({} of {} in use); refused",
                "tmapDecodedBytes", xlogEscape(path), bytes, now, limit);
      return false;
    }
  } while (!g_decodedBytes.compare_exchange_weak(now, now + bytes));
  g_decodedRefusals.changed(0);
  return true;
}

void giveDecodedBytes(uint64_t bytes) { g_decodedBytes.fetch_sub(bytes); }

// A few threads decode the large GIFs of every image, in the order asked; a full queue takes no more
// (the image asks again at a later frame).
class TmapDecodePool {
 public:
  static constexpr int kThreads = 2;
  static constexpr size_t kMaxQueued = 32;

  bool submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobs_.size() >= kMaxQueued) return false;
    jobs_.push_back(std::move(job));
    if (threads_ < kThreads && threads_ < int(jobs_.size()) + busy_) {
      ++threads_;
      std::thread([this] { xthrSetName("tmap-gif"); run(); }).detach();
    }
    cond_.notify_one();
    return true;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return !jobs_.empty(); });
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      job();
      lock.lock();
      --busy_;
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int busy_ = 0;
};

TmapDecodePool& decodePool() {
  static auto* pool = new TmapDecodePool;  // its threads live as long as the process
  return *pool;
}

}  // namespace

// One version of a GIF file, decoded once for every image that shows it. It plays once per renderer
// frame (whichever image comes first advances it) and every source uploads each new frame once.
struct TmapGifFile {
  std::string path;
  std::array<int64_t, 3> stamp{};
  uint64_t bytes = 0;  // taken from the running total until the last image lets go

  std::mutex mutex;  // guards done and gif while the pool decodes
  bool done = false;
  bool refused = false;
  std::unique_ptr<TmapGif> gif;

  // Renderer thread only, once done.
  const TmapContext* advancedContext = nullptr;
  uint64_t advancedFrameUs = 0;
  uint64_t frameSerial = 0;  // counts the frames shown

  ~TmapGifFile() {
    if (bytes) giveDecodedBytes(bytes);
  }
};

namespace {

// The files in use by path; an entry goes with its last image.
std::mutex g_gifFilesMutex;
std::map<std::string, std::weak_ptr<TmapGifFile>>& gifFiles() {
  static auto* files = new std::map<std::string, std::weak_ptr<TmapGifFile>>;
  return *files;
}

// Decodes `bytes` into the file (on the calling thread) and marks it done.
void decodeInto(TmapGifFile& file, const std::string& bytes) {
  auto gif = std::make_unique<TmapGif>();
  const bool ok = gif->initFromBytes(bytes, file.path) != 0;
  std::lock_guard<std::mutex> lock(file.mutex);
  if (ok) file.gif = std::move(gif);
  file.refused = !ok;
  file.done = true;
}

// The shared file for `path` as it is now: the one in use when it is the same version, else a new one,
// read, checked, counted and decoded (or handed to the pool). Null when the pool cannot take it now.
std::shared_ptr<TmapGifFile> gifFileFor(const std::string& path, const std::array<int64_t, 3>& stamp) {
  std::lock_guard<std::mutex> lock(g_gifFilesMutex);
  auto& files = gifFiles();
  if (auto it = files.find(path); it != files.end()) {
    if (std::shared_ptr<TmapGifFile> file = it->second.lock(); file && file->stamp == stamp) return file;
  }
  for (auto it = files.begin(); it != files.end();) it = it->second.expired() ? files.erase(it) : std::next(it);
  auto file = std::make_shared<TmapGifFile>();
  file->path = path;
  file->stamp = stamp;
  uint64_t pixels = 0, screen = 0;
  // Read once, through one descriptor: the walk and the decode see the same bytes.
  std::string bytes, error;
  if (!tmapReadGuestFile(path, kTmapMaxPictureFileBytes, &bytes, &error) ||
      !tmapGifFramesFit(bytes, path, &pixels, &screen)) {
    XLOGF_E("{}: {} refused{}{}, not tried again until it changes", "tmapUpdateGif", path, error.empty() ? "" : ": ",
            error);
    file->done = file->refused = true;
  } else if (const uint64_t cost = bytes.size() + pixels + screen * 2 * sizeof(uint32_t);  // file, frames, canvases
             !takeDecodedBytes(cost, path)) {
    file->done = file->refused = true;
  } else {
    file->bytes = cost;
    if (pixels <= kTmapGifInlinePixels) {
      decodeInto(*file, bytes);
    } else if (!decodePool().submit([file, bytes = std::move(bytes)] { decodeInto(*file, bytes); })) {
      return nullptr;
    }
  }
  files[path] = file;
  return file;
}

}  // namespace

// ---- TmapBitmap ----

void TmapBitmap::allocate() {
  if (!pixels && pixelCount() != 0) pixels = std::make_unique<uint32_t[]>(pixelCount());
}

void TmapBitmap::fill(TmapColour colour) {
  if (colour.a < 255) {
    colour.r = uint8_t(colour.r * colour.a / 256);
    colour.g = uint8_t(colour.g * colour.a / 256);
    colour.b = uint8_t(colour.b * colour.a / 256);
  }
  if (pixels) std::fill_n(pixels.get(), pixelCount(), pack(colour));
}

void TmapBitmap::swap(TmapBitmap& other) {
  std::swap(width, other.width);
  std::swap(height, other.height);
  pixels.swap(other.pixels);
}

// ---- TmapGif ----

TmapGif::~TmapGif() {
  if (gif_) DGifCloseFile(gif_, nullptr);
}

int TmapGif::init(const std::string& path) {
  std::string bytes, error;
  if (!tmapReadGuestFile(path, kTmapMaxPictureFileBytes, &bytes, &error)) {
    XLOGF_E("{} DGifOpenFileName {} failed: {}", "init", path, error);
    return 0;
  }
  return initFromBytes(bytes, path);
}

int TmapGif::initFromBytes(const std::string& bytes, const std::string& path) {
  if (gif_) DGifCloseFile(gif_, nullptr);
  gif_ = nullptr;
  totalMs_ = -1;
  // The logical screen and each frame's rectangle are checked before any frame is decoded.
  GifBytes in{&bytes};
  GifFileType* gif = bytes.size() <= kTmapMaxPictureFileBytes && tmapGifFramesFit(bytes, path) ? openGifBytes(&in) : nullptr;
  int slurped = 0;
  if (gif && gif->SWidth <= kMaxSide && gif->SHeight <= kMaxSide) slurped = DGifSlurp(gif);
  if (slurped == GIF_OK && gif->ImageCount > kMaxFrames) slurped = 0;
  if (slurped == GIF_OK && uint64_t(gif->SWidth) * uint64_t(gif->SHeight) * uint64_t(gif->ImageCount) > kMaxComposedPixels)
    slurped = 0;
  uint64_t pixels = 0;
  for (int i = 0; slurped == GIF_OK && i < gif->ImageCount; ++i)
    pixels += uint64_t(gif->SavedImages[i].ImageDesc.Width) * uint64_t(gif->SavedImages[i].ImageDesc.Height);
  if (!gif || slurped != GIF_OK || pixels > kMaxDecodedPixels) {
    XLOGF_E("{} DGifOpenFileName {} failed", "init", path);
    if (gif) DGifCloseFile(gif, nullptr);
    return 0;
  }
  gif->UserData = nullptr;  // the bytes are the caller's; the slurp took all it needs
  gif_ = gif;
  return slurped;
}

int32_t TmapGif::frameCount() const { return gif_ ? gif_->ImageCount : 0; }

int32_t TmapGif::frameDelay(int32_t frame) {
  if (!gif_ || frame < 0 || frame >= frameCount()) return -1;
  const SavedImage& image = gif_->SavedImages[frame];
  int32_t delay = 0;
  for (int k = 0; k < image.ExtensionBlockCount; ++k) {
    const ExtensionBlock& block = image.ExtensionBlocks[k];
    if (block.Function != kGraphicControl) continue;
    if (block.ByteCount >= 4) delay = (block.Bytes[1] + 256 * block.Bytes[2]) * 10;
    break;
  }
  return std::max(delay, kMinFrameMs);
}

void TmapGif::computeInfo() {
  if (totalMs_ != -1) return;
  if (!gif_) {
    totalMs_ = width_ = height_ = 0;
    return;
  }
  int64_t total = 0;
  for (int32_t i = 0; i < frameCount(); ++i) total += frameDelay(i);
  totalMs_ = int32_t(std::min<int64_t>(total, INT32_MAX));
  width_ = gif_->SWidth;
  height_ = gif_->SHeight;
}

int32_t TmapGif::getDuration() {
  computeInfo();
  return totalMs_;
}
int32_t TmapGif::getWidth() {
  computeInfo();
  return width_;
}
int32_t TmapGif::getHeight() {
  computeInfo();
  return height_;
}
TmapGif::Info TmapGif::getInfo() {
  computeInfo();
  return {totalMs_, width_, height_, 0};
}

bool TmapGif::advance(uint32_t intervalUs) {
  const uint32_t ms = static_cast<uint32_t>(intervalUs / 1000.0);
  if (ms > 1000) return false;  // a long pause does not jump the animation
  return seek(ms + positionMs_);
}

int32_t TmapGif::seekNoWrap(uint32_t ms) {
  int64_t sum = 0;
  for (int32_t i = 0; i < frameCount(); ++i) {
    sum += frameDelay(i);
    if (sum >= ms) return i;
  }
  return frameCount() - 1;
}

bool TmapGif::seek(uint32_t ms) {
  computeInfo();
  // An animation without time (no frames) stays where it is.
  if (totalMs_ == 0 && positionMs_ != 0xFFFFFFFFu) return false;
  if (totalMs_ > 0 && ms > uint32_t(totalMs_)) ms %= uint32_t(totalMs_);
  if (ms == positionMs_) return false;
  positionMs_ = ms;
  if (!gif_ || frameCount() == 0) return false;
  const int32_t frame = seekNoWrap(ms);
  targetFrame_ = frame;
  const bool changed = frame != renderedFrame_;
  if (changed) dirty_ = true;
  return changed;
}

TmapBitmap* TmapGif::currentFrame() {
  if (positionMs_ == 0xFFFFFFFFu) seek(0);
  if (dirty_) {
    if (!render(canvas_)) return nullptr;
    dirty_ = false;
  }
  return &canvas_;
}

TmapGif::Frame TmapGif::frameAt(int32_t index) {
  if (index < 0 || index >= frameCount()) return {&canvas_, -1, -1};
  targetFrame_ = index;
  render(canvas_);
  return {&canvas_, frameDelay(index), index};
}

TmapGif::FrameControl TmapGif::frameControl(int32_t frame) const {
  FrameControl control;
  if (!gif_ || frame < 0 || frame >= frameCount()) return control;
  const SavedImage& image = gif_->SavedImages[frame];
  for (int k = 0; k < image.ExtensionBlockCount; ++k) {
    const ExtensionBlock& block = image.ExtensionBlocks[k];
    if (block.Function != kGraphicControl || block.ByteCount != 4) continue;
    control.transparent = block.Bytes[0] & 1;
    control.disposal = (block.Bytes[0] >> 2) & 7;
    control.transparentIndex = control.transparent ? block.Bytes[3] : -1;
  }
  return control;
}

bool TmapGif::needsDisposal(int32_t frame) const {
  const int disposal = frameControl(frame).disposal;
  return disposal == 2 || disposal == 3;
}

bool TmapGif::rectContains(const SavedImage& outer, const SavedImage& inner) {
  const GifImageDesc& o = outer.ImageDesc;
  const GifImageDesc& i = inner.ImageDesc;
  return i.Left >= o.Left && i.Top >= o.Top && i.Left + i.Width <= o.Left + o.Width &&
         i.Top + i.Height <= o.Top + o.Height;
}

void TmapGif::fillRect(TmapBitmap& canvas, const SavedImage& frame, TmapColour colour) {
  const GifImageDesc& d = frame.ImageDesc;
  const int64_t x0 = std::max<int64_t>(d.Left, 0), y0 = std::max<int64_t>(d.Top, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{d.Left} + d.Width, canvas.width);
  const int64_t y1 = std::min<int64_t>(int64_t{d.Top} + d.Height, canvas.height);
  const uint32_t value = pack(colour);
  for (int64_t y = y0; y < y1; ++y)
    for (int64_t x = x0; x < x1; ++x) *canvas.pixelAt(uint32_t(x), uint32_t(y)) = value;
}

void TmapGif::dispose(TmapBitmap& canvas, int32_t previous, int32_t current, TmapBitmap& backup, TmapColour colour) {
  const int d = frameControl(previous).disposal;
  const FrameControl now = frameControl(current);
  if (d == 2 || d == 3) {
    const bool covered = !now.transparent && rectContains(gif_->SavedImages[current], gif_->SavedImages[previous]);
    if (!covered) {
      if (d == 2)
        fillRect(canvas, gif_->SavedImages[previous], colour);
      else
        canvas.swap(backup);
    }
  }
  if (now.disposal == 3 && backup.hasData() && canvas.hasData())
    std::memcpy(backup.data(), canvas.data(), canvas.pixelCount() * sizeof(uint32_t));
}

void TmapGif::drawFrame(TmapBitmap& canvas, int32_t frame) {
  const SavedImage& image = gif_->SavedImages[frame];
  const ColorMapObject* table = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif_->SColorMap;
  if (!table || table->ColorCount != (1 << table->BitsPerPixel) || !image.RasterBits) return;
  const int transparent = frameControl(frame).transparentIndex;
  const GifImageDesc& d = image.ImageDesc;
  const int64_t x0 = std::max<int64_t>(d.Left, 0), y0 = std::max<int64_t>(d.Top, 0);
  const int64_t x1 = std::min<int64_t>(int64_t{d.Left} + d.Width, canvas.width);
  const int64_t y1 = std::min<int64_t>(int64_t{d.Top} + d.Height, canvas.height);
  for (int64_t y = y0; y < y1; ++y) {
    const GifByteType* row = image.RasterBits + (y - d.Top) * d.Width;
    for (int64_t x = x0; x < x1; ++x) {
      const int index = row[x - d.Left];
      // The transparent index and an index past the table leave the canvas as it is.
      if (index == transparent || index >= table->ColorCount) continue;
      const GifColorType& c = table->Colors[index];
      *canvas.pixelAt(uint32_t(x), uint32_t(y)) = pack({c.Red, c.Green, c.Blue, 255});
    }
  }
}

bool TmapGif::render(TmapBitmap& canvas) {
  if (!gif_ || frameCount() == 0 || gif_->SWidth < 1 || gif_->SHeight < 1) return false;
  if (renderedFrame_ >= 0 && renderedFrame_ == targetFrame_) return true;
  int32_t start = renderedFrame_ + 1;
  if (renderedFrame_ < 0 || !canvas.hasData()) {
    for (TmapBitmap* b : {&canvas, &backup_}) {
      b->release();
      b->width = uint32_t(gif_->SWidth);
      b->height = uint32_t(gif_->SHeight);
      b->allocate();
    }
    start = 0;
  }
  if (start > targetFrame_) start = 0;
  const int32_t last = std::clamp(targetFrame_, 0, frameCount() - 1);
  TmapColour background;
  if (gif_->SColorMap && gif_->SBackGroundColor >= 0 && gif_->SBackGroundColor < gif_->SColorMap->ColorCount) {
    const GifColorType& c = gif_->SColorMap->Colors[gif_->SBackGroundColor];
    background = {c.Red, c.Green, c.Blue, 255};
  }
  for (int32_t i = start; i <= last; ++i) {
    if (i == 0) {
      if (!frameControl(0).transparent && gif_->SColorMap) fill_ = background;
      canvas.fill(fill_);
      backup_.fill(fill_);
    } else {
      dispose(canvas, i - 1, i, backup_, fill_);
    }
    if (i != last && needsDisposal(i)) continue;
    drawFrame(canvas, i);
  }
  renderedFrame_ = last;
  return true;
}

// ---- Upload ----

uint64_t tmapDecodedBytes() { return g_decodedBytes.load(); }

TmapDecodedBytes::TmapDecodedBytes(uint64_t bytes, const std::string& path)
    : bytes_(bytes), taken_(takeDecodedBytes(bytes, path)) {}

TmapDecodedBytes::~TmapDecodedBytes() {
  if (taken_) giveDecodedBytes(bytes_);
}

void tmapSetDecodedBytesLimit(uint64_t bytes) { g_decodedLimit = bytes; }

bool tmapUpdateGif(TmapContext* context, TmapTexture* texture, TmapImage* image, TmapSource* source, uint32_t name,
                   const std::string& path) {
  if (image->gifState == 2) {
    // Refused: tried again only once the file has changed.
    if (tmapFileStamp(path) == image->gifStamp) return true;
    image->gifState = 0;
  }
  if (image->gifState == 0) {
    image->gifStamp = tmapFileStamp(path);
    image->gifFile = gifFileFor(path, image->gifStamp);
    if (!image->gifFile) return true;  // the pool is full: asked again at a later frame
    image->gifState = 3;
  }
  if (image->gifState == 3) {
    std::lock_guard<std::mutex> lock(image->gifFile->mutex);
    if (!image->gifFile->done) return true;
    image->gifState = image->gifFile->refused ? 2 : 1;
  }
  if (image->gifState != 1) return true;  // the refused file is kept: its other images need not try it again
  TmapGifFile& file = *image->gifFile;
  // One step of the animation per renderer frame, whichever of its images comes first.
  if (file.advancedContext != context || file.advancedFrameUs != context->lastFrameUs || file.frameSerial == 0) {
    file.advancedContext = context;
    file.advancedFrameUs = context->lastFrameUs;
    if (file.gif->advance(context->frameIntervalUs) || file.frameSerial == 0) ++file.frameSerial;
  }
  if (source->gifFrameShown == file.frameSerial) return true;
  TmapBitmap* frame = file.gif->currentFrame();
  if (!frame || !frame->isValid()) return true;
  if (!tmapSourceFitsTexture(texture, source)) return true;
  source->gifFrameShown = file.frameSerial;
  const uint32_t previous = tmapGetBoundTexture(context);
  g_tmap.gl.glBindTexture(texture->target, name);
  tmapSaveGuestPixels(texture);
  if (uint32_t(source->w) == frame->width && uint32_t(source->h) == frame->height && texture->pixelSize == 4 &&
      !image->flip) {
    g_tmap.gl.glTexSubImage2D(texture->target, texture->level, source->x, source->y, source->w, source->h, kTmapGlRgba,
                              kTmapGlUnsignedByte, frame->data());
  } else {
    TmapPicture picture;
    picture.width = int(frame->width);
    picture.height = int(frame->height);
    picture.channels = 4;
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame->data());
    picture.pixels.assign(bytes, bytes + frame->pixelCount() * 4);
    if (picture.width != source->w || picture.height != source->h)
      picture = tmapResizePicture(picture, source->w, source->h);
    if (image->flip) {
      const size_t row = size_t(picture.width) * 4;
      for (int y = 0; y < picture.height / 2; ++y)
        std::swap_ranges(picture.pixels.begin() + y * row, picture.pixels.begin() + (y + 1) * row,
                         picture.pixels.begin() + (picture.height - 1 - y) * row);
    }
    if (texture->pixelSize == 3) tmapConvertChannels(&picture, 3);
    g_tmap.gl.glTexSubImage2D(texture->target, texture->level, source->x, source->y, source->w, source->h,
                              texture->pixelSize == 3 ? kTmapGlRgb : kTmapGlRgba, kTmapGlUnsignedByte, picture.pixels.data());
  }
  g_tmap.gl.glBindTexture(texture->target, previous);
  return true;
}
