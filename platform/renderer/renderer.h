// The renderer library stand-in: what tests and guest programs need to drive it.
//
// ---- Graphics-pipe channels ----
// Every graphics-pipe channel the player registers gets a service thread that reads the client's
// handshake and then serves requests. A request is an 8-byte header (op, length), followed by
// `length` payload bytes for RND_OP_ECHO, RND_OP_SINK and RND_OP_SCRIPT:
//   RND_OP_ECHO   the payload comes back as one message
//   RND_OP_SEND   `length` bytes of rndPatternByte(i) come back as one message
//   RND_OP_CLOSE  the renderer closes the channel (nothing comes back)
//   RND_OP_SINK   the payload is taken; an 8-byte answer comes back: u32 length, u32 first payload byte
//   RND_OP_SCRIPT the payload is a GL script (below, without "file:" pixels), replayed on the renderer
//                 thread; an 8-byte answer comes back: i32 0 or the first bad line, u32 lines run.
//                 At most kRndMaxScriptBytes.
// Any error of the channel ends the service with a close.
//
// ---- The renderer thread ----
// One thread, started by GrApi::init or by the first replay, owns the GL model: every context,
// texture, buffer, attribute and program. Scripts run there, the player's hooks are called there, and
// the model's queries (GrApi 16-22 and 25, ImgdGlFunctions, TmapGlFunctions, GrApi 1) answer only
// there; from any other thread they answer 0 or null and log at W. Before the first operation after
// grApiInit handed over new callback tables, their onInit entries run: ImgdCallbacks::onInit, then
// TmapGlHooks::onInit. Only entries that are set are called.
//
// ---- Scripts ----
// One operation a line; blanks separate words; "#" starts a comment line; empty lines are skipped.
// Numbers are decimal or 0x hex. Each line first changes the model, then calls the hooks listed, in
// that order (imgd = ImgdCallbacks, tmap = TmapGlHooks; target is GL_TEXTURE_2D):
//   context <ctx> [<package>|-] [detect=<mode>]   new context (ctx > 0), made current;
//                                                 imgd.onContextCreated(ctx, mode, default 0),
//                                                 tmap.onEglCreateContext(ctx)
//   current <ctx>                                 makes a context current; no hooks
//   active <unit>                                 glActiveTexture(GL_TEXTURE0 + unit), unit < 32
//   bind <texture>                                glBindTexture on the active unit (0 unbinds);
//                                                 imgd.onBindTexture, tmap.onBindTexture(name)
//   image <level> <w> <h> <format> <type> <pixels> glTexImage2D into the bound texture;
//                                                 imgd.onTexImage2D, tmap.onTexImage2D
//   subimage <level> <x> <y> <w> <h> <format> <type> <pixels>
//                                                 glTexSubImage2D into an existing level of the same
//                                                 format and type; imgd.onTexSubImage2D,
//                                                 tmap.onTexSubImage2D
//   storage <levels> <internalformat> <w> <h>     glTexStorage2D (rgba8, rgb8, rgb565, rgba4, rgb5_a1,
//                                                 r8, rg8); tmap.onTexStorage2D
//   delete <texture>                              glDeleteTextures, unbinds it; tmap.onDeleteTexture
//   buffer <name> <size> <data>                   glBufferData of a buffer object (size <= 64 MiB)
//   buffersub <name> <offset> <data>              glBufferSubData inside the buffer
//   arraybuffer <name>  elementbuffer <name>      GL_ARRAY_BUFFER / GL_ELEMENT_ARRAY_BUFFER binding
//   uniformbuffer <index> <name> [<offset> <size>] glBindBufferRange of GL_UNIFORM_BUFFER (index < 36)
//   attrib <index> <size> <type> <normalized> <stride> buffer <offset>
//   attrib <index> <size> <type> <normalized> <stride> client <data>
//                                                 glVertexAttribPointer from the bound array buffer
//                                                 or from client memory, and enables the array (< 16)
//   disable <index>                               glDisableVertexAttribArray
//   program <name>                                new program, made current (glUseProgram)
//   useprogram <name>                             glUseProgram of an existing program (0: none)
//   uniform <name> f|i <v,v,...>                  a uniform of the current program with its values;
//                                                 locations are given in declaration order from 0
//   block <name> <binding>                        a uniform block of the current program and its
//                                                 binding point
//   draw arrays <mode> <first> <count>            imgd.onDrawArrays
//   draw elements <mode> <count> <type> buffer <offset>
//   draw elements <mode> <count> <type> client <data>
//                                                 the indices must lie inside the element buffer or
//                                                 the client data; imgd.onDrawElements
//   frame [<step ms>]                             the clock hook with the step (default 16), then
//                                                 imgd.onFrameEnd, tmap.onFrameEnd, then painting
//   destroy <ctx>                                 imgd.onContextDestroyed, tmap.onEglDestroyContext,
//                                                 then the context is gone
// Formats: rgba, rgb, alpha, luminance, luminance_alpha, red, rg or a number; types: ubyte, ushort,
// 565, 4444, 5551, float or a number; modes: points, lines, triangles, strip, fan or a number;
// attribute and index types: byte, ubyte, short, ushort, uint, float or a number.
// Pixels (exactly the level's bytes, tightly packed rows) and data:
//   none  hex:<bytes>  pattern:<seed>  fill:<hex bytes repeated>  file:<path>
//   f32:<v,v,...>  i32:<v,...>  u16:<v,...>  u8:<v,...>
// A texture is at most 4096 x 4096. A bad line stops the script: nothing of it runs, and the lines
// before it stay applied.
//
// ---- Painting ----
// After each frame, the level-0 picture of the texture that was bound on unit 0 at the context's last
// draw is scaled into the X11 window given to init (a window id) and painted again every 500 ms.
// Nothing is painted without an X display or when Qt runs on another platform (QT_QPA_PLATFORM).
//
// ---- Colour filter ----
// Every paint, the first and each repaint, applies the colour filter in use. GrApi 23
// (setColorFilterMode) starts a new set: the painter takes it once the eight parameters of GrApi 24
// (setColorFilterParam: "red", "green", "blue", "brightness", "contrast", "saturation",
// "hueAdjustment", "tint") followed it, so no half-changed set is painted; a parameter set on its own
// changes the set in use at once. An unknown name is logged at W and ignored.
// Mode 0 paints the picture unchanged. Any other mode folds the parameters, once per set, into one
// affine map of colours c = (r, g, b) in 0..1, applied in this order:
//   gains        c = (red r, green g, blue b)                                    (defaults 1)
//   brightness   c = c + brightness                                              (default 0)
//   contrast     c = (c - 0.5) contrast + 0.5                                    (default 1)
//   saturation   c = L + saturation (c - L), L = 0.299 r + 0.587 g + 0.114 b     (default 1)
//   hue          c rotated about the grey axis by hueAdjustment whole turns      (default 0)
//   tint         c = c + tint (0.5, -1, 0.5): positive towards magenta           (default 0)
// Each channel is then clamped to 0..1 and rounded to the nearest of 256 levels; alpha is kept.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t { RND_OP_ECHO = 1, RND_OP_SEND = 2, RND_OP_CLOSE = 3, RND_OP_SINK = 4, RND_OP_SCRIPT = 5 };

