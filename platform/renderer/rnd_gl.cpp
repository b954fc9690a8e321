// The renderer stand-in's GL side: the renderer thread, the table it fills for the player, the model's
// queries and the control exports of tests.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "gr/gr.h"
#include "imgd/imgd.h"
#include "rnd_internal.h"
#include "tmap/tmap.h"
#include "xpl/xlog.h"

namespace rnd {
namespace {

// Measured from the last time the queue was found empty: each job restarts the wait, so a steady
// stream of jobs puts off the repaint.
constexpr auto kRepaintPeriod = std::chrono::milliseconds(500);

// Two locks split this state: mutex covers the queue, thread id, tables, logger and clock hook,
// recordMutex covers recorded and initResult. An unknown filter parameter is logged while
// recordMutex is held, and log() takes mutex, so the order is recordMutex first. Taking
// recordMutex while holding mutex could deadlock.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  std::thread::id thread;
  // Handed over by grApiInit; put in use by the renderer thread before its next job.
  ImgdCallbacks* imgd = nullptr;
  TmapGlHooks* tmap = nullptr;
  bool tablesPending = false;
  XlogLogger* logger = nullptr;
  void (*clockHook)(uint32_t) = nullptr;
  // What tests read back.
  std::mutex recordMutex;
  RndRecorded recorded{};
  int32_t initResult = 0;

  // Zero is a real value for these three (off, or mode 0), so -1 marks that no call has come yet.
  Shared() { recorded.fpsDisplay = recorded.vsync = recorded.filterMode = -1; }
};

Shared& shared() {
  static Shared* s = new Shared;  // the renderer thread outlives any static destructor
  return *s;
}

// The caller holds recordMutex. initResult is not part of the record and survives a reset.
void resetRecordedLocked(Shared& s) {
  s.recorded = RndRecorded{};
  s.recorded.fpsDisplay = s.recorded.vsync = s.recorded.filterMode = -1;
}

// The caller holds recordMutex. Each name is appended at the terminator, with a blank before all
// but the first: "init", then "fps", gives "init fps". Once 511 characters are used, one byte
// remains and snprintf writes only the terminator, so later names are dropped without an overrun.
void noteCall(Shared& s, const char* what) {
  const size_t used = std::strlen(s.recorded.calls);
  std::snprintf(s.recorded.calls + used, sizeof s.recorded.calls - used, "%s%s", used ? " " : "", what);
}

void startThread();

// ---- GrApi entries -----------------------------------------------------------------------------------

int32_t apiInit(void* window, int32_t x, int32_t y, int32_t width, int32_t height, GrRendererType type,
                const char* name) {
  Shared& s = shared();
  int32_t result;
  {
    // Held only for the record. The wait for the renderer below must happen without it, because a
    // job queued earlier may call hooks, and a hook that uses a recording entry would need this
    // lock.
    std::lock_guard<std::mutex> lock(s.recordMutex);
    RndRecorded& r = s.recorded;
    ++r.initCalls;
    r.window = reinterpret_cast<uint64_t>(window);
    r.x = x;
    r.y = y;
    r.width = width;
    r.height = height;
    r.type = type;
    std::snprintf(r.name, sizeof r.name, "%s", name ? name : "");
    noteCall(s, "init");
    result = s.initResult;
  }
  if (result != 0) return result;
  startThread();
  const uint64_t id = reinterpret_cast<uint64_t>(window);
  // The loop takes pending tables before each job, so when init is called from another thread, the
  // onInit entries have run and the window is set by the time it returns.
  runOnRenderer([id] { painterSetWindow(id); });
  return 0;
}

int32_t apiGetGlMode() { return 1; }
const char* apiGetRendererName() { return "Larkvale Software GL Model"; }
bool apiNo() { return false; }

// Runs fn and notes the name under one hold of recordMutex, so a reader never sees one without the
// other. fn must not call another recording entry: the mutex is not recursive.
template <typename Fn>
void record(const char* what, Fn&& fn) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.recordMutex);
  fn(s.recorded);
  noteCall(s, what);
}

