// Inside image detection: the module context, the per-context state and the vertex decoding.
#pragma once

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "imgd/imgd.h"

inline constexpr uint32_t kImgdTexture2D = 0x0DE1;
inline constexpr uint32_t kImgdTexture0 = 0x84C0;
inline constexpr uint32_t kImgdUnsignedByte = 0x1401;
inline constexpr uint32_t kImgdUnsignedShort = 0x1403;
inline constexpr uint32_t kImgdUnsignedInt = 0x1405;
inline constexpr uint32_t kImgdFloat = 0x1406;
inline constexpr float kImgdU16Norm = 1.5258789e-5f;

inline bool imgdEqualsIgnoreCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t k = 0; k < n; ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  return true;
}

struct ImgdVec4 {
  float x = 0, y = 0, z = 0, w = 1;
  bool operator==(const ImgdVec4&) const = default;
};
// Four columns.
struct ImgdMat4 {
  std::array<ImgdVec4, 4> c{};
};
ImgdVec4 imgdMat4MulVec4(const ImgdMat4& m, const ImgdVec4& v);

struct ImgdContext;
using ImgdScreenPositionFn = ImgdVec4 (*)(ImgdContext& context, const ImgdVec4& position);

struct ImgdTextureRecord {
  uint32_t crc;
  uint32_t format;
  uint32_t type;
  int32_t width;
  int32_t height;
  uint32_t bytesPerPixel;
  uint32_t byteSize;
  uint32_t filled;
  uint8_t* buffer;
};

struct ImgdFoundSender {
  uint32_t maxImages = 300;
  uint8_t anyFound = 0;
  uint8_t detectNow = 0;
  uint64_t lastUs = 0;
  std::string package;
  ImgdScreenPositionFn screenPosition = nullptr;
};

struct ImgdContext {
  std::map<int32_t, ImgdTextureRecord*> textures;
  char package[256] = {};
  uint8_t crcEnabled = 1;
  uint64_t handle = 0;
  uint8_t detectOnDrawArrays = 0;
  uint8_t detectOnDrawElements = 1;
  std::unique_ptr<ImgdFoundSender> sender;
  ~ImgdContext();
};

struct ImgdTrackingRequest {
  std::vector<ImgdTrackedImage*> images;
  std::string package;
  int32_t id = 0;
  ImgdFoundCallback callback;
  std::unordered_set<std::string> found;
  // Positions among the first 300 images, in list order: by TextureCRC, and the colour images (a
  // one-byte texture examines those whatever their CRC). A draw call looks only at these.
  std::unordered_map<uint32_t, std::vector<uint32_t>> byCrc;
  std::vector<uint32_t> colourImages;
};

struct ImgdPickRequest {
  float* xPercent = nullptr;
  float* yPercent = nullptr;
  uint8_t active = 0;
  uint8_t armed = 0;
  bool answered = false;  // the auto-reset event
  float pickedU = 0, pickedV = 0;
};

struct ImgdModule {
  std::map<uint64_t, std::unique_ptr<ImgdContext>> contexts;
  std::string dumpDir;
  ImgdGlFunctions gl{};
  std::recursive_mutex mutex;
  std::map<std::string, std::string> samplerNames;
  std::map<uint32_t, bool> dumpedTextures;
  std::unordered_set<std::string> detectionPackages;
  // The request registry and the pick request (under mutex).
  std::map<int32_t, std::unique_ptr<ImgdTrackingRequest>> requests;
  ImgdPickRequest pick;  // under its own lock (imgd_match.cpp), taken after the imgd mutex
  std::atomic<int> detectingContexts{0};
  // Images whose attribute indices were reported as unusable (once per image).
  std::unordered_set<const ImgdTrackedImage*> badIndexLogged;
};
ImgdModule& imgdModule();

// ---- Renderer table wrappers ----
int32_t imgdGetCurrentProgram(ImgdContext& context);
int32_t imgdGetActiveTextureUnit(ImgdContext& context);
int32_t imgdGetSamplerUnit(ImgdContext& context);
int32_t imgdGetBoundTextureId(ImgdContext& context);
int32_t imgdGetUniformLocation(int32_t program, const std::string& name);
// The texture bound to GL_TEXTURE_2D on `unit`; other targets leave *out as it is.
void imgdGetTextureBinding2D(ImgdContext& context, int32_t* out, uint32_t unit, uint32_t target);
// Host address of a buffer object's data (0: none).
void imgdGetBufferData(ImgdContext& context, uint32_t buffer, uint64_t* out);
void imgdGetVertexAttribInteger(ImgdContext& context, uint32_t index, uint32_t pname, int32_t* out);
void imgdGetVertexAttribPointer(ImgdContext& context, uint32_t index, uint32_t pname, uint64_t* out);
// Host address of a uniform block's data, asked for by name and tag.
void imgdGetUniformBlock(ImgdContext& context, uint32_t pname, const std::string& name, uint32_t tag, uint64_t* out);
// Bytes readable at a host address the renderer handed out (unbounded when it does not say).
bool imgdCanRead(uint64_t address, uint64_t bytes);