inline constexpr uint32_t kRndMaxScriptBytes = 16u << 20;

struct RndRequest {
  uint32_t op;
  uint32_t length;
};

inline uint8_t rndPatternByte(uint64_t i) { return static_cast<uint8_t>((i * 7 + i / 251 + 1) & 0xFF); }

// Byte i of the scripts' "pattern:<seed>" data.
inline uint8_t rndSeededByte(uint32_t seed, uint64_t i) {
  uint64_t z = ((static_cast<uint64_t>(seed) << 32) ^ i) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint8_t>(z ^ (z >> 31));
}

// What the renderer was asked outside the GL stream (rndGetRecorded).
struct RndRecorded {
  int32_t initCalls;
  uint64_t window;
  int32_t x, y, width, height, type;
  char name[256];
  int32_t fpsDisplay, vsync;        // last values, -1 before any call
  char astcMode[64];
  int32_t filterMode;               // -1 before any call
  int32_t filterParamCount;
  char filterParamNames[16][32];    // the last 16, oldest first
  float filterParamValues[16];
  char calls[512];                  // "init fps vsync astc filter param ..." in call order
};

// Control exports, resolved by name from the loaded library.
extern "C" {
// Readiness as GrApi::isReady reports it (ready by default).
typedef void (*RndSetReadyFn)(int ready);
// Whether GrApi::registerSocketHost takes channels (by default it does).
typedef void (*RndSetAcceptChannelsFn)(int accept);
// Waits until no service thread runs: 0, or 110 after timeoutMs.
typedef int (*RndWaitIdleFn)(int timeoutMs);
// Copies the info text of the last completed handshake (NUL-terminated, truncated to size).
typedef void (*RndLastInfoFn)(char* out, int size);
// Replays a script on the renderer thread and waits for it: 0, or the number of the first bad line.
typedef int (*RndReplayFn)(const char* script);
// Copies level `level` of texture `texture` of context ctx (tightly packed rows): the level's byte
// count (copied when it fits in size), or -1 when there is no such level.
typedef int64_t (*RndReadTextureFn)(uint64_t ctx, uint32_t texture, int32_t level, void* out, int64_t size);
// What the renderer recorded since the last reset.
typedef void (*RndGetRecordedFn)(RndRecorded* out);
typedef void (*RndResetRecordedFn)();
// The result the next init calls return; not 0: init records its arguments and starts nothing.
typedef void (*RndSetInitResultFn)(int32_t result);
// Called on the renderer thread with each frame's step in milliseconds, before the frame-end hooks;
// null: none.
typedef void (*RndSetClockHookFn)(void (*hook)(uint32_t stepMs));
// Applies the colour filter in use to n 0xAARRGGBB pixels in place, as the painter does.
typedef void (*RndApplyColorFilterFn)(uint32_t* argb, size_t n);
}