void apiProcessKey(uint32_t) { record("key", [](RndRecorded&) {}); }
void apiSetDisplayTransform(float, float, int32_t) { record("transform", [](RndRecorded&) {}); }
void apiEnableFpsDisplay(bool on) { record("fps", [on](RndRecorded& r) { r.fpsDisplay = on; }); }
void apiEnableVsync(bool on) { record("vsync", [on](RndRecorded& r) { r.vsync = on; }); }
void apiSetAstcDecodingMode(const char* mode) {
  record("astc", [mode](RndRecorded& r) { std::snprintf(r.astcMode, sizeof r.astcMode, "%s", mode ? mode : ""); });
}
void apiSetColorFilterMode(int32_t mode) {
  record("filter", [mode](RndRecorded& r) {
    r.filterMode = mode;
    // Called inside the lock, so the filter sees modes and parameters in the same order as the
    // record, even with several calling threads.
    filterSetMode(mode);
  });
}
void apiSetColorFilterParam(const std::string& name, float value) {
  record("param", [&](RndRecorded& r) {
    constexpr int kSlots = 16;
    // With all 16 slots taken, entries 1 to 15 move down one place, entry 0 is lost and the count
    // falls to 15; the new entry then goes into slot 15. The order stays oldest first.
    if (r.filterParamCount == kSlots) {
      std::memmove(r.filterParamNames[0], r.filterParamNames[1], sizeof r.filterParamNames[0] * (kSlots - 1));
      std::memmove(&r.filterParamValues[0], &r.filterParamValues[1], sizeof(float) * (kSlots - 1));
      --r.filterParamCount;
    }
    // The recorded name is cut to 31 characters; the filter below gets the full one. Unknown names
    // are recorded too.
    std::snprintf(r.filterParamNames[r.filterParamCount], sizeof r.filterParamNames[0], "%s", name.c_str());
    r.filterParamValues[r.filterParamCount++] = value;
    filterSetParam(name, value);
  });
}

// Queries of the model: renderer thread only, known contexts only.
Context* queried(uint64_t ctx, const char* what) {
  // The thread check comes first because the model has no lock of its own: looking up a context
  // from another thread would race with a running job.
  if (!onRendererThread(what)) return nullptr;
  Context* c = model().find(ctx);
  if (!c) log(XLOG_W, "%s: unknown context %llu", what, static_cast<unsigned long long>(ctx));
  return c;
}

const char* apiGetContextPackage(uint64_t ctx) {
  Context* c = queried(ctx, "getContextPackage");
  // The pointer leads into the context's own string, so it holds only while the context exists and
  // its package is unchanged.
  return c && !c->package.empty() ? c->package.c_str() : nullptr;
}

void apiGetBufferData(uint64_t ctx, uint32_t buffer, uint64_t* out) {
  if (!out) return;
  *out = 0;
  // The zero is already stored, so every early return below leaves a defined answer.
  Context* c = queried(ctx, "getBufferData");
  if (!c) return;
  auto it = c->buffers.find(buffer);
  // Hands out the model's own storage, not a copy. The address goes stale when the buffer is given
  // new storage or its context is removed. An empty buffer answers 0, because data() of an empty
  // vector need not be null.
  if (it != c->buffers.end() && !it->second.empty()) *out = reinterpret_cast<uint64_t>(it->second.data());
}

void apiGetContextInteger(uint64_t ctx, uint32_t pname, int32_t* out) {
  if (!out) return;
  *out = 0;
  Context* c = queried(ctx, "getContextInteger");
  if (!c) return;
  switch (pname) {
    case GL_CURRENT_PROGRAM: *out = static_cast<int32_t>(c->program); break;
    // The model keeps the unit as an index and GL reports it as an enum, so unit 3 answers
    // GL_TEXTURE0 + 3.
    case GL_ACTIVE_TEXTURE: *out = static_cast<int32_t>(GL_TEXTURE0 + c->activeUnit); break;
    case GL_TEXTURE_BINDING_2D: *out = static_cast<int32_t>(c->units[c->activeUnit]); break;
    case GL_ARRAY_BUFFER_BINDING: *out = static_cast<int32_t>(c->arrayBuffer); break;
    case GL_ELEMENT_ARRAY_BUFFER_BINDING: *out = static_cast<int32_t>(c->elementBuffer); break;
    default: log(XLOG_W, "getContextInteger: pname 0x%x not modelled", pname);
  }
}

