// Graphics hooks: the renderer library's function table. The library fills the table through its one
// export, grApiInit; the rest of the program reads the entries through grGetApi.
#pragma once

#include <cstdint>
#include <string>

class HstSocketHost;
struct ImgdCallbacks;
struct TmapGlHooks;
struct XlogLogger;

// 1 OpenGL, 2 Direct3D 9, 3 Direct3D 11, 4 DirectX, 5 Vulkan.
using GrRendererType = int32_t;

// A uniform block named by a caller of getUniformBlockData.
struct GrUniformBlockRef {
  std::string name;
  uint32_t tag = 0;
};

// The renderer's function table: 26 pointer-sized entries in this order; the library fills those it
// has. ctx is the renderer's handle of a guest GL context.
struct GrApi {
  int32_t (*init)(void* window, int32_t x, int32_t y, int32_t width, int32_t height, GrRendererType type,
                  const char* name);                                                        // 0
  // How many bytes are readable from a host address the renderer handed out (buffer data, client
  // arrays, uniform blocks); 0 for any other address. Optional: readers of such memory bound every
  // read by it when it is set.
  uint64_t (*getReadableBytes)(const void* address);                                        // 1
  bool (*isReady)();                                                                        // 2
  int32_t (*getGlMode)();                                                                   // 3
  void* reserved4;                                                                          // 4
  const char* (*getRendererName)();                                                         // 5
  void* reserved6;                                                                          // 6
  void (*processKey)(uint32_t scanCode);                                                    // 7
  void (*setDisplayTransform)(float scaleX, float scaleY, int32_t orientation);             // 8
  void* reserved9;                                                                          // 9
  void (*enableFpsDisplay)(bool enable);                                                    // 10
  bool (*isHwAstcSupported)();                                                              // 11
  bool (*isVulkanSupported)();                                                              // 12
  void (*setAstcDecodingMode)(const char* mode);                                            // 13
  void (*enableVsync)(bool enable);                                                         // 14
  // 0 when the renderer took the channel; it then owns the object and calls it from its threads.
  int32_t (*registerSocketHost)(HstSocketHost* host);                                       // 15
  const char* (*getContextPackage)(uint64_t ctx);                                           // 16
  void (*getBufferData)(uint64_t ctx, uint32_t buffer, uint64_t* out);                      // 17
  void (*getContextInteger)(uint64_t ctx, uint32_t pname, int32_t* out);                    // 18
  void (*getTextureBinding)(uint64_t ctx, uint32_t pname, int32_t* out, uint32_t unit);     // 19
  void (*getVertexAttribInteger)(uint64_t ctx, uint32_t index, uint32_t pname, int32_t* out);   // 20
  void (*getVertexAttribPointer)(uint64_t ctx, uint32_t index, uint32_t pname, uint64_t* out);  // 21
  void (*getUniformBlockData)(uint64_t ctx, uint32_t pname, const GrUniformBlockRef* block, uint64_t* out);  // 22
  void (*setColorFilterMode)(int32_t mode);                                                 // 23
  void (*setColorFilterParam)(const std::string& name, float value);                        // 24
  void (*getBoundTexture)(uint64_t ctx, int32_t* out);                                      // 25
};
static_assert(sizeof(GrApi) == 26 * sizeof(void*), "the renderer library relies on the entry positions");

// The renderer library's export, looked up by this name. Its result is not used.
using GrApiInitFn = int32_t (*)(GrApi* api, ImgdCallbacks* imgd, TmapGlHooks* tmap, XlogLogger* logger);
inline constexpr char kGrApiInitSymbol[] = "grApiInit";

// The process's table: never null; every entry is null until the library's grApiInit filled it.
GrApi* grGetApi();

// ---- Loading the renderer library ----
// Chooses the library by the instance's "graphics_engine" ("pga" or "aga", exactly), loads it from the
// install directory, lets it fill the table through grApiInit with the two callback tables (which must
// outlive the process's use of the renderer) and starts it on the window under the name
// "<vmName>_<suffix>"; then applies the fps display, vsync and ASTC settings. 0, -1 when no library
// or entry point could be used, or the renderer's own non-zero init result.
int grLibInit(void* window, int32_t x, int32_t y, uint32_t width, uint32_t height, const std::string& vmName,
              const std::string& suffix, ImgdCallbacks* imgd, TmapGlHooks* tmap);
// The renderer type of a renderer name, compared exactly: "gl" 1, "dx9" 2, "dx11" 3, "dx" 4, "vlcn" 5,
// anything else 1.
GrRendererType grGetRendererType(const std::string& renderer);
