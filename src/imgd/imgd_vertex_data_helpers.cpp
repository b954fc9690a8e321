// Draw-call decoding: index lists and attribute arrays as the guest's GPU reads them, through the
// renderer's table. Every read of guest memory stays inside what the renderer says is readable.
#include <cstring>

#include "gr/gr.h"
#include "imgd_internal.h"
#include "xpl/xpl.h"

// Reads the state of a draw call through the renderer's function table and turns it into index
// values and float components. An ImgdVertexInput captures the index list; imgdAttribAt then
// records each attribute's layout on first use. imgdVertexIndex maps a position in the draw to a
// vertex number, and imgdReadComponents fetches that vertex's values. Table entries may be absent,
// and the getters then leave their output untouched, so callers initialise it first. Attributes
// point back into the input's index data, so the input must stay in place and outlive them.
static constexpr int kLogTag = XLOG_TAG_IMGD;

namespace {

// Bytes per index. A type other than byte or int counts as two bytes, whereas imgdVertexIndex
// treats an unknown type as having no usable list.
uint32_t indexSize(uint32_t type) {
  switch (type) {
    case kImgdUnsignedByte: return 1;
    case kImgdUnsignedInt: return 4;
    default: return 2;
  }
}

}  // namespace

bool imgdCanRead(uint64_t address, uint64_t bytes) {
  if (address == 0) return false;
  GrApi* api = grGetApi();
  if (!api->getReadableBytes) return true;  // the renderer does not say: read as the guest asked
  // The whole range must be readable from its first byte; a shorter readable run fails the check
  // rather than being cut down.
  return api->getReadableBytes(reinterpret_cast<const void*>(address)) >= bytes;
}

int32_t imgdGetCurrentProgram(ImgdContext& context) {
  int32_t v = 0;
  if (GrApi* api = grGetApi(); api->getContextInteger) api->getContextInteger(context.handle, 0x8B8D, &v);
  return v;
}

int32_t imgdGetActiveTextureUnit(ImgdContext& context) {
  // Starting from the base enum makes the result unit 0 when the renderer cannot answer; the
  // subtraction turns the enum into a zero-based unit.
  int32_t v = static_cast<int32_t>(kImgdTexture0);
  if (GrApi* api = grGetApi(); api->getContextInteger) api->getContextInteger(context.handle, 0x84E0, &v);
  return v - static_cast<int32_t>(kImgdTexture0);
}

void imgdGetTextureBinding2D(ImgdContext& context, int32_t* out, uint32_t unit, uint32_t target) {
  if (target != kImgdTexture2D) return;
  if (GrApi* api = grGetApi(); api->getTextureBinding) api->getTextureBinding(context.handle, 0x8069, out, unit);
}

void imgdGetBufferData(ImgdContext& context, uint32_t buffer, uint64_t* out) {
  if (GrApi* api = grGetApi(); api->getBufferData) api->getBufferData(context.handle, buffer, out);
}

void imgdGetVertexAttribInteger(ImgdContext& context, uint32_t index, uint32_t pname, int32_t* out) {
  if (GrApi* api = grGetApi(); api->getVertexAttribInteger) api->getVertexAttribInteger(context.handle, index, pname, out);
}

void imgdGetVertexAttribPointer(ImgdContext& context, uint32_t index, uint32_t pname, uint64_t* out) {
  if (GrApi* api = grGetApi(); api->getVertexAttribPointer) api->getVertexAttribPointer(context.handle, index, pname, out);
}

void imgdGetUniformBlock(ImgdContext& context, uint32_t pname, const std::string& name, uint32_t tag, uint64_t* out) {
  GrApi* api = grGetApi();
  if (!api->getUniformBlockData) return;
  const GrUniformBlockRef block{name, tag};
  api->getUniformBlockData(context.handle, pname, &block, out);
}

int32_t imgdGetUniformLocation(int32_t program, const std::string& name) {
  ImgdModule& m = imgdModule();
  // -1 is also what GL returns for a name it does not find, so callers need just one test.
  if (!m.gl.glGetUniformLocation) return -1;
  return m.gl.glGetUniformLocation(static_cast<uint32_t>(program), name.c_str());
}