void apiGetTextureBinding(uint64_t ctx, uint32_t pname, int32_t* out, uint32_t unit) {
  if (!out) return;
  *out = 0;
  Context* c = queried(ctx, "getTextureBinding");
  if (!c) return;
  // Another pname or a unit of kUnits and above answers 0 without a log line.
  if (pname == GL_TEXTURE_BINDING_2D && unit < kUnits) *out = static_cast<int32_t>(c->units[unit]);
}

void apiGetVertexAttribInteger(uint64_t ctx, uint32_t index, uint32_t pname, int32_t* out) {
  if (!out) return;
  *out = 0;
  Context* c = queried(ctx, "getVertexAttribInteger");
  if (!c || index >= kAttribs) return;
  const Attrib& a = c->attribs[index];
  switch (pname) {
    case GL_VERTEX_ATTRIB_ARRAY_ENABLED: *out = a.enabled; break;
    case GL_VERTEX_ATTRIB_ARRAY_SIZE: *out = a.size; break;
    case GL_VERTEX_ATTRIB_ARRAY_STRIDE: *out = a.stride; break;
    case GL_VERTEX_ATTRIB_ARRAY_TYPE: *out = static_cast<int32_t>(a.type); break;
    case GL_VERTEX_ATTRIB_ARRAY_NORMALIZED: *out = a.normalized; break;
    case GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING: *out = static_cast<int32_t>(a.buffer); break;
    default: log(XLOG_W, "getVertexAttribInteger: pname 0x%x not modelled", pname);
  }
}

// As in GL: the offset into the bound buffer, or the client array's address.
void apiGetVertexAttribPointer(uint64_t ctx, uint32_t index, uint32_t pname, uint64_t* out) {
  if (!out) return;
  *out = 0;
  Context* c = queried(ctx, "getVertexAttribPointer");
  if (!c || index >= kAttribs || pname != GL_VERTEX_ATTRIB_ARRAY_POINTER) return;
  const Attrib& a = c->attribs[index];
  // An offset of 0 is a valid answer here and looks the same as "nothing set". A caller has to ask
  // for the attribute's buffer binding to tell an offset from an address.
  if (a.buffer != 0)
    *out = a.offset;
  else if (!a.client.empty())
    *out = reinterpret_cast<uint64_t>(a.client.data());
}

// The data of the uniform buffer bound at the block's binding point, from the binding's offset.
void apiGetUniformBlockData(uint64_t ctx, uint32_t, const GrUniformBlockRef* block, uint64_t* out) {
  if (!out) return;
  *out = 0;
  Context* c = queried(ctx, "getUniformBlockData");
  if (!c || !block) return;
  // The lookup goes from the current program to the block's name, its binding point, the buffer
  // bound there and the offset in it. A step that finds nothing ends with 0.
  auto program = c->programs.find(c->program);
  if (program == c->programs.end()) return;
  auto b = program->second.blocks.find(block->name);
  if (b == program->second.blocks.end() || b->second >= kUniformBindings) return;
  const UniformBinding& binding = c->uniformBindings[b->second];
  auto buffer = c->buffers.find(binding.buffer);
  // An offset at the very end is refused too, as no byte could be read there. Offset 16 in a
  // 64-byte buffer gives data() + 16, for which getReadableBytes answers 48, the rest of the
  // buffer.
  if (buffer == c->buffers.end() || binding.offset >= buffer->second.size()) return;
  *out = reinterpret_cast<uint64_t>(buffer->second.data() + binding.offset);
}

void apiGetBoundTexture(uint64_t ctx, int32_t* out) {
  if (!out) return;
  *out = 0;
  Context* c = queried(ctx, "getBoundTexture");
  if (c) *out = static_cast<int32_t>(c->units[c->activeUnit]);
}

// Bytes readable from an address handed out above: buffer data (and uniform blocks inside it) and
// client arrays and indices of any context.
uint64_t apiGetReadableBytes(const void* address) {
  if (!address || !onRendererThread("getReadableBytes")) return 0;
  const auto* p = static_cast<const uint8_t*>(address);
  // Counts from p to the end of the vector: 30 bytes into 100 leaves 70. The address one past the
  // end belongs to no vector and gives 0.
  auto within = [p](const std::vector<uint8_t>& v) -> uint64_t {
    if (v.empty() || p < v.data() || p >= v.data() + v.size()) return 0;
    return static_cast<uint64_t>(v.data() + v.size() - p);
  };
  // Addresses may point into the middle of a block, so each block is tested by range. Live blocks
  // do not overlap, so the first match is the only one.
  for (const auto& [handle, c] : model().contexts) {
    for (const auto& [name, data] : c->buffers)
      if (uint64_t n = within(data)) return n;
    for (const Attrib& a : c->attribs)
      if (uint64_t n = within(a.client)) return n;
    if (uint64_t n = within(c->clientIndices)) return n;
  }
  return 0;
}

