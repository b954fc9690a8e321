// Inside the renderer stand-in: the GL model, the renderer thread and the painter.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "renderer/renderer.h"

class HstSocketHost;
struct ImgdCallbacks;
struct TmapGlHooks;

namespace rnd {

// GL enumerations the model knows.
enum : uint32_t {
  GL_TEXTURE_2D = 0x0DE1,
  GL_TEXTURE0 = 0x84C0,
  GL_ACTIVE_TEXTURE = 0x84E0,
  GL_TEXTURE_BINDING_2D = 0x8069,
  GL_CURRENT_PROGRAM = 0x8B8D,
  GL_ARRAY_BUFFER_BINDING = 0x8894,
  GL_ELEMENT_ARRAY_BUFFER_BINDING = 0x8895,
  GL_UNIFORM_BUFFER_BINDING = 0x8A28,
  GL_TEXTURE_WIDTH = 0x1000,
  GL_TEXTURE_HEIGHT = 0x1001,
  GL_TEXTURE_INTERNAL_FORMAT = 0x1003,
  GL_VERTEX_ATTRIB_ARRAY_ENABLED = 0x8622,
  GL_VERTEX_ATTRIB_ARRAY_SIZE = 0x8623,
  GL_VERTEX_ATTRIB_ARRAY_STRIDE = 0x8624,
  GL_VERTEX_ATTRIB_ARRAY_TYPE = 0x8625,
  GL_VERTEX_ATTRIB_ARRAY_NORMALIZED = 0x886A,
  GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING = 0x889F,
  GL_VERTEX_ATTRIB_ARRAY_POINTER = 0x8645,
  GL_BYTE = 0x1400,
  GL_UNSIGNED_BYTE = 0x1401,
  GL_SHORT = 0x1402,
  GL_UNSIGNED_SHORT = 0x1403,
  GL_UNSIGNED_INT = 0x1405,
  GL_FLOAT = 0x1406,
  GL_RED = 0x1903,
  GL_ALPHA = 0x1906,
  GL_RGB = 0x1907,
  GL_RGBA = 0x1908,
  GL_LUMINANCE = 0x1909,
  GL_LUMINANCE_ALPHA = 0x190A,
  GL_RG = 0x8227,
  GL_UNSIGNED_SHORT_4_4_4_4 = 0x8033,
  GL_UNSIGNED_SHORT_5_5_5_1 = 0x8034,
  GL_UNSIGNED_SHORT_5_6_5 = 0x8363,
};

inline constexpr int kUnits = 32;
inline constexpr int kAttribs = 16;
inline constexpr int kUniformBindings = 36;
inline constexpr int32_t kMaxTextureSize = 4096;
inline constexpr uint64_t kMaxBufferBytes = 64ull << 20;
// Everything the scripts make, in all contexts together (contexts, textures and their levels,
// buffers, client arrays, programs and their uniforms), as a renderer bounds the memory it gives its
// clients: a line that would take more is refused (the guest sees its line refused) before anything is
// allocated. Kept as a running total (Model::held), so no line walks what earlier lines made.
inline constexpr uint64_t kMaxModelBytes = 256ull << 20;
// What one object costs besides its bytes (its entry in its map, its bookkeeping), so that a script
// making empty objects without end meets the bound too.
inline constexpr uint64_t kObjectBytes = 128;

// Bytes per pixel of a format and type; 0 for a pair the model does not take.
uint32_t pixelSize(uint32_t format, uint32_t type);

struct Level {
  int32_t width = 0, height = 0;
  int32_t internalFormat = 0;
  uint32_t format = 0, type = 0;
  std::vector<uint8_t> bytes;  // tightly packed rows
};

struct Texture {
  std::map<int32_t, Level> levels;
};

struct Attrib {
  bool enabled = false;
  int32_t size = 4;
  uint32_t type = GL_FLOAT;
  bool normalized = false;
  int32_t stride = 0;
  uint32_t buffer = 0;
  uint64_t offset = 0;
  std::vector<uint8_t> client;  // the client array, when buffer is 0
};

struct Uniform {
  std::string name;
  bool isFloat = true;
  std::vector<float> f;
  std::vector<int32_t> i;
};

struct Program {
  std::vector<Uniform> uniforms;  // location = index
  std::map<std::string, uint32_t> blocks;
};

struct UniformBinding {
  uint32_t buffer = 0;
  uint64_t offset = 0;
  uint64_t size = 0;  // 0: the whole buffer
};

struct Context {
  uint64_t handle = 0;
  std::string package;
  std::map<uint32_t, Texture> textures;
  uint32_t activeUnit = 0;
  std::array<uint32_t, kUnits> units{};
  std::map<uint32_t, std::vector<uint8_t>> buffers;
  uint32_t arrayBuffer = 0, elementBuffer = 0;
  std::array<UniformBinding, kUniformBindings> uniformBindings{};
  std::array<Attrib, kAttribs> attribs{};
  std::map<uint32_t, Program> programs;
  uint32_t program = 0;
  std::vector<uint8_t> clientIndices;  // the last draw's client indices
  uint32_t drawTexture = 0;            // the texture on unit 0 at the last draw
};

// The model and the hook tables in use; touched on the renderer thread only.
struct Model {
  std::map<uint64_t, std::unique_ptr<Context>> contexts;
  uint64_t held = 0;  // the sum of cost() over the contexts
  Context* current = nullptr;
  ImgdCallbacks* imgd = nullptr;
  TmapGlHooks* tmap = nullptr;

