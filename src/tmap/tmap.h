// Texture replacement: the hooks the renderer library calls on the guest's texture operations, and
// the host GL entry points it hands over for reading and rewriting textures.
#pragma once

#include <cstddef>
#include <cstdint>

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