// ---- Host GL entry points handed to the hooks -------------------------------------------------------

Level* texLevel(uint32_t target, int32_t level, const char* what) {
  // The thread test must stay on the left of ||, so that another thread never reads
  // model().current.
  if (!onRendererThread(what) || !model().current) return nullptr;
  if (target != GL_TEXTURE_2D) return nullptr;
  return model().boundLevel(level);
}

void glGetTexImage(uint32_t target, int32_t level, uint32_t format, uint32_t type, void* pixels) {
  Level* l = texLevel(target, level, "glGetTexImage");
  if (!l || !pixels) return;
  // No conversion is done, so the request must name the level's own format and type. The whole
  // level is then copied, and the caller's memory must have room for all of it.
  if (format != l->format || type != l->type) {
    log(XLOG_W, "glGetTexImage: format 0x%x type 0x%x differ from the level's 0x%x 0x%x", format, type, l->format,
        l->type);
    return;
  }
  std::memcpy(pixels, l->bytes.data(), l->bytes.size());
}

void glActiveTexture(uint32_t texture) {
  if (!onRendererThread("glActiveTexture") || !model().current) return;
  // A value outside the modelled units is ignored and the active unit stays as it was.
  if (texture >= GL_TEXTURE0 && texture < GL_TEXTURE0 + kUnits) model().current->activeUnit = texture - GL_TEXTURE0;
}

void glGetTexLevelParameteriv(uint32_t target, int32_t level, uint32_t pname, int32_t* params) {
  if (!params) return;
  Level* l = texLevel(target, level, "glGetTexLevelParameteriv");
  if (!l) return;  // params untouched, as GL leaves them on an error
  if (pname == GL_TEXTURE_WIDTH) *params = l->width;
  if (pname == GL_TEXTURE_HEIGHT) *params = l->height;
  if (pname == GL_TEXTURE_INTERNAL_FORMAT) *params = l->internalFormat;
}

// Looks in the current context only. The pointer leads into that context's table, so use it at
// once and don't keep it.
Program* programOf(uint32_t program, const char* what) {
  if (!onRendererThread(what) || !model().current) return nullptr;
  auto it = model().current->programs.find(program);
  return it == model().current->programs.end() ? nullptr : &it->second;
}

int32_t glGetUniformLocation(uint32_t program, const char* name) {
  Program* p = programOf(program, "glGetUniformLocation");
  if (!p || !name) return -1;
  // The position in the list is the location, which lets glGetUniformfv and glGetUniformiv index
  // the list directly.
  for (size_t k = 0; k < p->uniforms.size(); ++k)
    if (p->uniforms[k].name == name) return static_cast<int32_t>(k);
  return -1;
}

void glGetUniformfv(uint32_t program, int32_t location, float* params) {
  Program* p = programOf(program, "glGetUniformfv");
  // The negative test has to precede the cast, which would turn -1 into a huge index. So the -1 of
  // a failed name lookup leaves params untouched.
  if (!p || !params || location < 0 || static_cast<size_t>(location) >= p->uniforms.size()) return;
  const Uniform& u = p->uniforms[location];
  // All the values of the uniform are written, without a count from the caller: params must have
  // room for them.
  if (u.isFloat)
    std::copy(u.f.begin(), u.f.end(), params);
  else
    std::transform(u.i.begin(), u.i.end(), params, [](int32_t v) { return static_cast<float>(v); });
}

void glGetUniformiv(uint32_t program, int32_t location, int32_t* params) {
  Program* p = programOf(program, "glGetUniformiv");
  if (!p || !params || location < 0 || static_cast<size_t>(location) >= p->uniforms.size()) return;
  const Uniform& u = p->uniforms[location];
  // The cast drops the fraction: 2.7 becomes 2 and -2.7 becomes -2.
  if (u.isFloat)
    std::transform(u.f.begin(), u.f.end(), params, [](float v) { return static_cast<int32_t>(v); });
  else
    std::copy(u.i.begin(), u.i.end(), params);
}