int32_t imgdGetSamplerUnit(ImgdContext& context) {
  ImgdModule& m = imgdModule();
  const std::string package = context.package;
  // Indexing adds an empty entry for an unknown package. imgdGetBoundTextureId therefore looks the
  // package up with find and comes here only for a non-empty name.
  const std::string sampler = m.samplerNames[package];
  const int32_t program = imgdGetCurrentProgram(context);
  int32_t location = imgdGetUniformLocation(program, sampler);
  if (location < 0 && package.find("com.dts.freefire") != std::string::npos)
    location = imgdGetUniformLocation(program, "_NormalTex");
  // A sampler that cannot be located or queried falls back to unit 0.
  if (location < 0 || !m.gl.glGetUniformiv) return 0;
  int32_t unit = 0;
  m.gl.glGetUniformiv(static_cast<uint32_t>(program), location, &unit);
  return unit;
}

int32_t imgdGetBoundTextureId(ImgdContext& context) {
  ImgdModule& m = imgdModule();
  auto it = m.samplerNames.find(context.package);
  const int32_t unit = it != m.samplerNames.end() && !it->second.empty() ? imgdGetSamplerUnit(context) : 0;
  int32_t name = 0;
  imgdGetTextureBinding2D(context, &name, static_cast<uint32_t>(unit), kImgdTexture2D);
  return name;
}

ImgdVertexInput::ImgdVertexInput(ImgdContext& c, bool arrays, uint32_t type, const void* indices, uint32_t firstVertex,
                                 int32_t vertexCount)
    : context(&c), isArrays(arrays), first(firstVertex), count(vertexCount) {
  if (arrays) return;
  index.type = type;
  GrApi* api = grGetApi();
  int32_t buffer = 0;
  if (api->getContextInteger) api->getContextInteger(c.handle, 0x8895, &buffer);
  // With an index buffer bound, `indices` is a byte offset into it: base 0x1000 and offset 0x20
  // give 0x1020. If the renderer gives no base, the pointer stays unset and imgdVertexIndex
  // reports vertex 0.
  if (buffer != 0) {
    uint64_t base = 0;
    imgdGetBufferData(c, static_cast<uint32_t>(buffer), &base);
    index.bufferBase = base;
    if (base != 0) index.pointer = reinterpret_cast<const uint8_t*>(base + reinterpret_cast<uintptr_t>(indices));
    return;
  }
  // Testing the count first keeps a negative value from becoming a huge unsigned byte length
  // below.
  if (count <= 0 || !indices) return;
  const uint64_t bytes = static_cast<uint64_t>(count) * indexSize(type);
  if (!imgdCanRead(reinterpret_cast<uint64_t>(indices), bytes)) {
    XLOG_W("draw of %d indices: the list leaves the guest memory handed out; not examined", count);
    indexReadable = false;
    return;
  }
  // The list in guest memory is copied, so later lookups see the indices as they were at this
  // point and are bounded by the copy's size.
  index.copy.assign(static_cast<const uint8_t*>(indices), static_cast<const uint8_t*>(indices) + bytes);
  index.pointer = index.copy.data();
}

// Queries the renderer once per attribute and returns the stored record afterwards, so later
// changes to the guest's attribute state do not show in this input.
ImgdVertexAttrib& imgdAttribAt(ImgdVertexInput& input, int32_t attributeIndex) {
  auto it = input.attributes.find(attributeIndex);
  if (it != input.attributes.end()) return it->second;
  ImgdVertexAttrib& a = input.attributes[attributeIndex];
  ImgdContext& context = *input.context;
  const auto index = static_cast<uint32_t>(attributeIndex);
  auto query = [&](uint32_t pname) {
    int32_t v = 0;
    imgdGetVertexAttribInteger(context, index, pname, &v);
    return v;
  };
  a.index = &input.index;
  a.stride = query(0x8624);
  a.size = query(0x8623);
  a.type = static_cast<uint32_t>(query(0x8625));
  a.normalized = query(0x886A) != 0;
  const int32_t buffer = query(0x889F);
  a.disabled = query(0x8622) == 0;
  uint64_t pointer = 0;
  imgdGetVertexAttribPointer(context, index, 0x8645, &pointer);
  a.data = pointer;
  // With a buffer bound, the attribute pointer is an offset to add to the buffer's base; otherwise
  // it is already an address.
  if (buffer != 0) {
    imgdGetBufferData(context, static_cast<uint32_t>(buffer), &a.bufferBase);
    if (a.bufferBase != 0) a.data = a.bufferBase + pointer;
  }
  a.isArrays = input.isArrays;
  a.cursor = input.first;
  // The end is exclusive: first 10 and count 6 cover positions 10 to 15. A negative count gives an
  // empty range.
  a.end = input.first + static_cast<uint32_t>(input.count > 0 ? input.count : 0);
  return a;
}