// The packages whose screen positions are computed, with their function (names compared ignoring case).
struct ImgdScreenPositionRow {
  const char* package;
  ImgdScreenPositionFn fn;
};
extern const ImgdScreenPositionRow imgdScreenPositionTable[];
extern const size_t imgdScreenPositionTableSize;
ImgdScreenPositionFn imgdFindScreenPositionFn(const std::string& package);
// The object matrix (first 16 floats of "UnityPerDraw", tag 2) and the view-projection (16 floats from
// float 76 of "UnityPerFrame", tag 1); false when a block has no readable data.
bool imgdReadUnityBlocks(ImgdContext& context, ImgdMat4* m, ImgdMat4* vp);
// At level I: "mat4={\n...\n}" (" %.4f" a value, column by column, a line break after each column)
// and "vec4(x,y,z,w)" ("%.4f" each).
void imgdLogMat4(const ImgdMat4& m);
void imgdLogVec4(const ImgdVec4& v);
ImgdVec4 imgdNormalizedScreenPositionGroupA(ImgdContext& context, const ImgdVec4& p);
ImgdVec4 imgdNormalizedScreenPositionWarRobots(ImgdContext& context, const ImgdVec4& p);
ImgdVec4 imgdNormalizedScreenPositionGroupB(ImgdContext& context, const ImgdVec4& p);
ImgdVec4 imgdNormalizedScreenPositionBrawlStars(ImgdContext& context, const ImgdVec4& p);

// ---- Draw-call decoding ----
struct ImgdIndexData {
  const uint8_t* pointer = nullptr;
  uint64_t bufferBase = 0;
  uint32_t type = 0;
  std::vector<uint8_t> copy;  // client-memory indices, copied
};

struct ImgdVertexAttrib {
  const ImgdIndexData* index = nullptr;
  uint64_t data = 0;
  uint64_t bufferBase = 0;
  int32_t stride = 0;
  int32_t size = 0;
  uint32_t type = 0;
  uint8_t normalized = 0;
  uint8_t disabled = 1;
  uint8_t isArrays = 0;
  uint32_t cursor = 0;
  uint32_t end = 0;
};

struct ImgdVertexInput {
  ImgdContext* context;
  ImgdIndexData index;
  std::map<int32_t, ImgdVertexAttrib> attributes;
  std::map<int32_t, const float*> targets;
  uint8_t isArrays;
  uint32_t first;
  int32_t count;
  bool indexReadable = true;  // false: the index list leaves the memory the renderer handed out

  ImgdVertexInput(ImgdContext& context, bool isArrays, uint32_t type, const void* indices, uint32_t first, int32_t count);
};

ImgdVertexAttrib& imgdAttribAt(ImgdVertexInput& input, int32_t attributeIndex);
void imgdSetTargetPoint(ImgdVertexInput& input, int32_t attributeIndex, const float* point);
// The element index of vertex number k; false when the index cannot be read.
bool imgdVertexIndex(const ImgdVertexAttrib& attribute, uint32_t k, uint64_t* index);
// Component c (< size) of the element at `index`, as f32 with the normalisation of unsigned shorts;
// false when the type is not read or the bytes are not readable.
bool imgdReadComponents(const ImgdVertexAttrib& attribute, uint64_t index, int count, float* out);
ImgdVec4 imgdAverageAttrib(const ImgdVertexAttrib& attribute, const uint32_t* vertexNumbers, int n);

// ---- Matching ----
void imgdDetectOnDraw(ImgdFoundSender& sender, ImgdContext& context, bool isArrays, uint32_t mode, int32_t count,
                      uint32_t type, const void* indices, int32_t first);
void imgdSendFoundImages(ImgdFoundSender& sender);
void imgdClearPick();
bool imgdFindTriangle(ImgdContext& context, ImgdVertexAttrib& attribute, float px, float py, uint32_t mode,
                      bool screenSpace, ImgdScreenPositionFn screen, std::array<uint32_t, 3>* triangle);
void imgdSaveTextureAsPNG(int32_t width, int32_t height, uint32_t bytesPerPixel, const void* pixels, uint32_t crc);