// Binds on the active unit without telling the hooks: the hooks' own work is not guest GL.
void glBindTexture(uint32_t target, uint32_t texture) {
  if (!onRendererThread("glBindTexture") || !model().current || target != GL_TEXTURE_2D) return;
  Context& c = *model().current;
  c.units[c.activeUnit] = texture;
  // A hook's bind is never refused; the name it makes still counts.
  if (texture != 0 && c.textures.try_emplace(texture).second) model().held += cost(Texture{});
}

void glTexSubImage2D(uint32_t target, int32_t level, int32_t x, int32_t y, int32_t width, int32_t height,
                     uint32_t format, uint32_t type, const void* pixels) {
  Level* l = texLevel(target, level, "glTexSubImage2D");
  if (!l || !pixels) return;
  // The edges are compared by subtraction because x + width could overflow for a large x, while
  // the difference of two non-negative numbers cannot. For a level 64 wide and a picture 16 wide,
  // x may be at most 48.
  if (format != l->format || type != l->type || x < 0 || y < 0 || width < 0 || height < 0 ||
      x > l->width - width || y > l->height - height) {
    log(XLOG_W, "glTexSubImage2D: %dx%d at %d,%d does not fit level %d (%dx%d)", width, height, x, y, level,
        l->width, l->height);
    return;
  }
  const size_t px = pixelSize(format, type);
  const auto* src = static_cast<const uint8_t*>(pixels);
  // Source rows are tightly packed, while the target steps by the level's full width. With 4-byte
  // pixels, a level 64 wide, x 8, y 2 and a picture 16 wide, row 1 goes from source byte 64 to
  // level byte (3 * 64 + 8) * 4 = 800. A width or height of 0 copies nothing.
  for (int32_t row = 0; row < height; ++row)
    std::memcpy(l->bytes.data() + (static_cast<size_t>(y + row) * l->width + x) * px, src + row * px * width,
                px * width);
}

// Filled by position, so the order must follow the fields of the struct. A null entry is an
// operation that is not offered. The tables are static, so a hook may keep the pointer it gets in
// onInit.
const ImgdGlFunctions kImgdGl = {glGetTexImage,        glActiveTexture, glGetTexLevelParameteriv,
                                 glGetUniformLocation, glGetUniformfv,  glGetUniformiv,
                                 nullptr,              nullptr,         nullptr};
const TmapGlFunctions kTmapGl = {glGetTexImage, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 glBindTexture, glTexSubImage2D};

// Puts tables handed over since the last job in use, telling each its GL entry points first.
void takeTables(Shared& s) {
  ImgdCallbacks* imgd;
  TmapGlHooks* tmap;
  {
    // Only the pointers are copied under the lock. onInit has to run without it: a hook may call a
    // GL entry point at once, and onRendererThread takes this same mutex.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.tablesPending) return;
    // Cleared before the hooks run, so tables handed over during onInit set it again and are taken
    // on the next round.
    s.tablesPending = false;
    imgd = s.imgd;
    tmap = s.tmap;
  }
  Model& m = model();
  // The model gets the new tables before onInit, so they are in place for the hooks and for the
  // job that follows.
  m.imgd = imgd;
  m.tmap = tmap;
  if (imgd && imgd->onInit) imgd->onInit(&kImgdGl);
  if (tmap && tmap->onInit) tmap->onInit(&kTmapGl);
}

void threadMain() {
  // Named directly: the library takes only the logging of the program that loads it.
  pthread_setname_np(pthread_self(), "vm-rnd-gl");
  Shared& s = shared();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      // False means that the whole period passed with the queue still empty; the predicate also
      // absorbs spurious wake-ups.
      if (!s.cv.wait_for(lock, kRepaintPeriod, [&] { return !s.jobs.empty(); })) {
        // takeTables locks this mutex itself, so it must be free here.
        lock.unlock();
        takeTables(s);
        painterRepaint();
        continue;
      }
      // The job is moved out and the lock released at the end of the block, so the job can log,
      // query the model and let other threads queue work while it runs.
      job = std::move(s.jobs.front());
      s.jobs.pop_front();
    }
    takeTables(s);
    job();
  }
}

