// The colour filter of the painted picture: GrApi entries 23 and 24 set mode and parameters; a set is
// folded once into one affine colour matrix, which every paint applies.
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "rnd_internal.h"
#include "xpl/xlog.h"

namespace rnd {
namespace {

// The parameters in the order the painter folds them; defaults leave a colour as it is.
constexpr const char* kNames[kFilterParams] = {"red",        "green",      "blue", "brightness",
                                               "contrast",   "saturation", "hueAdjustment", "tint"};
constexpr std::array<float, kFilterParams> kDefaults = {1, 1, 1, 0, 1, 1, 0, 0};
constexpr uint32_t kAllParams = (1u << kFilterParams) - 1;

struct FilterState {
  std::mutex mutex;
  int32_t mode = 0;
  std::array<float, kFilterParams> params = kDefaults;
  uint32_t awaited = 0;  // parameters still to come after a mode change
  ColorMatrix applied;   // what the painter uses
};

FilterState& filter() {
  static FilterState* f = new FilterState;  // painted from the renderer thread until the process ends
  return *f;
}

// Affine maps of colours in 0..1: c' = l c + t.
struct Affine {
  double l[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double t[3] = {0, 0, 0};
};

// `step` applied after `a`.
Affine then(const Affine& a, const Affine& step) {
  Affine r;
  for (int i = 0; i < 3; ++i) {
    r.t[i] = step.t[i];
    for (int j = 0; j < 3; ++j) {
      r.l[i][j] = 0;
      for (int k = 0; k < 3; ++k) r.l[i][j] += step.l[i][k] * a.l[k][j];
      r.t[i] += step.l[i][j] * a.t[j];
    }
  }
  return r;
}

ColorMatrix fold(int32_t mode, const std::array<float, kFilterParams>& p) {
  ColorMatrix m;
  if (mode == 0) return m;
  const double red = p[0], green = p[1], blue = p[2], brightness = p[3], contrast = p[4], saturation = p[5],
               hue = p[6], tint = p[7];
  Affine a;
  Affine gains;
  gains.l[0][0] = red, gains.l[1][1] = green, gains.l[2][2] = blue;
  a = then(a, gains);
  Affine bright;
  for (double& t : bright.t) t = brightness;
  a = then(a, bright);
  Affine contrastStep;
  for (int i = 0; i < 3; ++i) contrastStep.l[i][i] = contrast, contrastStep.t[i] = 0.5 - 0.5 * contrast;
  a = then(a, contrastStep);
  // Towards or away from the pixel's luma.
  constexpr double luma[3] = {0.299, 0.587, 0.114};
  Affine sat;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) sat.l[i][j] = (1 - saturation) * luma[j] + (i == j ? saturation : 0);
  a = then(a, sat);
  // A rotation about the grey axis by `hue` whole turns.
  const double angle = 2 * M_PI * hue, c = std::cos(angle), s = std::sin(angle) / std::sqrt(3.0);
  const double k = (1 - c) / 3;
  Affine rotate;
  const double rows[3][3] = {{c + k, k - s, k + s}, {k + s, c + k, k - s}, {k - s, k + s, c + k}};
  std::memcpy(rotate.l, rows, sizeof rows);
  a = then(a, rotate);
  // Positive towards magenta, negative towards green.
  Affine tintStep;
  tintStep.t[0] = tint / 2, tintStep.t[1] = -tint, tintStep.t[2] = tint / 2;
  a = then(a, tintStep);
  m.identity = false;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m.m[i][j] = static_cast<float>(a.l[i][j]);
    m.m[i][3] = static_cast<float>(a.t[i] * 255.0);
  }
  return m;
}

void commitLocked(FilterState& f) { f.applied = fold(f.mode, f.params); }

// The pass, on N pixels at a time in vector registers. Each channel is m x (r, g, b) + offset, where
// the offset carries the 0.5 that rounds to the nearest level; products and sums are separate
// operations (never fused), so every vector width gives the same pixels.
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef uint32_t U4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef uint32_t U8 __attribute__((vector_size(32)));
typedef float F16 __attribute__((vector_size(64)));
typedef int32_t I16 __attribute__((vector_size(64)));
typedef uint32_t U16 __attribute__((vector_size(64)));

template <int N>
struct Types;
template <>
struct Types<4> {
  using F = F4;
  using I = I4;
  using U = U4;
};
template <>
struct Types<8> {
  using F = F8;
  using I = I8;
  using U = U8;
};

template <>
struct Types<16> {
  using F = F16;
  using I = I16;
  using U = U16;
};

template <int N>
struct Lanes {
  using F = typename Types<N>::F;
  using I = typename Types<N>::I;
  using U = typename Types<N>::U;
  // The matrix with each value in every lane.
  F m[3][4];

