// Image detection: the callbacks the renderer library calls on the guest's GL stream, and the host GL
// entry points it hands over for reading textures and uniforms back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

// Host GL entry points, callable on the renderer's thread with the callback's context current.
struct ImgdGlFunctions {
  void (*glGetTexImage)(uint32_t target, int32_t level, uint32_t format, uint32_t type, void* pixels);
  void (*glActiveTexture)(uint32_t texture);
  void (*glGetTexLevelParameteriv)(uint32_t target, int32_t level, uint32_t pname, int32_t* params);
  int32_t (*glGetUniformLocation)(uint32_t program, const char* name);
  void (*glGetUniformfv)(uint32_t program, int32_t location, float* params);
  void (*glGetUniformiv)(uint32_t program, int32_t location, int32_t* params);
  void* reserved6;
  void* reserved7;
  void* reserved8;
};
static_assert(sizeof(ImgdGlFunctions) == 9 * sizeof(void*));
static_assert(offsetof(ImgdGlFunctions, glGetUniformiv) == 5 * sizeof(void*));

// Called by the renderer on its thread, after it applied the GL call. ctx is the renderer's handle of
// a guest GL context. Entry 0 is reserved.
struct ImgdCallbacks {
  void* reserved0;
  void (*onInit)(const ImgdGlFunctions* gl);
  void (*onContextCreated)(uint64_t ctx, uint32_t detectMode);
  void (*onTexImage2D)(uint64_t ctx, uint32_t target, int32_t level, int32_t internalFormat, int32_t width,
                       int32_t height, int32_t border, uint32_t format, uint32_t type, const void* pixels);
  void (*onBindTexture)(uint64_t ctx, uint32_t target);
  void (*onTexSubImage2D)(uint64_t ctx, uint32_t target, int32_t level, int32_t xOffset, int32_t yOffset,
                          int32_t width, int32_t height, uint32_t format, uint32_t type, const void* pixels);
  void (*onDrawElements)(uint64_t ctx, uint32_t mode, int32_t count, uint32_t type, const void* indices);
  void (*onDrawArrays)(uint64_t ctx, uint32_t mode, int32_t first, int32_t count);
  void (*onFrameEnd)(uint64_t ctx);
  void (*onContextDestroyed)(uint64_t ctx);
};
static_assert(sizeof(ImgdCallbacks) == 10 * sizeof(void*));
static_assert(offsetof(ImgdCallbacks, onInit) == 1 * sizeof(void*));
static_assert(offsetof(ImgdCallbacks, onDrawElements) == 6 * sizeof(void*));
static_assert(offsetof(ImgdCallbacks, onContextDestroyed) == 9 * sizeof(void*));

// ---- Image detection ----

// One image to detect. The requester owns it; detection keeps a pointer and writes positionX and
// positionY (percent of the screen) under its mutex.
struct ImgdTrackedImage {
  std::string ImageId;
  std::string ImageType;
  bool DetectColor = false;
  uint32_t MatchColor = 0;  // RGBA, red in the most significant byte
  uint32_t TextureCRC = 0;
  int32_t TextureIndex = 0;
  int32_t VertexIndex = 0;
  std::vector<float> TextureCoord;  // (u, v)
  std::vector<float> VertexRect;    // left, top, right, bottom in percent, or empty
  double positionX = 50.0;
  double positionY = 50.0;
  uint64_t reserved0 = 0;
  uint64_t reserved1 = 0;
  bool wantPosition = false;
};

// Called at the end of each detection frame with the ids found in it and the request's package.
using ImgdFoundCallback = std::function<void(const std::unordered_set<std::string>& found, const std::string& package)>;

// Fills entries 1 to 9 of the table handed to the renderer.
void imgdFillCallbacks(ImgdCallbacks* callbacks);
// True when the creator effects of the package exist, which turns detection on for its contexts.
bool imgdIfPkgSupportImageDetect(const std::string& package);
// Packages that get detection in every context made from now on.
void imgdSetTrackedImageIds(const std::unordered_set<std::string>& packages);
// Stores (or replaces) request `id`: 0 is the input mapping runtime, 1 the onboarding.
void imgdUpdateTrackedImageInfo(const std::vector<ImgdTrackedImage*>& images, const std::string& package,
                                ImgdFoundCallback callback, int32_t id);
// Texture picking at a point in percent of the render area; answers the picked texture's (u, v) in
// the same two values. Blocks until the second detection frame after the call, at most 1 s.
void imgdUpdateScreenPoint(float* xPercent, float* yPercent);

// CRC-32 (reflected 0xEDB88320, initial and final 0xFFFFFFFF); 0 for no bytes.
uint32_t imgdCrc32(const void* bytes, size_t length);
// Bytes per pixel of a GL format and type (0, logged, for a pair not listed).
uint32_t imgdComputePixelSize(uint32_t format, uint32_t type);
// The same table without the log line: 0 for a pair not listed.
uint32_t imgdLookupPixelSize(uint32_t format, uint32_t type);
// Bytes of one value of a GL type (0, logged, for a type not listed).
uint32_t imgdSizeof(uint32_t type);
