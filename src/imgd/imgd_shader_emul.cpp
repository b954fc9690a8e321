// The part of a game's vertex shader that maps an object-space position to the screen, repeated on
// the host from the program's uniforms and uniform blocks, one function per family of games.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "gr/gr.h"
#include "imgd_internal.h"
#include "xpl/xpl.h"

// Turns an object-space point into a clip or screen position by fetching a program's matrices and
// multiplying on the host. imgdFindScreenPositionFn picks a function from the table by package
// name. That function reads its matrices through uniformMat4 or blockMat4, then multiplies with
// mul, which keeps w, or imgdMat4MulVec4, which divides by it. The uniform readers query whichever
// program is current at the time of the call, so a function must run while the draw's own program
// is bound. Matrices that cannot be read give kNone.
static constexpr int kLogTag = XLOG_TAG_IMGD;

namespace {

// A uniform vec4 of the current program; false when the uniform is not there.
bool uniformVec4(ImgdContext& c, const std::string& name, ImgdVec4* out) {
  const int32_t program = imgdGetCurrentProgram(c);
  const int32_t location = imgdGetUniformLocation(program, name);
  if (location == -1) return false;
  // Seeded from the caller's value, so without a glGetUniformfv entry point the output stays
  // unchanged and the result is still true.
  float v[4] = {out->x, out->y, out->z, out->w};
  if (ImgdModule& m = imgdModule(); m.gl.glGetUniformfv) m.gl.glGetUniformfv(static_cast<uint32_t>(program), location, v);
  *out = {v[0], v[1], v[2], v[3]};
  return true;
}

// Reads the matrix as four vec4 elements, "name[0]" to "name[3]", one column each. A failure
// partway leaves the earlier columns already written.
bool uniformMat4(ImgdContext& c, const char* name, ImgdMat4* out) {
  for (int k = 0; k < 4; ++k) {
    char element[128];
    std::snprintf(element, sizeof element, "%s[%d]", name, k);
    if (!uniformVec4(c, element, &out->c[k])) return false;
  }
  return true;
}

// `count` floats of a uniform block from float `offset`; false without readable data.
bool blockFloats(ImgdContext& c, const char* name, uint32_t tag, size_t offset, float* out, size_t count) {
  uint64_t address = 0;
  imgdGetUniformBlock(c, 0x8A28, name, tag, &address);
  // The offset counts floats, not bytes: 76 becomes byte 304, and a matrix there ends at byte 368.
  const uint64_t start = address + offset * sizeof(float);
  if (address == 0 || !imgdCanRead(start, count * sizeof(float))) return false;
  std::memcpy(out, reinterpret_cast<const void*>(start), count * sizeof(float));
  return true;
}

bool blockMat4(ImgdContext& c, const char* name, uint32_t tag, size_t offset, ImgdMat4* out) {
  float f[16];
  if (!blockFloats(c, name, tag, offset, f, 16)) return false;
  for (int k = 0; k < 4; ++k) out->c[k] = {f[4 * k], f[4 * k + 1], f[4 * k + 2], f[4 * k + 3]};
  return true;
}

}  // namespace

// Multiplies column by column, then divides x, y and z by w unless w is already within 1e-5 of 1.
// A product of (4, 2, 1, 2) comes back as (2, 1, 0.5, 1).
ImgdVec4 imgdMat4MulVec4(const ImgdMat4& m, const ImgdVec4& v) {
  ImgdVec4 r;
  r.x = m.c[0].x * v.x + m.c[1].x * v.y + m.c[2].x * v.z + m.c[3].x * v.w;
  r.y = m.c[0].y * v.x + m.c[1].y * v.y + m.c[2].y * v.z + m.c[3].y * v.w;
  r.z = m.c[0].z * v.x + m.c[1].z * v.y + m.c[2].z * v.z + m.c[3].z * v.w;
  r.w = m.c[0].w * v.x + m.c[1].w * v.y + m.c[2].w * v.z + m.c[3].w * v.w;
  if (std::fabs(1.0f - r.w) > 1e-5f) {
    r.x /= r.w;
    r.y /= r.w;
    r.z /= r.w;
    r.w = 1.0f;
  }
  return r;
}

namespace {

// The same product without the division, so results can be chained through a second matrix and the
// final w reaches the caller intact.
ImgdVec4 mul(const ImgdMat4& m, const ImgdVec4& v) {
  return {m.c[0].x * v.x + m.c[1].x * v.y + m.c[2].x * v.z + m.c[3].x * v.w,
          m.c[0].y * v.x + m.c[1].y * v.y + m.c[2].y * v.z + m.c[3].y * v.w,
          m.c[0].z * v.x + m.c[1].z * v.y + m.c[2].z * v.z + m.c[3].z * v.w,
          m.c[0].w * v.x + m.c[1].w * v.y + m.c[2].w * v.z + m.c[3].w * v.w};
}

const ImgdVec4 kNone{0, 0, 0, 1};

}  // namespace

// Resets both outputs first, because imgdNormalizedScreenPositionGroupA may already have filled
// them partly from uniforms. The second block is not read when the first fails.
bool imgdReadUnityBlocks(ImgdContext& c, ImgdMat4* m, ImgdMat4* vp) {
  *m = *vp = ImgdMat4{};
  return blockMat4(c, "UnityPerDraw", 2, 0, m) && blockMat4(c, "UnityPerFrame", 1, 76, vp);
}