void startThread() {
  Shared& s = shared();
  // Held until the id is stored. The new thread takes this mutex before its first job, so no job
  // can run while s.thread is still unset. It also makes two simultaneous callers start just one
  // thread.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.started) return;
  s.started = true;
  std::thread t(threadMain);
  s.thread = t.get_id();
  t.detach();
}

}  // namespace

// There is no lock here: the model belongs to the renderer thread, and other threads reach it
// through runOnRenderer.
Model& model() {
  static Model* m = new Model;
  return *m;
}

// The cost functions count a flat kObjectBytes per object plus its data, so even an empty object
// costs something. A 64 x 64 level with 4 bytes a pixel costs kObjectBytes + 16384. Totals such as
// Model::held are made of these, so whatever is added and later taken away must be measured the
// same way.
uint64_t cost(const Level& level) { return kObjectBytes + level.bytes.size(); }
uint64_t cost(const std::vector<uint8_t>& bytes) { return kObjectBytes + bytes.size(); }
uint64_t cost(const Texture& texture) {
  uint64_t n = kObjectBytes;
  for (const auto& [index, level] : texture.levels) n += cost(level);
  return n;
}
uint64_t cost(const Uniform& uniform) {
  return kObjectBytes + uniform.name.size() + uniform.f.size() * sizeof(float) + uniform.i.size() * sizeof(int32_t);
}
uint64_t cost(const Program& program) {
  uint64_t n = kObjectBytes;
  for (const Uniform& u : program.uniforms) n += cost(u);
  for (const auto& [name, binding] : program.blocks) n += kObjectBytes + name.size();
  return n;
}
uint64_t cost(const Context& context) {
  uint64_t n = sizeof(Context) + context.package.size() + context.clientIndices.size();
  for (const auto& [name, texture] : context.textures) n += cost(texture);
  for (const auto& [name, buffer] : context.buffers) n += cost(buffer);
  // Attributes count with their client bytes alone, without a kObjectBytes each.
  for (const Attrib& a : context.attribs) n += a.client.size();
  for (const auto& [name, program] : context.programs) n += cost(program);
  return n;
}

// Goes from the current context's active unit to the bound texture and then to its level; null
// when one of them is absent.
Level* Model::boundLevel(int32_t level) {
  if (!current) return nullptr;
  auto t = current->textures.find(current->units[current->activeUnit]);
  if (t == current->textures.end()) return nullptr;
  auto l = t->second.levels.find(level);
  return l == t->second.levels.end() ? nullptr : &l->second;
}

bool onRendererThread(const char* what) {
  Shared& s = shared();
  bool on;
  {
    // Released before the log call below, since log() locks the same mutex.
    std::lock_guard<std::mutex> lock(s.mutex);
    on = s.started && std::this_thread::get_id() == s.thread;
  }
  if (!on) log(XLOG_W, "%s: called off the renderer thread; answered with nothing", what);
  return on;
}

// Runs fn on the renderer thread and returns when it has finished. Call it with neither of the
// Shared locks held: it takes mutex itself, and jobs ahead in the queue may need recordMutex.
void runOnRenderer(const std::function<void()>& fn) {
  startThread();
  Shared& s = shared();
  bool here;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    here = std::this_thread::get_id() == s.thread;
  }
  // On the renderer thread itself fn runs directly. Queued, it would wait for a loop that cannot
  // go on until this call returns.
  if (here) {
    fn();
    return;
  }
  std::promise<void> done;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // Capturing locals by reference works only because the caller stays in this function until the
    // job has signalled.
    s.jobs.push_back([&] {
      fn();
      done.set_value();
    });
  }
  s.cv.notify_one();
  done.get_future().wait();
}

// Must not be called with Shared::mutex held, as it takes it to read the logger. Without a logger
// the message is dropped.
void log(int level, const char* format, ...) {
  XlogLogger* table;
  {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    table = s.logger;
  }
  if (!table) return;
  const XlogLogger logger = xlogHooks(table);
  if (!logger.isEnabled(XLOG_TAG_PGA, level)) return;
  // Longer messages are cut to 1023 characters.
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The finished text goes in as an argument of "%s", so a percent sign in it, say from a
  // parameter name, is not read as a format.
  logger.log(level, XLOG_TAG_PGA, __FILE__, "renderer", __LINE__, "%s", text);
}