  Context* find(uint64_t ctx) {
    auto it = contexts.find(ctx);
    return it == contexts.end() ? nullptr : it->second.get();
  }
  // The level of the texture bound on the current context's active unit.
  Level* boundLevel(int32_t level);
};

Model& model();
// What an object holds, as the model's running total counts it.
uint64_t cost(const Level& level);
uint64_t cost(const Texture& texture);
uint64_t cost(const std::vector<uint8_t>& bytes);
uint64_t cost(const Uniform& uniform);
uint64_t cost(const Program& program);
uint64_t cost(const Context& context);
// True on the renderer thread; otherwise logs (at W, naming `what`) and gives false.
bool onRendererThread(const char* what);
// Runs fn on the renderer thread (starting it when needed) and waits for it.
void runOnRenderer(const std::function<void()>& fn);
// Logs through the player's logger table (the renderer's tag).
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Calls the clock hook a test set, with a frame's step.
void stepClock(uint32_t stepMs);

// ---- The colour filter of painted pictures ----
inline constexpr int kFilterParams = 8;
// out = m[i][0..2] x (r, g, b) + m[i][3], per channel i (red, green, blue) in 0..255, clamped.
struct ColorMatrix {
  bool identity = true;  // mode 0: the picture is painted as it is
  float m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
};
// GrApi 23 and 24 (called under their lock): a mode starts a new set, which the painter takes once
// its eight parameters followed; a parameter alone changes the set in use at once.
void filterSetMode(int32_t mode);
void filterSetParam(const std::string& name, float value);
// The set in use, folded.
ColorMatrix filterCurrent();
// 0xAARRGGBB pixels in place; alpha is kept.
void filterApply(const ColorMatrix& m, uint32_t* argb, size_t n);

// GrApi::isReady and GrApi::registerSocketHost: the graphics-pipe side.
bool isReady();
int32_t registerSocketHost(HstSocketHost* host);

// Replays a script on the renderer thread: 0 or the first bad line; *linesRun gets the lines applied.
int replay(const std::string& script, bool allowFiles, uint32_t* linesRun);

// The picture of the texture bound on unit 0 at the context's last draw, handed to the painter.
void paintFrame(const Context& context);
// The window of init (an X11 window id; 0: none).
void painterSetWindow(uint64_t window);
// Paints the last frame again (the renderer thread's idle tick).
void painterRepaint();

}  // namespace rnd
