// Scripts of GL operations (see renderer.h), replayed on the renderer thread into the model, with the
// player's hooks called after each change. A script may come from the guest, so every size, index and
// offset is checked before anything is touched.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <limits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "imgd/imgd.h"
#include "rnd_internal.h"
#include "tmap/tmap.h"
#include "xpl/xlog.h"

namespace rnd {

// Float pixels take four bytes a channel; the packed 16-bit types fit one format each. A pair that
// falls through to 0, such as any format with plain GL_UNSIGNED_SHORT, makes levelBytes refuse the
// line even though typeWord knows the word. toArgb steps through byte pixels by this size, so it
// has to match the packing of Level::bytes.
uint32_t pixelSize(uint32_t format, uint32_t type) {
  if (type == GL_UNSIGNED_BYTE) {
    switch (format) {
      case GL_RGBA: return 4;
      case GL_RGB: return 3;
      case GL_RG:
      case GL_LUMINANCE_ALPHA: return 2;
      case GL_RED:
      case GL_ALPHA:
      case GL_LUMINANCE: return 1;
    }
    return 0;
  }
  if (type == GL_UNSIGNED_SHORT_5_6_5) return format == GL_RGB ? 2 : 0;
  if (type == GL_UNSIGNED_SHORT_4_4_4_4 || type == GL_UNSIGNED_SHORT_5_5_5_1) return format == GL_RGBA ? 2 : 0;
  if (type == GL_FLOAT) {
    switch (format) {
      case GL_RGBA: return 16;
      case GL_RGB: return 12;
      case GL_RG: return 8;
      case GL_RED: return 4;
    }
  }
  return 0;
}

namespace {

using Words = std::vector<std::string>;

// Thrown from any depth of a line's handling to refuse that line; replay catches it, logs why and
// stops the script there.
struct Bad {
  std::string why;
};

// ---- Words -------------------------------------------------------------------------------------------

int64_t number(const std::string& word, int64_t low, int64_t high, const char* what) {
  // from_chars takes no spaces and no plus sign, and the whole word must be used up: "0x1F" gives
  // 31, while "12a" and a bare "0x" are refused. A value too large for int64_t also ends in the
  // "is not a number" refusal, before the range is looked at.
  std::string_view text = word;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw Bad{std::string(what) + " '" + word + "' is not a number"};
  if (value < low || value > high)
    throw Bad{std::string(what) + " " + word + " is outside " + std::to_string(low) + ".." + std::to_string(high)};
  return value;
}

// The table is tried first, then the word is read as a number, so "rgba" and "0x1908" mean the
// same. A number missing from the table passes here; levelBytes and indexSize refuse the values
// they cannot size.
uint32_t named(const std::string& word, std::initializer_list<std::pair<const char*, uint32_t>> names,
               const char* what) {
  for (const auto& [name, value] : names)
    if (word == name) return value;
  return static_cast<uint32_t>(number(word, 0, 0xFFFFFFFFll, what));
}

uint32_t formatWord(const std::string& w) {
  return named(w, {{"rgba", GL_RGBA}, {"rgb", GL_RGB}, {"alpha", GL_ALPHA}, {"luminance", GL_LUMINANCE},
                   {"luminance_alpha", GL_LUMINANCE_ALPHA}, {"red", GL_RED}, {"rg", GL_RG}},
               "format");
}
uint32_t typeWord(const std::string& w) {
  return named(w, {{"ubyte", GL_UNSIGNED_BYTE}, {"ushort", GL_UNSIGNED_SHORT}, {"565", GL_UNSIGNED_SHORT_5_6_5},
                   {"4444", GL_UNSIGNED_SHORT_4_4_4_4}, {"5551", GL_UNSIGNED_SHORT_5_5_5_1}, {"float", GL_FLOAT}},
               "type");
}
// Modes 2 and 3 have no word here and can be given as numbers.
uint32_t modeWord(const std::string& w) {
  return named(w, {{"points", 0}, {"lines", 1}, {"triangles", 4}, {"strip", 5}, {"fan", 6}}, "mode");
}
uint32_t componentWord(const std::string& w) {
  return named(w, {{"byte", GL_BYTE}, {"ubyte", GL_UNSIGNED_BYTE}, {"short", GL_SHORT}, {"ushort", GL_UNSIGNED_SHORT},
                   {"uint", GL_UNSIGNED_INT}, {"float", GL_FLOAT}},
               "component type");
}
// Gives draw the byte count for its bounds check. componentWord also accepts byte, short and
// float, so an elements line naming one of those is refused here.
uint32_t indexSize(uint32_t type) {
  switch (type) {
    case GL_UNSIGNED_BYTE: return 1;
    case GL_UNSIGNED_SHORT: return 2;
    case GL_UNSIGNED_INT: return 4;
  }
  throw Bad{"index type 0x" + std::to_string(type) + " is not ubyte, ushort or uint"};
}

// The (format, type) a sized internal format stores.
std::pair<uint32_t, uint32_t> storageWord(const std::string& w, uint32_t* internalFormat) {
  struct Row {
    const char* name;
    uint32_t internal, format, type;
  };
  // The internal value is what the level and the hook get, while the format and type fix the byte
  // layout. A later subimage must name exactly this format and type.
  static const Row rows[] = {
      {"rgba8", 0x8058, GL_RGBA, GL_UNSIGNED_BYTE},          {"rgb8", 0x8051, GL_RGB, GL_UNSIGNED_BYTE},
      {"rgb565", 0x8D62, GL_RGB, GL_UNSIGNED_SHORT_5_6_5},   {"rgba4", 0x8056, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4},
      {"rgb5_a1", 0x8057, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1}, {"r8", 0x8229, GL_RED, GL_UNSIGNED_BYTE},
      {"rg8", 0x822B, GL_RG, GL_UNSIGNED_BYTE},
  };
  // A row matches by name or by a number written with 0x, so "0x8058" is the same as "rgba8". A
  // decimal number is not tried. A malformed 0x word is refused by number() at the first row.
  for (const Row& r : rows)
    if (w == r.name || (w.rfind("0x", 0) == 0 && number(w, 0, 0xFFFFFFFFll, "internal format") == r.internal)) {
      *internalFormat = r.internal;
      return {r.format, r.type};
    }
  throw Bad{"internal format '" + w + "' is not one the renderer stores"};
}

// ---- Data --------------------------------------------------------------------------------------------

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The limit is checked on the text's length, before the vector is allocated. Empty text gives an
// empty vector, which callers that need bytes must refuse themselves.
std::vector<uint8_t> hexBytes(std::string_view text, uint64_t limit) {
  if (text.size() % 2) throw Bad{"odd number of hex digits"};
  if (text.size() / 2 > limit) throw Bad{"more than " + std::to_string(limit) + " bytes"};
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t k = 0; k < out.size(); ++k) {
    // The first digit of a pair is the high half: "1f" gives 1 << 4 | 15 = 31.
    const int hi = hexDigit(text[2 * k]), lo = hexDigit(text[2 * k + 1]);
    if (hi < 0 || lo < 0) throw Bad{"not a hex digit"};
    out[k] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Appends comma-separated values as raw bytes in the host's byte order. The loop runs while pos <=
// size, so empty text or a trailing comma yields one empty item, which is refused: "1,2" gives two
// values, "1," is an error.
template <typename T>
void appendList(std::string_view text, std::vector<uint8_t>* out, uint64_t limit) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string item(text.substr(pos, comma - pos));
    T value{};
    if constexpr (std::is_same_v<T, float>) {
      char* end = nullptr;
      // strtof also takes inf, nan and hex floats; the check on end refuses anything left over
      // after the number.
      value = std::strtof(item.c_str(), &end);
      if (item.empty() || *end != '\0') throw Bad{"'" + item + "' is not a number"};
    } else {
      // The range follows T, so the cast loses nothing: 300 is refused for a u8 list, and a
      // negative value for either unsigned kind.
      value = static_cast<T>(number(item, std::is_signed_v<T> ? INT32_MIN : 0,
                                    std::is_signed_v<T> ? INT32_MAX : std::numeric_limits<T>::max(), "value"));
    }
    // Checked for each value, so a long list stops at the limit instead of growing first.
    if (out->size() + sizeof value > limit) throw Bad{"more than " + std::to_string(limit) + " bytes"};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof value);
    pos = comma + 1;
  }
}