void stepClock(uint32_t stepMs) {
  void (*hook)(uint32_t);
  {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Copied out and called without the lock, so the hook may itself log or set another hook.
    hook = s.clockHook;
  }
  if (hook) hook(stepMs);
}

}  // namespace rnd

using namespace rnd;

#define RND_EXPORT extern "C" __attribute__((visibility("default")))

// Only stores the tables and fills in the entries; no hook is called and no thread is started
// here. Calling it again replaces the tables, which the renderer thread takes before its next job
// or repaint.
RND_EXPORT int32_t grApiInit(GrApi* api, ImgdCallbacks* imgd, TmapGlHooks* tmap, XlogLogger* logger) {
  if (api == nullptr) return -1;
  Shared& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.imgd = imgd;
    s.tmap = tmap;
    s.tablesPending = true;
    // A null logger keeps the earlier one, whereas a null imgd or tmap above does replace the
    // earlier table.
    if (logger) s.logger = logger;
  }
  api->init = apiInit;
  api->getReadableBytes = apiGetReadableBytes;
  api->isReady = isReady;
  api->getGlMode = apiGetGlMode;
  api->getRendererName = apiGetRendererName;
  api->processKey = apiProcessKey;
  api->setDisplayTransform = apiSetDisplayTransform;
  api->enableFpsDisplay = apiEnableFpsDisplay;
  api->isHwAstcSupported = apiNo;
  api->isVulkanSupported = apiNo;
  api->setAstcDecodingMode = apiSetAstcDecodingMode;
  api->enableVsync = apiEnableVsync;
  api->registerSocketHost = registerSocketHost;
  api->getContextPackage = apiGetContextPackage;
  api->getBufferData = apiGetBufferData;
  api->getContextInteger = apiGetContextInteger;
  api->getTextureBinding = apiGetTextureBinding;
  api->getVertexAttribInteger = apiGetVertexAttribInteger;
  api->getVertexAttribPointer = apiGetVertexAttribPointer;
  api->getUniformBlockData = apiGetUniformBlockData;
  api->setColorFilterMode = apiSetColorFilterMode;
  api->setColorFilterParam = apiSetColorFilterParam;
  api->getBoundTexture = apiGetBoundTexture;
  return 0;
}

// Passes true where the guest's channel passes false, so scripts given here may use "file:"
// pixels. A null script counts as an empty one.
RND_EXPORT int rndReplay(const char* script) { return replay(script ? script : "", true, nullptr); }

RND_EXPORT int64_t rndReadTexture(uint64_t ctx, uint32_t texture, int32_t level, void* out, int64_t size) {
  // Stays -1 through each early return of the job. The job may write to it by reference because
  // runOnRenderer waits.
  int64_t result = -1;
  runOnRenderer([&] {
    Context* c = model().find(ctx);
    if (!c) return;
    auto t = c->textures.find(texture);
    if (t == c->textures.end()) return;
    auto l = t->second.levels.find(level);
    if (l == t->second.levels.end()) return;
    result = static_cast<int64_t>(l->second.bytes.size());
    // Copies the whole level or nothing: a 4096-byte level with size 1000 still returns 4096 but
    // leaves out untouched. A null out therefore asks for the size alone.
    if (out && size >= result) std::memcpy(out, l->second.bytes.data(), l->second.bytes.size());
  });
  return result;
}

RND_EXPORT void rndGetRecorded(RndRecorded* out) {
  if (!out) return;
  Shared& s = shared();
  // The struct is copied as a whole under the lock, so the fields belong to the same moment.
  std::lock_guard<std::mutex> lock(s.recordMutex);
  *out = s.recorded;
}

RND_EXPORT void rndResetRecorded() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.recordMutex);
  resetRecordedLocked(s);
}

RND_EXPORT void rndSetInitResult(int32_t result) {
  Shared& s = shared();
  // apiInit reads the value under this lock together with making its record, so a change applies
  // from the next init on.
  std::lock_guard<std::mutex> lock(s.recordMutex);
  s.initResult = result;
}

RND_EXPORT void rndSetClockHook(void (*hook)(uint32_t stepMs)) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A step already under way may still call the previous hook after this returns, because
  // stepClock works with a copy.
  s.clockHook = hook;
}