  explicit Lanes(const ColorMatrix& matrix) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] = F{} + matrix.m[i][j];
      m[i][3] = F{} + (matrix.m[i][3] + 0.5f);
    }
  }

  __attribute__((always_inline)) void apply(uint32_t* pixels) const {
    U px;
    std::memcpy(&px, pixels, sizeof px);
    const F r = __builtin_convertvector((I)((px >> 16) & 0xFF), F);
    const F g = __builtin_convertvector((I)((px >> 8) & 0xFF), F);
    const F b = __builtin_convertvector((I)(px & 0xFF), F);
    U out = px & 0xFF000000u;
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
      F v = m[i][0] * r;
      v = v + m[i][1] * g;
      v = v + m[i][2] * b;
      v = v + m[i][3];
      v = v > 255.5f ? F{} + 255.5f : v;  // keeps the conversion in range
      I level = __builtin_convertvector(v, I);
      level = level < 0 ? I{} : level;
      out |= (U)level << (16 - 8 * i);
    }
    std::memcpy(pixels, &out, sizeof out);
  }
};

template <int N>
__attribute__((always_inline)) inline void applyAll(const ColorMatrix& m, uint32_t* argb, size_t n) {
  const Lanes<N> lanes(m);
  size_t k = 0;
  for (; k + N <= n; k += N) lanes.apply(argb + k);
  if (k == n) return;
  uint32_t rest[N] = {};
  std::memcpy(rest, argb + k, (n - k) * sizeof(uint32_t));
  lanes.apply(rest);
  std::memcpy(argb + k, rest, (n - k) * sizeof(uint32_t));
}

void applyPortable(const ColorMatrix& m, uint32_t* argb, size_t n) { applyAll<4>(m, argb, n); }

#if defined(__x86_64__) || defined(__i386__)
// Eight or sixteen pixels at a time where the processor has the wider registers.
__attribute__((target("avx2"))) void applyWide(const ColorMatrix& m, uint32_t* argb, size_t n) {
  applyAll<8>(m, argb, n);
}
// Sixteen pixels in the processor's own operations: the channels taken out by one byte shuffle each,
// and the three levels put back with two signed packs to 16 bits, one unsigned pack to bytes and one
// byte shuffle. The packs' saturation bounds a level below 0 (or NaN, which converts to the lowest
// integer) to 0 and one above 255 to 255, as the generic form's bounds do; only a level at or beyond
// 2^31, which converts to the lowest integer as well, needs a bound of its own, and only a matrix
// that can reach it (or holds a NaN or an infinity) pays for that minimum. The same products and sums
// in the same order: the same pixels.
#define LKV_RND_AVX512 __attribute__((target("avx512f,avx512bw")))
// g++ 12 warns about the placeholder registers inside its own AVX-512 headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct Lanes512 {
  __m512 m[3][4];
  __m512i pick[3];  // byte 2, 1, 0 of each pixel to the low byte of its lane, the others zero
  __m512i order;    // the packed bytes (b0-3, g0-3, r0-3 in each 128 bits) back to pixel order
  __m512i alpha;
  __m512 top;
};

// True when no level of this matrix can reach 2^30 for any colour: every product and sum then stays
// far inside the conversion's range. False for a NaN or an infinity in the matrix.
bool levelsStayInRange(const ColorMatrix& matrix) {
  for (int i = 0; i < 3; ++i) {
    const double reach = 255.0 * (std::fabs(double(matrix.m[i][0])) + std::fabs(double(matrix.m[i][1])) +
                                  std::fabs(double(matrix.m[i][2]))) +
                         std::fabs(double(matrix.m[i][3]) + 0.5);
    if (!(reach < 1073741824.0)) return false;
  }
  return true;
}

template <bool kBounded>
LKV_RND_AVX512 inline __attribute__((always_inline)) void pass512(const Lanes512& l, uint32_t* pixels) {
  const __m512i px = _mm512_loadu_si512(pixels);
  __m512i level[3];
  const __m512 r = _mm512_cvtepi32_ps(_mm512_shuffle_epi8(px, l.pick[0]));
  const __m512 g = _mm512_cvtepi32_ps(_mm512_shuffle_epi8(px, l.pick[1]));
  const __m512 b = _mm512_cvtepi32_ps(_mm512_shuffle_epi8(px, l.pick[2]));
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) {
    __m512 v = _mm512_mul_ps(l.m[i][0], r);
    v = _mm512_add_ps(v, _mm512_mul_ps(l.m[i][1], g));
    v = _mm512_add_ps(v, _mm512_mul_ps(l.m[i][2], b));
    v = _mm512_add_ps(v, l.m[i][3]);
    // Above 255.5 gives 255.5; a NaN stays a NaN (the minimum returns its second operand), which
    // converts to the lowest integer and packs to 0.
    if constexpr (kBounded) v = _mm512_min_ps(l.top, v);
    level[i] = _mm512_cvttps_epi32(v);
  }
  const __m512i bg = _mm512_packs_epi32(level[2], level[1]);
  const __m512i rr = _mm512_packs_epi32(level[0], level[0]);
  const __m512i bytes = _mm512_shuffle_epi8(_mm512_packus_epi16(bg, rr), l.order);
  // (pixel & alpha) | bytes
  _mm512_storeu_si512(pixels, _mm512_ternarylogic_epi32(px, l.alpha, bytes, 0xEA));
}