struct Data {
  std::vector<uint8_t> bytes;
  bool none = false;  // "none": zero bytes in the model, no pixels for the hooks
};

// A data word. size: the bytes the line needs, or -1 when the data gives its own size (then at most
// limit bytes).
Data parseData(const std::string& word, int64_t size, uint64_t limit, bool allowFiles) {
  Data d;
  // Only the first colon splits the word, so a file path may contain more of them. Without a colon
  // the whole word is the kind and rest is empty.
  const size_t colon = word.find(':');
  const std::string kind = word.substr(0, colon);
  const std::string_view rest = colon == std::string::npos ? std::string_view() : std::string_view(word).substr(colon + 1);
  // Kinds that make up their content (none, pattern, fill) have no length of their own. Lines that
  // pass size -1, such as buffersub and the client arrays, therefore refuse them.
  auto needSize = [&] {
    if (size < 0) throw Bad{"'" + kind + "' data needs a size"};
  };
  if (kind == "none") {
    needSize();
    d.none = true;
    d.bytes.assign(static_cast<size_t>(size), 0);
  } else if (kind == "hex") {
    d.bytes = hexBytes(rest, size >= 0 ? static_cast<uint64_t>(size) : limit);
  } else if (kind == "pattern") {
    needSize();
    const auto seed = static_cast<uint32_t>(number(std::string(rest), 0, 0xFFFFFFFFll, "seed"));
    d.bytes.resize(static_cast<size_t>(size));
    // Each byte is asked for by the seed and its own index, so the data does not depend on
    // anything read earlier in the script.
    for (size_t k = 0; k < d.bytes.size(); ++k) d.bytes[k] = rndSeededByte(seed, k);
  } else if (kind == "fill") {
    needSize();
    const std::vector<uint8_t> unit = hexBytes(rest, 64);
    // The empty test comes first, or the modulo would divide by zero. For a 2x2 rgba ubyte image,
    // "fill:ff0000ff" is 4 bytes into 16, repeated four times.
    if (unit.empty() || size % static_cast<int64_t>(unit.size()) != 0)
      throw Bad{"fill of " + std::to_string(unit.size()) + " bytes does not divide " + std::to_string(size)};
    d.bytes.resize(static_cast<size_t>(size));
    for (size_t k = 0; k < d.bytes.size(); ++k) d.bytes[k] = unit[k % unit.size()];
  } else if (kind == "file") {
    if (!allowFiles) throw Bad{"file data is not taken from this source"};
    // Opened at the end so that tellg gives the length. If tellg fails, its -1 becomes the largest
    // uint64_t and the bound below refuses it before the resize.
    std::ifstream in(std::string(rest), std::ios::binary | std::ios::ate);
    if (!in) throw Bad{"cannot read " + std::string(rest)};
    const auto length = static_cast<uint64_t>(in.tellg());
    if (length > (size >= 0 ? static_cast<uint64_t>(size) : limit))
      throw Bad{std::string(rest) + " has more bytes than the line takes"};
    d.bytes.resize(length);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(d.bytes.data()), static_cast<std::streamsize>(length));
  } else if (kind == "f32") {
    appendList<float>(rest, &d.bytes, size >= 0 ? static_cast<uint64_t>(size) : limit);
  } else if (kind == "i32") {
    appendList<int32_t>(rest, &d.bytes, size >= 0 ? static_cast<uint64_t>(size) : limit);
  } else if (kind == "u16") {
    appendList<uint16_t>(rest, &d.bytes, size >= 0 ? static_cast<uint64_t>(size) : limit);
  } else if (kind == "u8") {
    appendList<uint8_t>(rest, &d.bytes, size >= 0 ? static_cast<uint64_t>(size) : limit);
  } else {
    throw Bad{"unknown data '" + word + "'"};
  }
  // The branches above have refused data that is too long; this catches hex, lists and files that
  // are too short. After it, a caller that gave a size can copy that many bytes without checking
  // again.
  if (size >= 0 && d.bytes.size() != static_cast<uint64_t>(size))
    throw Bad{std::to_string(d.bytes.size()) + " bytes where " + std::to_string(size) + " are needed"};
  return d;
}