ImgdVec4 imgdNormalizedScreenPositionGroupA(ImgdContext& c, const ImgdVec4& p) {
  ImgdMat4 m, vp;
  // One missing uniform matrix sends both to the blocks, so the two always come from the same kind
  // of source.
  if (!uniformMat4(c, "hlslcc_mtx4x4unity_ObjectToWorld", &m) || !uniformMat4(c, "hlslcc_mtx4x4unity_MatrixVP", &vp)) {
    // The engine's newer builds keep both matrices in uniform blocks.
    if (!imgdReadUnityBlocks(c, &m, &vp)) return kNone;
  }
  return mul(vp, mul(m, p));
}

ImgdVec4 imgdNormalizedScreenPositionWarRobots(ImgdContext& c, const ImgdVec4& p) {
  ImgdMat4 vp, m;
  if (!uniformMat4(c, "hlslcc_mtx4x4unity_MatrixVP", &vp)) {
    XLOG_E("imgdGetUniformLocation returning -1");
    return kNone;
  }
  // The object matrix comes from a block even though the view-projection matrix is a uniform; the
  // tag here is 1, where imgdReadUnityBlocks passes 2 for the same block name.
  if (!blockMat4(c, "UnityPerDraw", 1, 0, &m)) return kNone;
  return mul(vp, mul(m, p));
}

ImgdVec4 imgdNormalizedScreenPositionGroupB(ImgdContext& c, const ImgdVec4& p) {
  ImgdVec4 h0, h1, h3, h4;
  if (!uniformVec4(c, "vu_h[0]", &h0) || !uniformVec4(c, "vu_h[1]", &h1) || !uniformVec4(c, "vu_h[3]", &h3) ||
      !uniformVec4(c, "vu_h[4]", &h4))
    return kNone;
  // h0, h1 and h3 act as the x, y and translation columns. p.z has no term, so points differing
  // only in z land on the same spot.
  const ImgdVec4 r{h0.x * p.x + h1.x * p.y + h3.x, h0.y * p.x + h1.y * p.y + h3.y, h0.z * p.x + h1.z * p.y + h3.z,
                   h0.w * p.x + h1.w * p.y + h3.w};
  // Flips y, scaled by h4.x, and remaps depth from 0..w to -w..w: with w = 1, z = 0 gives -1 and z
  // = 1 gives 1.
  return {r.x, -(h4.x * r.y), 2 * r.z - r.w, r.w};
}

ImgdVec4 imgdNormalizedScreenPositionBrawlStars(ImgdContext& c, const ImgdVec4& p) {
  ImgdMat4 m;
  if (!blockMat4(c, "ObjectUniformsBlock", 0, 0, &m)) return kNone;
  for (const ImgdVec4& col : m.c) XLOG_D("%f, %f, %f, %f\n", col.x, col.y, col.z, col.w);
  return imgdMat4MulVec4(m, p);
}

const ImgdScreenPositionRow imgdScreenPositionTable[] = {
    {"com.dts.freefireth", imgdNormalizedScreenPositionGroupA},
    {"com.dts.freefiremax", imgdNormalizedScreenPositionGroupA},
    {"com.axlebolt.standoff2", imgdNormalizedScreenPositionGroupA},
    {"jp.pokemon.pokemonunite", imgdNormalizedScreenPositionGroupA},
    {"com.activision.callofduty.shooter", imgdNormalizedScreenPositionGroupA},
    {"com.tencent.tmgp.kr.codm", imgdNormalizedScreenPositionGroupA},
    {"com.garena.game.codm", imgdNormalizedScreenPositionGroupA},
    {"com.vng.codmvn", imgdNormalizedScreenPositionGroupA},
    {"com.pixonic.wwr", imgdNormalizedScreenPositionWarRobots},
    {"com.tencent.ig", imgdNormalizedScreenPositionGroupB},
    {"com.pubg.imobile", imgdNormalizedScreenPositionGroupB},
    {"com.ea.gp.apexlegendsmobilefps", imgdNormalizedScreenPositionGroupB},
    {"com.supercell.brawlstars", imgdNormalizedScreenPositionBrawlStars},
};
const size_t imgdScreenPositionTableSize = std::size(imgdScreenPositionTable);

// Returns the first matching row's function, or null for a package without a row, which the caller
// must check before calling.
ImgdScreenPositionFn imgdFindScreenPositionFn(const std::string& package) {
  for (const ImgdScreenPositionRow& row : imgdScreenPositionTable)
    if (imgdEqualsIgnoreCase(package, row.package)) return row.fn;
  return nullptr;
}

// Each printed line is one column of the matrix, so the text reads as the transpose of the usual
// row layout.
void imgdLogMat4(const ImgdMat4& m) {
  std::string text;
  char value[32];
  for (const ImgdVec4& c : m.c) {
    for (const float v : {c.x, c.y, c.z, c.w}) {
      std::snprintf(value, sizeof value, " %.4f", v);
      text += value;
    }
    text += "\n";
  }
  XLOG_I("mat4={\n%s\n}", text.c_str());
}

void imgdLogVec4(const ImgdVec4& v) {
  char text[160];
  std::snprintf(text, sizeof text, "%.4f,%.4f,%.4f,%.4f", v.x, v.y, v.z, v.w);
  XLOG_I("vec4(%s)", text);
}
