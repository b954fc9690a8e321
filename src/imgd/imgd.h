// Image detection: the callbacks the renderer library calls on the guest's GL stream, and the host GL
// entry points it hands over for reading textures and uniforms back.
#pragma once

#include <cstddef>
#include <cstdint>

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