// ---- Operations --------------------------------------------------------------------------------------

#define IMGD(entry, ...) \
  if (m.imgd && m.imgd->entry) m.imgd->entry(__VA_ARGS__)
// As with IMGD, a missing table or a missing entry is skipped, so each hook is optional. Both
// expand to a bare if and use the name m, so they belong in Replay's methods as statements of
// their own; an else written after one would attach to the hidden if.
#define TMAP(entry, ...) \
  if (m.tmap && m.tmap->entry) m.tmap->entry(__VA_ARGS__)

// Carries out the lines of one script. Contexts, bindings and the current context live in the
// shared model, so they outlast this object and the next script goes on from them. A handler that
// makes something checks its words, calls check() for the room, and counts the result with
// settle(); hooks come after the change, except in destroy, where they come first.
struct Replay {
  Model& m = model();
  bool allowFiles = false;

  // The bounds count the operation's own word but the message does not: need(w, 2, 4) reports
  // "takes 1 to 3 words".
  void need(const Words& w, size_t low, size_t high) {
    if (w.size() < low || w.size() > high) throw Bad{"'" + w[0] + "' takes " + std::to_string(low - 1) +
                                                     (high > low ? " to " + std::to_string(high - 1) : "") + " words"};
  }
  Context& cur() {
    if (!m.current) throw Bad{"no current context"};
    return *m.current;
  }
  // Works on the active unit, not on unit 0. bind creates the texture it names and deleteTexture
  // clears the units that held it, so a nonzero name here normally exists already.
  Texture& boundTexture(Context& c) {
    const uint32_t name = c.units[c.activeUnit];
    if (name == 0) throw Bad{"no texture bound on unit " + std::to_string(c.activeUnit)};
    return makeTexture(c, name);
  }
  // A texture comes into being, and is charged for, the first time it is bound; later calls return
  // the same one. The reference stays valid while other textures are added, as std::map does not
  // move its entries.
  Texture& makeTexture(Context& c, uint32_t name) {
    auto it = c.textures.find(name);
    if (it != c.textures.end()) return it->second;
    check(0, cost(Texture{}));
    settle(0, cost(Texture{}));
    return c.textures[name];
  }
  // Refuses the line when what it makes in place of what it replaces would take the model's total
  // past its bound; called before the line allocates.
  void check(uint64_t before, uint64_t after) const {
    // A line that shrinks or keeps its object passes whatever the total is. The min stops the
    // unsigned subtraction from wrapping if held ever exceeds the bound. With 200 MiB held,
    // growing a buffer from 10 to 60 MiB passes (50 of the 56 left), while growing it to 70 is
    // refused.
    if (after <= before || after - before <= kMaxModelBytes - std::min(m.held, kMaxModelBytes)) return;
    throw Bad{"out of memory: the scripts' objects hold " + std::to_string(m.held) + " bytes, " +
              std::to_string(after - before) + " more would pass " + std::to_string(kMaxModelBytes)};
  }
  // Counts what a line made once it made it.
  void settle(uint64_t before, uint64_t after) { m.held = m.held - before + after; }
  // The product cannot overflow: size() caps both sides at 4096 and a pixel has at most 16 bytes,
  // so the largest level is 256 MiB. That alone equals kMaxModelBytes, so with its object cost
  // check() refuses it.
  uint64_t levelBytes(int64_t w, int64_t h, uint32_t format, uint32_t type) {
    const uint32_t px = pixelSize(format, type);
    if (px == 0) throw Bad{"format 0x" + hex(format) + " with type 0x" + hex(type) + " is not taken"};
    return static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * px;
  }
  static std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
  }
  // Also used for the x and y of a subimage. Zero is allowed here; storage refuses it for itself.
  int64_t size(const std::string& word, const char* what) { return number(word, 0, kMaxTextureSize, what); }
  // 4096 halves twelve times down to 1, so levels run from 0 to 12, and storage takes up to 13 of
  // them.
  int32_t level(const std::string& word) { return static_cast<int32_t>(number(word, 0, 12, "level")); }

  // Expects at least one word, which replay ensures by skipping blank lines.
  void run(const Words& w) {
    const std::string& op = w[0];
    if (op == "context") return context(w);
    if (op == "current") {
      need(w, 2, 2);
      // Zero is not a valid handle. Switching contexts calls no hook; the hooks learn the context
      // from the handle passed with each call.
      Context* c = m.find(static_cast<uint64_t>(number(w[1], 1, INT64_MAX, "context")));
      if (!c) throw Bad{"no context " + w[1]};
      m.current = c;
      return;
    }
    if (op == "active") {
      need(w, 2, 2);
      // The unit is a plain index 0..31, not GL_TEXTURE0 plus an index.
      const auto unit = static_cast<uint32_t>(number(w[1], 0, kUnits - 1, "unit"));
      cur().activeUnit = unit;
      return;
    }
    if (op == "bind") return bind(w);
    if (op == "image") return image(w);
    if (op == "subimage") return subimage(w);
    if (op == "storage") return storage(w);
    if (op == "delete") return deleteTexture(w);
    if (op == "buffer") return buffer(w);
    if (op == "buffersub") return bufferSub(w);
    if (op == "arraybuffer" || op == "elementbuffer") {
      need(w, 2, 2);
      Context& c = cur();
      const auto name = static_cast<uint32_t>(number(w[1], 0, UINT32_MAX, "buffer"));
      // Unlike a texture, a buffer must exist before it can be bound; 0 unbinds. No operation
      // deletes a single buffer, so the bound name stays in c.buffers, and attrib and draw can
      // look it up with operator[] without creating an entry.
      if (name != 0 && !c.buffers.count(name)) throw Bad{"no buffer " + w[1]};
      (op == "arraybuffer" ? c.arrayBuffer : c.elementBuffer) = name;
      return;
    }
    if (op == "uniformbuffer") return uniformBuffer(w);
    if (op == "attrib") return attrib(w);
    if (op == "disable") {
      need(w, 2, 2);
      // The rest of the attribute stays as it was, including its client array, which remains
      // counted in the total.
      cur().attribs[number(w[1], 0, kAttribs - 1, "attribute")].enabled = false;
      return;
    }
    if (op == "program" || op == "useprogram") return program(w);
    if (op == "uniform") return uniform(w);
    if (op == "block") {
      need(w, 3, 3);
      Program& p = currentProgram();
      const auto binding = static_cast<uint32_t>(number(w[2], 0, kUniformBindings - 1, "binding"));
      // The first use of a block name is charged; naming it again just changes its binding.
      if (!p.blocks.count(w[1])) {
        check(0, kObjectBytes + w[1].size());
        settle(0, kObjectBytes + w[1].size());
      }
      p.blocks[w[1]] = binding;
      return;
    }
    if (op == "draw") return draw(w);
    if (op == "frame") return frame(w);
    if (op == "destroy") return destroy(w);
    throw Bad{"unknown operation '" + op + "'"};
  }

  void context(const Words& w) {
    need(w, 2, 4);
    const auto ctx = static_cast<uint64_t>(number(w[1], 1, INT64_MAX, "context"));
    std::string package;
    uint32_t detect = 0;
    // Word 2 is the package, or "-" for none, or already a detect= option; anything after it must
    // be detect=. The detect mode goes to the imgd hook and is not kept in the model.
    for (size_t k = 2; k < w.size(); ++k) {
      if (w[k].rfind("detect=", 0) == 0)
        detect = static_cast<uint32_t>(number(w[k].substr(7), 0, UINT32_MAX, "detect mode"));
      else if (k == 2 && w[k] != "-")
        package = w[k].substr(0, 255);
      else if (k != 2)
        throw Bad{"unexpected '" + w[k] + "'"};
    }
    if (m.find(ctx)) throw Bad{"context " + w[1] + " exists"};
    const uint64_t bytes = cost(Context{}) + package.size();
    check(0, bytes);
    auto c = std::make_unique<Context>();
    c->handle = ctx;
    c->package = package;
    settle(0, bytes);
    // A new context becomes the current one. The raw pointer stays good after the move below,
    // because moving a unique_ptr does not move the object it owns.
    m.current = c.get();
    m.contexts[ctx] = std::move(c);
    IMGD(onContextCreated, ctx, detect);
    TMAP(onEglCreateContext, ctx);
  }

  void bind(const Words& w) {
    need(w, 2, 2);
    Context& c = cur();
    const auto name = static_cast<uint32_t>(number(w[1], 0, UINT32_MAX, "texture"));
    if (name != 0) makeTexture(c, name);
    // Set before the hooks run, because the imgd hook is given no texture name; the binding in the
    // model is already the new one when it is called.
    c.units[c.activeUnit] = name;
    IMGD(onBindTexture, c.handle, GL_TEXTURE_2D);
    TMAP(onBindTexture, c.handle, GL_TEXTURE_2D, name);
  }

  // Words: level, width, height, format, type, data. It replaces the whole level whatever its
  // former size or format.
  void image(const Words& w) {
    need(w, 7, 7);
    Context& c = cur();
    const int32_t lvl = level(w[1]);
    const int64_t width = size(w[2], "width"), height = size(w[3], "height");
    const uint32_t format = formatWord(w[4]), type = typeWord(w[5]);
    const uint64_t bytes = levelBytes(width, height, format, type);
    Texture& t = boundTexture(c);
    const auto old = t.levels.find(lvl);
    const uint64_t before = old == t.levels.end() ? 0 : cost(old->second);
    // The level being replaced counts as given back, and the check comes before parseData
    // allocates the new bytes.
    check(before, kObjectBytes + bytes);
    Data d = parseData(w[6], static_cast<int64_t>(bytes), bytes, allowFiles);
    // The entry is made after the data has been read, so a refused data word does not leave an
    // empty level behind.
    Level& l = t.levels[lvl];
    settle(before, kObjectBytes + bytes);
    l = Level{static_cast<int32_t>(width), static_cast<int32_t>(height), static_cast<int32_t>(format), format, type,
              std::move(d.bytes)};
    // "none" stands for a GL call with a null pointer: the model keeps zero bytes, but the hooks
    // get no pixels. Otherwise they get a pointer into the level itself, which lasts until that
    // level is replaced or deleted.
    const void* pixels = d.none ? nullptr : l.bytes.data();
    IMGD(onTexImage2D, c.handle, GL_TEXTURE_2D, lvl, l.internalFormat, l.width, l.height, 0, format, type, pixels);
    TMAP(onTexImage2D, c.handle, GL_TEXTURE_2D, lvl, l.internalFormat, l.width, l.height, 0, format, type, pixels);
  }

  void subimage(const Words& w) {
    need(w, 9, 9);
    Context& c = cur();
    const int32_t lvl = level(w[1]);
    const int64_t x = size(w[2], "x"), y = size(w[3], "y"), width = size(w[4], "width"), height = size(w[5], "height");
    const uint32_t format = formatWord(w[6]), type = typeWord(w[7]);
    const uint64_t bytes = levelBytes(width, height, format, type);
    Texture& t = boundTexture(c);
    auto it = t.levels.find(lvl);
    if (it == t.levels.end()) throw Bad{"level " + w[1] + " of the bound texture is not defined"};
    Level& l = it->second;
    if (l.format != format || l.type != type) throw Bad{"format and type differ from the level's"};
    // All four values are at most 4096 and held in int64_t, so the sums cannot overflow. A
    // rectangle that just touches the edge is allowed, and so is an empty one.
    if (x + width > l.width || y + height > l.height)
      throw Bad{"the rectangle leaves the level's " + std::to_string(l.width) + "x" + std::to_string(l.height)};
    Data d = parseData(w[8], static_cast<int64_t>(bytes), bytes, allowFiles);
    const size_t px = pixelSize(format, type);
    // Source rows are packed to the rectangle's width, target rows to the level's. In a level 4
    // pixels wide with 4-byte pixels, x = 1 and y = 2 start at (2 * 4 + 1) * 4 = byte 36. The
    // level keeps its size, so nothing is charged.
    for (int64_t row = 0; row < height; ++row)
      std::memcpy(l.bytes.data() + (static_cast<size_t>(y + row) * l.width + x) * px, d.bytes.data() + row * width * px,
                  width * px);
    const void* pixels = d.none ? nullptr : d.bytes.data();
    const auto ix = static_cast<int32_t>(x), iy = static_cast<int32_t>(y), iw = static_cast<int32_t>(width),
               ih = static_cast<int32_t>(height);
    IMGD(onTexSubImage2D, c.handle, GL_TEXTURE_2D, lvl, ix, iy, iw, ih, format, type, pixels);
    TMAP(onTexSubImage2D, c.handle, GL_TEXTURE_2D, lvl, ix, iy, iw, ih, format, type, pixels);
  }

  void storage(const Words& w) {
    need(w, 5, 5);
    Context& c = cur();
    const auto levels = static_cast<int32_t>(number(w[1], 1, 13, "levels"));
    uint32_t internal = 0;
    const auto [format, type] = storageWord(w[2], &internal);
    const int64_t width = size(w[3], "width"), height = size(w[4], "height");
    if (width < 1 || height < 1) throw Bad{"storage needs a size of at least 1x1"};
    Texture& t = boundTexture(c);
    // The whole chain is added up before anything is dropped, so a refused line leaves the old
    // levels in place. Each side halves but stays at least 1: 8x2 with four levels gives 8x2, 4x1,
    // 2x1 and 1x1, and further levels repeat 1x1.
    uint64_t after = cost(Texture{});
    for (int32_t k = 0; k < levels; ++k)
      after += kObjectBytes + levelBytes(std::max<int64_t>(1, width >> k), std::max<int64_t>(1, height >> k), format, type);
    const uint64_t before = cost(t);
    check(before, after);
    t.levels.clear();
    // The old levels are taken off first and each new one is added once it exists. If an
    // allocation throws halfway, the total still matches the levels made so far.
    settle(before, cost(t));
    for (int32_t k = 0; k < levels; ++k) {
      const int64_t lw = std::max<int64_t>(1, width >> k), lh = std::max<int64_t>(1, height >> k);
      t.levels[k] = Level{static_cast<int32_t>(lw), static_cast<int32_t>(lh), static_cast<int32_t>(internal), format,
                          type, std::vector<uint8_t>(levelBytes(lw, lh, format, type))};
      settle(0, cost(t.levels[k]));
    }
    TMAP(onTexStorage2D, c.handle, GL_TEXTURE_2D, levels, internal, static_cast<int32_t>(width),
         static_cast<int32_t>(height));
  }

  void deleteTexture(const Words& w) {
    need(w, 2, 2);
    Context& c = cur();
    const auto name = static_cast<uint32_t>(number(w[1], 1, UINT32_MAX, "texture"));
    // Deleting a name that does not exist is no error, and the hook is called all the same.
    if (auto it = c.textures.find(name); it != c.textures.end()) {
      settle(cost(it->second), 0);
      c.textures.erase(it);
    }
    // Bindings to the name are cleared on this context's units, and the last draw's texture below.
    // Otherwise a texture made later under the same name would already count as bound, or be
    // painted as that draw's picture.
    for (uint32_t& unit : c.units)
      if (unit == name) unit = 0;
    if (c.drawTexture == name) c.drawTexture = 0;
    TMAP(onDeleteTexture, c.handle, name);
  }

  void buffer(const Words& w) {
    need(w, 4, 4);
    Context& c = cur();
    const auto name = static_cast<uint32_t>(number(w[1], 1, UINT32_MAX, "buffer"));
    const int64_t bytes = number(w[2], 0, static_cast<int64_t>(kMaxBufferBytes), "buffer size");
    // The buffer replaced gives its bytes back.
    const auto old = c.buffers.find(name);
    const uint64_t before = old == c.buffers.end() ? 0 : cost(old->second);
    const uint64_t after = kObjectBytes + static_cast<uint64_t>(bytes);
    // Asked before parseData, since a "none" or "pattern" word of a few characters can stand for
    // 64 MiB.
    check(before, after);
    std::vector<uint8_t> data = parseData(w[3], bytes, kMaxBufferBytes, allowFiles).bytes;
    c.buffers[name] = std::move(data);
    settle(before, after);
  }

  void bufferSub(const Words& w) {
    need(w, 4, 4);
    Context& c = cur();
    auto it = c.buffers.find(static_cast<uint32_t>(number(w[1], 1, UINT32_MAX, "buffer")));
    if (it == c.buffers.end()) throw Bad{"no buffer " + w[1]};
    // The offset may equal the buffer's size, which leaves room for nothing. In a 16-byte buffer,
    // offset 12 takes at most 4 bytes. The buffer never grows here, so the total does not change.
    const auto offset = static_cast<uint64_t>(number(w[2], 0, static_cast<int64_t>(it->second.size()), "offset"));
    const Data d = parseData(w[3], -1, it->second.size() - offset, allowFiles);
    std::memcpy(it->second.data() + offset, d.bytes.data(), d.bytes.size());
  }

  void uniformBuffer(const Words& w) {
    if (w.size() != 3 && w.size() != 5) throw Bad{"'uniformbuffer' takes 2 or 4 words"};
    Context& c = cur();
    const auto index = number(w[1], 0, kUniformBindings - 1, "binding");
    const auto name = static_cast<uint32_t>(number(w[2], 0, UINT32_MAX, "buffer"));
    UniformBinding b{name, 0, 0};
    if (name != 0) {
      auto it = c.buffers.find(name);
      if (it == c.buffers.end()) throw Bad{"no buffer " + w[2]};
      // Two words bind the whole buffer, kept as size 0, which is why a size given explicitly must
      // be at least 1. An offset at the very end is refused too, as the allowed range for the size
      // is then 1..0.
      if (w.size() == 5) {
        b.offset = static_cast<uint64_t>(number(w[3], 0, static_cast<int64_t>(it->second.size()), "offset"));
        b.size = static_cast<uint64_t>(number(w[4], 1, static_cast<int64_t>(it->second.size() - b.offset), "size"));
      }
    }
    c.uniformBindings[index] = b;
  }

  void attrib(const Words& w) {
    need(w, 8, 8);
    Context& c = cur();
    const auto index = number(w[1], 0, kAttribs - 1, "attribute");
    // Filled in a local object and moved into its slot last, so a refused line leaves the
    // attribute as it was.
    Attrib a;
    a.enabled = true;
    a.size = static_cast<int32_t>(number(w[2], 1, 4, "component count"));
    a.type = componentWord(w[3]);
    a.normalized = number(w[4], 0, 1, "normalized") != 0;
    a.stride = static_cast<int32_t>(number(w[5], 0, 255, "stride"));
    if (w[6] == "buffer") {
      if (c.arrayBuffer == 0) throw Bad{"no array buffer bound"};
      // The array buffer bound now is stored with the attribute, as glVertexAttribPointer does; a
      // later arraybuffer line does not change it.
      a.buffer = c.arrayBuffer;
      a.offset = static_cast<uint64_t>(
          number(w[7], 0, static_cast<int64_t>(c.buffers[c.arrayBuffer].size()), "offset"));
    } else if (w[6] == "client") {
      a.client = parseData(w[7], -1, kMaxBufferBytes, allowFiles).bytes;
      // Reached by "hex:" with no digits or by an empty file; the list kinds already refuse empty
      // text.
      if (a.client.empty()) throw Bad{"empty client array"};
    } else {
      throw Bad{"attribute source '" + w[6] + "' is not buffer or client"};
    }
    // Just the client bytes are charged, as the slot itself is part of the context. Changing from
    // a client array to a buffer gives the old bytes back. The check follows the parsing because
    // the data sets its own size.
    const uint64_t before = c.attribs[index].client.size();
    check(before, a.client.size());
    settle(before, a.client.size());
    c.attribs[index] = std::move(a);
  }

  Program& currentProgram() {
    Context& c = cur();
    // Program 0 cannot be created, so it is never in the map and this one lookup also covers a
    // context with no program in use.
    auto it = c.programs.find(c.program);
    if (it == c.programs.end()) throw Bad{"no current program"};
    return it->second;
  }

  void program(const Words& w) {
    need(w, 2, 2);
    Context& c = cur();
    const auto name = static_cast<uint32_t>(number(w[1], w[0] == "program" ? 1 : 0, UINT32_MAX, "program"));
    if (w[0] == "program") {
      // "program" creates a program and puts it in use; "useprogram" only switches, and takes 0 to
      // have none in use.
      if (c.programs.count(name)) throw Bad{"program " + w[1] + " exists"};
      check(0, cost(Program{}));
      c.programs[name];
      settle(0, cost(Program{}));
    } else if (name != 0 && !c.programs.count(name)) {
      throw Bad{"no program " + w[1]};
    }
    c.program = name;
  }

  void uniform(const Words& w) {
    need(w, 4, 4);
    Program& p = currentProgram();
    Uniform u;
    u.name = w[1];
    std::vector<uint8_t> bytes;
    if (w[2] == "f") {
      // The list is parsed into bytes and copied back into typed values. Sixteen values are the
      // most a uniform takes, enough for a 4x4 matrix.
      appendList<float>(w[3], &bytes, 16 * sizeof(float));
      u.f.resize(bytes.size() / sizeof(float));
      std::memcpy(u.f.data(), bytes.data(), bytes.size());
    } else if (w[2] == "i") {
      appendList<int32_t>(w[3], &bytes, 16 * sizeof(int32_t));
      u.isFloat = false;
      u.i.resize(bytes.size() / sizeof(int32_t));
      std::memcpy(u.i.data(), bytes.data(), bytes.size());
    } else {
      throw Bad{"uniform kind '" + w[2] + "' is not f or i"};
    }
    // A uniform's location is its index, so a known name is replaced in place and keeps its
    // location, even when its kind changes between f and i. New names go at the end.
    for (Uniform& existing : p.uniforms)
      if (existing.name == u.name) {
        check(cost(existing), cost(u));
        settle(cost(existing), cost(u));
        existing = std::move(u);
        return;
      }
    check(0, cost(u));
    settle(0, cost(u));
    p.uniforms.push_back(std::move(u));
  }

  // Nothing is rasterised. A draw notes which texture is on unit 0, whatever unit is active, as
  // the picture paintFrame will show, and reports the call to the imgd table.
  void draw(const Words& w) {
    if (w.size() < 2) throw Bad{"'draw' needs arrays or elements"};
    Context& c = cur();
    if (w[1] == "arrays") {
      need(w, 5, 5);
      const uint32_t mode = modeWord(w[2]);
      const auto first = static_cast<int32_t>(number(w[3], 0, INT32_MAX, "first"));
      const auto count = static_cast<int32_t>(number(w[4], 0, INT32_MAX, "count"));
      c.drawTexture = c.units[0];
      IMGD(onDrawArrays, c.handle, mode, first, count);
      return;
    }
    if (w[1] != "elements") throw Bad{"'draw' needs arrays or elements"};
    need(w, 7, 7);
    const uint32_t mode = modeWord(w[2]);
    const auto count = static_cast<int32_t>(number(w[3], 0, INT32_MAX, "count"));
    const uint32_t type = componentWord(w[4]);
    const uint64_t bytes = static_cast<uint64_t>(count) * indexSize(type);
    const void* indices = nullptr;
    if (w[5] == "buffer") {
      if (c.elementBuffer == 0) throw Bad{"no element buffer bound"};
      const uint64_t size = c.buffers[c.elementBuffer].size();
      const auto offset = static_cast<uint64_t>(number(w[6], 0, static_cast<int64_t>(size), "offset"));
      // number() has kept offset within size, so the subtraction cannot wrap. Six ushort indices
      // need 12 bytes: in a 16-byte buffer, offset 4 fits and offset 5 does not.
      if (bytes > size - offset) throw Bad{"the indices leave the element buffer"};
      // As in glDrawElements with an element buffer bound, the pointer carries a byte offset and
      // must not be dereferenced.
      indices = reinterpret_cast<const void*>(offset);
    } else if (w[5] == "client") {
      Data d = parseData(w[6], -1, kMaxBufferBytes, allowFiles);
      if (bytes > d.bytes.size()) throw Bad{"the indices leave the client data"};
      check(c.clientIndices.size(), d.bytes.size());
      settle(c.clientIndices.size(), d.bytes.size());
      // Kept in the context so that the pointer handed to the hook stays valid after the line,
      // until the next draw with client indices or the context's end.
      c.clientIndices = std::move(d.bytes);
      indices = c.clientIndices.data();
    } else {
      throw Bad{"index source '" + w[5] + "' is not buffer or client"};
    }
    // Set after the checks, so a refused draw leaves the previous draw's picture in place.
    c.drawTexture = c.units[0];
    IMGD(onDrawElements, c.handle, mode, count, type, indices);
  }

  void frame(const Words& w) {
    need(w, 1, 2);
    Context& c = cur();
    const auto step = static_cast<uint32_t>(w.size() == 2 ? number(w[1], 0, 60000, "step") : 16);
    // The clock moves before the hooks, so the frame-end work sees the new time; painting comes
    // last. Without a word the step is 16 ms, about one frame at 60 Hz.
    stepClock(step);
    IMGD(onFrameEnd, c.handle);
    TMAP(onFrameEnd, c.handle);
    paintFrame(c);
  }

  void destroy(const Words& w) {
    need(w, 2, 2);
    const auto ctx = static_cast<uint64_t>(number(w[1], 1, INT64_MAX, "context"));
    if (!m.find(ctx)) throw Bad{"no context " + w[1]};
    // The hooks run while the context is still in the model, so they can still look it up.
    IMGD(onContextDestroyed, ctx);
    TMAP(onEglDestroyContext, ctx);
    // Cleared before the erase, or current would point to freed memory. Lines that need a context
    // are then refused until a context or current line sets one.
    if (m.current == m.find(ctx)) m.current = nullptr;
    settle(cost(*m.find(ctx)), 0);
    m.contexts.erase(ctx);
  }
};

// Splits on any whitespace, which also drops a carriage return at the line's end. There is no
// quoting, so a file path or a name cannot contain a space.
Words split(const std::string& line) {
  Words words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

int replay(const std::string& script, bool allowFiles, uint32_t* linesRun) {
  int result = 0;
  uint32_t ran = 0;
  // The lambda captures locals by reference, which works because runOnRenderer waits for it to
  // finish.
  runOnRenderer([&] {
    Replay r;
    r.allowFiles = allowFiles;
    std::istringstream in(script);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const Words words = split(line);
      if (words.empty() || words[0][0] == '#') continue;
      try {
        r.run(words);
        ++ran;
      } catch (const Bad& bad) {
        log(XLOG_W, "script line %d refused: %s", number, bad.why.c_str());
        result = number;
        return;
      } catch (const std::bad_alloc&) {
        log(XLOG_W, "script line %d refused: out of memory", number);
        result = number;
        return;
      }
    }
  });
  if (linesRun) *linesRun = ran;
  return result;
}

}  // namespace rnd