template <bool kBounded>
LKV_RND_AVX512 void passAll512(const Lanes512& l, uint32_t* argb, size_t n) {
  size_t k = 0;
  for (; k + 16 <= n; k += 16) pass512<kBounded>(l, argb + k);
  if (k == n) return;
  uint32_t rest[16] = {};
  std::memcpy(rest, argb + k, (n - k) * sizeof(uint32_t));
  pass512<kBounded>(l, rest);
  std::memcpy(argb + k, rest, (n - k) * sizeof(uint32_t));
}

LKV_RND_AVX512 void applyWidestBw(const ColorMatrix& matrix, uint32_t* argb, size_t n) {
  Lanes512 l;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) l.m[i][j] = _mm512_set1_ps(matrix.m[i][j]);
    l.m[i][3] = _mm512_set1_ps(matrix.m[i][3] + 0.5f);
    const int k = 2 - i;  // red is byte 2
    l.pick[i] = _mm512_set_epi32(-256 | (12 + k), -256 | (8 + k), -256 | (4 + k), -256 | k, -256 | (12 + k),
                                 -256 | (8 + k), -256 | (4 + k), -256 | k, -256 | (12 + k), -256 | (8 + k),
                                 -256 | (4 + k), -256 | k, -256 | (12 + k), -256 | (8 + k), -256 | (4 + k), -256 | k);
  }
  // Pixel p of each 128 bits takes bytes p (blue), 4 + p (green) and 8 + p (red); its top byte is zero.
  const int o0 = int(0x80080400u), o1 = int(0x80090501u), o2 = int(0x800A0602u), o3 = int(0x800B0703u);
  l.order = _mm512_set_epi32(o3, o2, o1, o0, o3, o2, o1, o0, o3, o2, o1, o0, o3, o2, o1, o0);
  l.alpha = _mm512_set1_epi32(int(0xFF000000u));
  l.top = _mm512_set1_ps(255.5f);
  if (levelsStayInRange(matrix))
    passAll512<false>(l, argb, n);
  else
    passAll512<true>(l, argb, n);
}
#pragma GCC diagnostic pop
#undef LKV_RND_AVX512
__attribute__((target("avx512f"))) void applyWidest(const ColorMatrix& m, uint32_t* argb, size_t n) {
  applyAll<16>(m, argb, n);
}
using ApplyFn = void (*)(const ColorMatrix&, uint32_t*, size_t);
ApplyFn widestApply() {
  static const ApplyFn fn = __builtin_cpu_supports("avx512bw") ? applyWidestBw
                            : __builtin_cpu_supports("avx512f") ? applyWidest
                            : __builtin_cpu_supports("avx2")  ? applyWide
                                                              : applyPortable;
  return fn;
}
#endif

}  // namespace

void filterSetMode(int32_t mode) {
  FilterState& f = filter();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.mode = mode;
  // The parameters of this set follow; until all eight came the painter keeps the previous set.
  f.awaited = kAllParams;
}

void filterSetParam(const std::string& name, float value) {
  FilterState& f = filter();
  std::lock_guard<std::mutex> lock(f.mutex);
  for (int k = 0; k < kFilterParams; ++k) {
    if (name != kNames[k]) continue;
    f.params[k] = value;
    f.awaited &= ~(1u << k);
    if (f.awaited == 0) commitLocked(f);
    return;
  }
  log(XLOG_W, "setColorFilterParam: unknown parameter \"%s\"", name.c_str());
}

ColorMatrix filterCurrent() {
  FilterState& f = filter();
  std::lock_guard<std::mutex> lock(f.mutex);
  return f.applied;
}

void filterApply(const ColorMatrix& m, uint32_t* argb, size_t n) {
  if (m.identity || argb == nullptr) return;
#if defined(__x86_64__) || defined(__i386__)
  widestApply()(m, argb, n);
#else
  applyPortable(m, argb, n);
#endif
}

}  // namespace rnd

extern "C" __attribute__((visibility("default"))) void rndApplyColorFilter(uint32_t* argb, size_t n) {
  rnd::filterApply(rnd::filterCurrent(), argb, n);
}