void imgdSetTargetPoint(ImgdVertexInput& input, int32_t attributeIndex, const float* point) {
  // Called for its side effect: the attribute's layout is recorded now, along with its target.
  imgdAttribAt(input, attributeIndex);
  input.targets.emplace(attributeIndex, point);
}

// Array draws use k directly. An indexed draw without a list yields 0, and one with an unknown
// index type yields k, both as success; false means the index lies outside the readable data.
bool imgdVertexIndex(const ImgdVertexAttrib& a, uint32_t k, uint64_t* out) {
  if (a.isArrays) {
    *out = k;
    return true;
  }
  const ImgdIndexData& d = *a.index;
  if (!d.pointer) {
    *out = 0;
    return true;
  }
  uint32_t size;
  switch (d.type) {
    case kImgdUnsignedByte: size = 1; break;
    case kImgdUnsignedShort: size = 2; break;
    case kImgdUnsignedInt: size = 4; break;
    default: *out = k; return true;
  }
  const uint8_t* p = d.pointer + static_cast<uint64_t>(k) * size;
  // A private copy holds exactly the draw's indices; anything else is guest memory.
  if (!d.copy.empty()) {
    // Six two-byte indices make a 12-byte copy: k = 5 ends at 12 and passes, k = 6 ends at 14 and
    // fails. The 64-bit product keeps a large k from wrapping back into range.
    if (static_cast<uint64_t>(k) * size + size > d.copy.size()) return false;
  } else if (!imgdCanRead(reinterpret_cast<uint64_t>(p), size)) {
    return false;
  }
  uint32_t v = 0;
  // Copies just the index's bytes into a zeroed value, which needs no alignment but relies on a
  // little-endian host.
  std::memcpy(&v, p, size);
  *out = v;
  return true;
}

bool imgdReadComponents(const ImgdVertexAttrib& a, uint64_t index, int count, float* out) {
  if (a.type != kImgdFloat && a.type != kImgdUnsignedShort) return false;
  const uint32_t component = a.type == kImgdFloat ? 4 : 2;
  // A stride of 0 means tightly packed: three floats give 12 bytes, so vertex 4 starts at byte 48.
  const uint64_t stride = a.stride != 0 ? static_cast<uint64_t>(a.stride) : component * static_cast<uint64_t>(a.size);
  const uint64_t address = a.data + index * stride;
  // Checked for all components before the first is read, so on failure `out` is left untouched.
  if (!imgdCanRead(address, component * static_cast<uint64_t>(count))) return false;
  for (int k = 0; k < count; ++k) {
    if (a.type == kImgdFloat) {
      std::memcpy(&out[k], reinterpret_cast<const void*>(address + 4 * k), 4);
    } else {
      uint16_t v;
      std::memcpy(&v, reinterpret_cast<const void*>(address + 2 * k), 2);
      out[k] = a.normalized ? static_cast<float>(v) * kImgdU16Norm : static_cast<float>(v);
    }
  }
  return true;
}

// Averages up to three components over the given vertices and sets w to 1. Components the
// attribute lacks stay 0, and n must be at least 1 because it is the divisor.
ImgdVec4 imgdAverageAttrib(const ImgdVertexAttrib& a, const uint32_t* vertexNumbers, int n) {
  float sum[4] = {0, 0, 0, 0};
  const int size = std::min(a.size, 4);
  if (size > 0 && (a.type == kImgdFloat || a.type == kImgdUnsignedShort)) {
    for (int v = 0; v < n; ++v) {
      uint64_t index = 0;
      float c[4] = {0, 0, 0, 0};
      if (!imgdVertexIndex(a, vertexNumbers[v], &index)) continue;
      // Raw values: the normalisation applies to the sums.
      ImgdVertexAttrib raw = a;
      raw.normalized = 0;
      if (!imgdReadComponents(raw, index, size, c)) continue;
      for (int k = 0; k < size; ++k) sum[k] += c[k];
    }
    // Scaling is linear, so applying it once to the sums equals scaling every value: 100, 200 and
    // 300 sum to 600, which is scaled and then divided by 3.
    if (a.type == kImgdUnsignedShort && a.normalized)
      for (float& s : sum) s *= kImgdU16Norm;
  }
  const auto fn = static_cast<float>(n);
  return {sum[0] / fn, sum[1] / fn, sum[2] / fn, 1.0f};
}
