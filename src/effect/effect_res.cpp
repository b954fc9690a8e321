// Creator effect files: where each copy lives and which wins, loading them into the event table, the
// image list of the events file, the first-launch marker and the writers.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <jansson.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "appc/appc.h"
#include "effect/effect.h"
#include "effect/effect_internal.h"
#include "imap/imap.h"
#include "utl/utl.h"
#include "utl/utl_take_file.h"
#include "xcs/xcs.h"
#include "xpl/xjson_arena.h"
#include "xpl/xpl.h"

// Finds, reads and writes the JSON files that describe a package's effects. A lookup walks the
// possible copies in order of precedence and the first existing one wins; the loader builds the
// events from one file, then attaches effects to them by event name from a second. Writers edit
// the winning copy in memory but save it in the user's folder, which leaves the package's own
// files unchanged. The effects lock is taken just to copy the folders or the share pair and to
// swap in a finished table, so reading needs no lock of its own. Refused path parts yield an empty
// path, which counts as missing.
static constexpr int kLogTag = XLOG_TAG_EFFECT;

namespace {

namespace fs = std::filesystem;

// Drops the one reference held on a document's root. Pointers from json_object_get and
// json_array_get are borrowed and are valid only while that root lives.
struct JsonFree {
  void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonFree>;

// A path that cannot be probed counts as missing; only an unexpected error is worth a line.
bool probe(const std::string& path, bool wantDir = false) {
  if (path.empty()) return false;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec) {
    // These three are ordinary answers to asking for an optional file, so they are not logged.
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
        ec != std::errc::filename_too_long)
      XLOGF_E("{}: {} treated as missing: {}", __func__, path, ec.message());
    return false;
  }
  // Links are followed here, and without wantDir a folder counts as existing too; the demand for a
  // regular file is made later, by readGuestFile.
  return wantDir ? fs::is_directory(st) : fs::exists(st);
}

bool makeFolder(const std::string& op, const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The return value of create_directories is not used, since it is false for a folder that
  // already exists. The second test also catches a path that is not a folder.
  if (ec || !fs::is_directory(folder, ec)) {
    XLOGF_E("[{}] create folder [{}] failed!", op, folder);
    return false;
  }
  return true;
}

// The guest writes the effect files: larger ones are refused unread. "events.cfg" may carry tracked
// images as a scheme file does, and gets a scheme file's bound; the others hold a few names and numbers.
constexpr uint64_t kEffectMaxEventsBytes = 8u << 20;
// 1u << 20 is 1,048,576 bytes; the bound for the events file is eight times that, 8,388,608.
constexpr uint64_t kEffectMaxFileBytes = 1u << 20;
// What a writer returns when its file could not be written (EIO).
constexpr int kEffectNotWritten = 5;

// Decides by the last path component alone, so each copy of a file has the same bound wherever it
// lies. Reader and writer both use it, which keeps a written file readable.
uint64_t maxBytesOf(const std::string& path) {
  return fs::path(path).filename() == "events.cfg" ? kEffectMaxEventsBytes : kEffectMaxFileBytes;
}

std::string sharedFolder();

// The guest writes these files: only a regular file within its bound, reached through no link below
// the shared folder, is read, and nothing waits for a pipe (the callers hold the effects lock or the
// kmm lock).
bool readGuestFile(const std::string& path, uint64_t maxBytes, std::string* text) {
  if (const int err = utlReadBelow(sharedFolder(), path, maxBytes, text)) {
    XLOGF_E("{} refused: {}", path, utlReadBelowErrorText(err, maxBytes));
    return false;
  }
  return true;
}

// Null stands for a refused file as well as for a broken one. Callers may pass it straight to
// json_is_object or json_object_get, which accept null.
Json loadJson(const std::string& path) {
  std::string text;
  if (!readGuestFile(path, maxBytesOf(path), &text)) return nullptr;
  json_error_t error;
  // Flags of 0 ask for a whole document: text after the closing bracket is an error, and of two
  // equal keys the later one counts.
  Json doc(json_loadb(text.data(), text.size(), 0, &error));
  if (!doc) XLOGF_E("Parse json failed with [{}]", error.text);
  return doc;
}

// The first existing copy decides. If that copy is broken the result is null, and no copy of lower
// precedence is tried.
Json loadJsonUserFirst(const std::string& package, const std::string& fileName) {
  const auto [status, path] = effectResFindFile(package, fileName);
  if (status != 0) return nullptr;
  XLOGF_I("Try to load json file [{}]", path);
  return loadJson(path);
}

// Writes the document as the creator tools do (four blanks of indentation) through a temporary file.
// False (logged) when the file was not written.
bool dumpJson(const json_t* doc, const std::string& path) {
  char* text = json_dumps(doc, JSON_INDENT(4));
  if (!text) {
    XLOGF_E("{}: {} not written", __func__, path);
    return false;
  }
  const bool written = effectWriteFileAtomic(path, text, 0644);
  // json_dumps hands its buffer to the caller, so it is freed whether or not the write worked.
  free(text);
  return written;
}

// A missing member, a string or a real number gives 0: 30 is read as 30, but 30.0 is a real and
// gives 0.
int32_t intMember(const json_t* value) { return json_is_integer(value) ? static_cast<int32_t>(json_integer_value(value)) : 0; }
std::string stringMember(const json_t* value) { return json_is_string(value) ? json_string_value(value) : ""; }

// The shared data's id and package, read together.
std::pair<std::string, std::string> shareOf() {
  EffectContext& c = effectCtx();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  return {c.shareCsid, c.sharePackage};
}

std::string effectsFolder() {
  effectEnsureFolders();
  EffectContext& c = effectCtx();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  return c.effectsFolder;
}

std::string sharedFolder() {
  effectEnsureFolders();
  EffectContext& c = effectCtx();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  return c.sharedFolder;
}

// The name becomes a folder name below the shared folder, so it is checked before a path is built
// from it.
bool validPackage(const std::string& op, const std::string& package) {
  if (appcIsValidPackageName(package)) return true;
  XLOGF_E("[{}] refused package name \"{}\"", op, package);
  return false;
}

// Effects/UserFiles/<pkg>, or empty for a refused name.
std::string userFolder(const std::string& package) {
  return utlPathUnder(effectsFolder(), {"UserFiles", package});
}

// The description documents of an effect, the user's package-specific one first; the effect folder's
// is the last word.
Json loadEffectDesc(const std::string& effectFolder, const std::string& package, const std::string& id) {
  const std::string effects = effectsFolder();
  for (const std::string& path : {utlPathUnder(effects, {"UserFiles", package, "Resources", id, "desc.cfg"}),
                                  utlPathUnder(effects, {package, "Resources", id, "desc.cfg"})}) {
    if (!probe(path)) continue;
    // Unlike loadJsonUserFirst, a copy that exists but does not parse falls through to the next
    // one.
    if (Json doc = loadJson(path)) return doc;
  }
  const std::string path = utlPathUnder(effectFolder, {"desc.cfg"});
  return probe(path) ? loadJson(path) : nullptr;
}

}  // namespace

// ---- The event table

EffectEvent::~EffectEvent() { imapDeleteExprTree(condition); }

bool EffectEventTable::add(std::unique_ptr<EffectEvent> event) {
  // A refused event is destroyed when this returns, so callers must not keep a pointer to it.
  if (byName.count(event->name)) return false;
  // The pointer is taken before the move. It stays valid when the vector grows or two tables are
  // swapped, because the event itself stays where it is on the heap.
  byName.emplace(event->name, event.get());
  ordered.push_back(std::move(event));
  return true;
}

EffectEvent* EffectEventTable::find(const std::string& name) const {
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

void EffectEventTable::clear() {
  // The name index goes first, as it points at events that the vector owns.
  byName.clear();
  ordered.clear();
}

// ---- Finding files

std::string effectResBuildPath(const std::string& base, bool inUserFiles, const std::string& a, const std::string& b) {
  // A plain join without checks. The parts must be relative, since joining an absolute one
  // discards everything before it.
  fs::path p(base);
  if (inUserFiles) p /= "UserFiles";
  return (p / a / b).string();
}

std::pair<int, std::string> effectResFindFile(const std::string& package, const std::string& fileName) {
  if (!validPackage(__func__, package)) return {22, {}};
  const std::string shared = sharedFolder();
  const auto [csid, sharePackage] = shareOf();
  std::string path;
  // With share id "7" for com.a, a missing "effects.cfg" in the share ends the search with -1,
  // while a missing "events.cfg" goes on to the account's copy. Other packages skip this block.
  if (!csid.empty() && package == sharePackage) {
    path = utlPathUnder(shared, {"Share", csid, "Effects", package, fileName});
    if (probe(path)) return {0, path};
    // The share's files stand alone: only its events may come from elsewhere.
    if (fileName != "events.cfg") return {-1, path};
  }
  for (const std::string& candidate : {utlPathUnder(shared, {"CsUsers", xcsUserGetHash(), "Effects", package, fileName}),
                                       utlPathUnder(shared, {"Effects", "UserFiles", package, fileName}),
                                       utlPathUnder(shared, {"Effects", package, fileName})}) {
    // An empty candidate had a refused part. Skipping it leaves `path` at the last usable one,
    // which the caller gets along with status 2.
    if (candidate.empty()) continue;
    path = candidate;
    if (probe(path)) return {0, path};
  }
  return {2, path};
}

bool effectResIsEnabled(const std::string& package) {
  Json doc = loadJsonUserFirst(package, "event_data.cfg");
  // Effects are on by default: a missing or broken file and a missing key all count as enabled.
  // Only a literal false turns them off; 0 or "false" does not.
  return !doc || !json_is_false(json_object_get(doc.get(), "Enabled"));
}

std::pair<int, std::string> effectResFindEffectDir(const std::string& folder, const std::string& id) {
  // The order is the reverse of the package files' one: the general Resources folder wins over the
  // user's.
  for (const std::string& dir : {utlPathUnder(folder, {"Resources", id}), utlPathUnder(folder, {"UserFiles", "Resources", id})})
    if (probe(dir, true)) return {0, dir};
  return {2, {}};
}

// ---- Loading

int effectResLoadCfg(const std::string& package) {
  EffectEventTable table;
  const int status = effectResReadCfg(package, table);
  EffectContext& c = effectCtx();
  std::lock_guard<std::recursive_mutex> guard(c.lock);
  // Must be reset with the swap, as it points into the table that is about to be freed.
  c.currentEvent = nullptr;
  std::swap(c.events, table);
  return status;
}

int effectResReadCfg(const std::string& package, EffectEventTable& table) {
  table.clear();
  // Disabled effects are a success with an empty table, so effectOnActivityDisplayed marks the
  // package as loaded and does not read the files again at each display.
  if (!effectResIsEnabled(package)) {
    XLOGF_I("Effect for [{}] disabled!", package);
    return 0;
  }
  return effectResLoadEvents(package, table);
}

int effectResLoadEvents(const std::string& package, EffectEventTable& table) {
  Json doc = loadJsonUserFirst(package, "events.cfg");
  if (!json_is_object(doc.get())) {
    XLOGF_E("[{}] [{}] for [{}] not usable!", __func__, "events.cfg", package);
    return 22;
  }
  const json_t* events = json_object_get(doc.get(), "Events");
  if (!json_is_array(events)) {
    XLOGF_W("[{}] Array [{}] not found!", __func__, "Events");
    return 2;
  }
  const size_t count = json_array_size(events);
  if (count > kEffectMaxEvents)
    XLOGF_W("[{}] [{}] of [{}] has {} events; only the first {} are used", __func__, "events.cfg", package, count,
            kEffectMaxEvents);
  // The bound counts entries looked at, not events kept: of 5000 entries, indexes 0 to 4095 are
  // examined, including those that fail to load.
  for (size_t i = 0; i < count && i < kEffectMaxEvents; ++i) {
    auto event = std::make_unique<EffectEvent>();
    if (effectResLoadEvent(json_array_get(events, i), static_cast<int>(i), *event) != 0) continue;
    // The result can be ignored: a repeated name keeps the earlier event. Entries without a "Name"
    // share the empty name, so one of them at most stays.
    table.add(std::move(event));
  }
  XLOGF_I("[{}] Found [{}] events!", __func__, table.size());
  // Needs the complete table, since effects are matched by event name. A failure here does not
  // undo the events: one with a condition and a screenshot flag works without effects.
  effectResLoadEffects(table, package);
  return 0;
}

namespace {

// The member, logged as found or as missing; `showValue` false keeps its value out of the line.
const json_t* member(const json_t* object, const char* name, int index, bool showValue = true) {
  // Returns a borrowed pointer, and null when `object` is null or not an object, so callers can
  // chain it with stringMember and intMember.
  const json_t* v = json_object_get(object, name);
  if (!v) {
    XLOGF_D("{} not defined for effect at index {}\n", name, index);
    return nullptr;
  }
  if (!showValue) return v;
  if (json_is_integer(v))
    XLOGF_D("index {}, {} = {}\n", index, name, intMember(v));
  else
    XLOGF_D("index {}, {} = {}\n", index, name, stringMember(v));
  return v;
}

}  // namespace

int effectResLoadEvent(const json_t* object, int index, EffectEvent& event) {
  if (!json_is_object(object)) return 22;
  // Read for the log only: it does not gate the event.
  member(object, "Enabled", index);
  event.name = stringMember(member(object, "Name", index));
  event.tip = stringMember(member(object, "Tip", index));
  if (const std::string condition = stringMember(member(object, "EnableCondition", index, false)); !condition.empty()) {
    try {
      event.condition = imapCreateExprTree(condition);
    } catch (const std::exception& e) {
      // The event is kept with a null condition. It never fires, but its name stays taken and
      // later events keep their order.
      XLOGF_W("{}: condition of event [{}] not usable: {}", __func__, event.name, e.what());
    }
  }
  event.takeScreenshot = intMember(member(object, "TakeScreenshot", index));
  return 0;
}

int effectResLoadEffects(EffectEventTable& table, const std::string& package) {
  Json root = loadJsonUserFirst(package, "effects.cfg");
  if (!json_is_object(root.get())) {
    XLOGF_E("[{}] [{}] for [{}] not usable!", __func__, "effects.cfg", package);
    return 22;
  }
  for (const std::unique_ptr<EffectEvent>& event : table.ordered) {
    XLOGF_D("[{}] Try load effects for event [{}]", __func__, event->name);
    effectResLoadEffectForEvent(*event, root.get(), package);
  }
  return 0;
}

int effectResLoadEffectForEvent(EffectEvent& event, const json_t* effectsRoot, const std::string& package) {
  // The file is an object keyed by event name; an event with no entry keeps empty lists and can
  // play nothing.
  const json_t* entry = json_object_get(effectsRoot, event.name.c_str());
  if (!json_is_object(entry)) return 22;
  effectResReadIdList(json_object_get(entry, "Active"), event.active);
  effectResReadIdList(json_object_get(entry, "Candidate"), event.candidates);
  // Only candidates are loaded, so an active id that is no candidate can never be played. Three
  // candidates of which one has no folder are logged as 3 found, 2 existing.
  for (const std::string& id : event.candidates) effectResLoadEffectByID(event.effects, package, id);
  XLOGF_I("[{}] Found [{}] effects for [{}], [{}] exist, [{}] actived!", __func__, event.candidates.size(), event.name,
          event.effects.size(), event.active.size());
  return 0;
}

int effectResLoadEffectByID(std::unordered_map<std::string, EffectDesc>& effects, const std::string& package,
                            const std::string& id) {
  const auto [status, folder] = effectResFindEffectDir(effectsFolder(), id);
  // Without a folder no entry is made, and the detection pass then treats the id as not found.
  if (status != 0) return 2;
  // The entry is made before the description is read. An id listed twice is loaded once, and the
  // second call returns 0 at once.
  auto [it, added] = effects.try_emplace(id);
  if (!added) return 0;
  EffectDesc& desc = it->second;
  desc.id = id;
  Json doc = loadEffectDesc(folder, package, id);
  const json_t* description = json_object_get(doc.get(), "Description");
  // An effect without a usable description can still be played: it has its id and the defaults, a
  // frame interval of 30 and a loop count of 1.
  if (!json_is_object(description)) return 0;
  desc.name = stringMember(member(description, "Name", 0));
  const std::pair<const char*, int32_t*> numbers[] = {
      {"FrameInterval", &desc.frameInterval}, {"LoopCount", &desc.loopCount},     {"ImageX", &desc.imageX},
      {"ImageY", &desc.imageY},               {"ImageWidth", &desc.imageWidth}, {"ImageHeight", &desc.imageHeight}};
  // An absent member keeps its default, but one of the wrong type overwrites it with 0:
  // "FrameInterval": "50" is a string and gives 0.
  for (const auto& [name, field] : numbers)
    if (const json_t* v = member(description, name, 0)) *field = intMember(v);
  return 0;
}

void effectResReadIdList(const json_t* array, std::vector<std::string>& out) {
  if (!json_is_array(array)) return;
  const size_t count = json_array_size(array);
  if (count > kEffectMaxIds) XLOGF_W("{}: a list of {} effect ids; only the first {} are used", __func__, count, kEffectMaxIds);
  for (size_t i = 0; i < count && i < kEffectMaxIds; ++i) {
    const json_t* element = json_array_get(array, i);
    // An entry may be a plain string or an object with an "Id". The list ["a", {"Id": "b"}, 5]
    // yields "a" and "b"; the number becomes an empty id and is dropped. Ids are appended, so
    // `out` is not emptied first.
    std::string id = json_is_object(element) ? stringMember(json_object_get(element, "Id")) : stringMember(element);
    if (!id.empty()) out.push_back(std::move(id));
  }
}

boost::json::value effectResLoadImages(const std::string& package) {
  if (!effectResIsEnabled(package)) return nullptr;
  const auto [status, path] = effectResFindFile(package, "events.cfg");
  // Most apps have no effects file, and the key mapping asks again with every scheme it installs (each
  // save in the editor): its absence is normal, logged for debugging only.
  if (status != 0) {
    XLOGF_D("[{}] [{}] for pkg [{}] not found!", __func__, "events.cfg", package);
    return nullptr;
  }
  std::string text;
  if (!readGuestFile(path, kEffectMaxEventsBytes, &text)) return nullptr;
  try {
    // Parsed with Boost.JSON because the caller gets the document as a boost::json::value. Broken
    // text throws, and the handler turns that into a JSON null.
    return boost::json::parse(text);
  } catch (const std::exception& e) {
    XLOGF_E("{} : failed to parse cfg data from effect resource : package {}, error {}", __func__, package, e.what());
    return nullptr;
  }
}

bool effectIsAppFirstLaunch(const std::string& package) {
  const std::string folder = userFolder(package);
  if (folder.empty()) return false;
  const std::string marker = folder + "/cs_init";
  if (!probe(marker)) return false;
  std::error_code ec;
  // remove gives false without an error when the file is already gone, so both results are tested.
  // The answer to the caller rests on the probe above: a marker that cannot be deleted is reported
  // again next time.
  if (!fs::remove(marker, ec) || ec) XLOGF_E("Failed to delete file {}. Err = {}", marker, ec.value());
  return true;
}

bool effectHasResources(const std::string& package) {
  if (package.empty() || !appcIsValidPackageName(package)) return false;
  const std::string effects = effectsFolder();
  // The folder's existence is enough; whether it holds usable files is not looked at.
  return probe(utlPathUnder(effects, {package}), true) || probe(utlPathUnder(effects, {"UserFiles", package}), true);
}

// ---- Writing

int effectResCreateCfg(const std::string& package, const std::string& eventName, const std::string& effectId,
                       const std::string& effectName, uint32_t frameInterval) {
  XLOGF_I("[{}] package:{}, eventName:{}, effectID:{}, effectName:{}", __func__, package, eventName, effectId, effectName);
  if (!validPackage(__func__, package)) return 22;
  const std::string descFolder = utlPathUnder(effectsFolder(), {"UserFiles", "Resources", effectId});
  // An id that cannot be a path part is refused here, before any file is read or changed.
  if (descFolder.empty()) return 22;
  Json doc = loadJsonUserFirst(package, "effects.cfg");
  if (!json_is_object(doc.get())) {
    XLOGF_W("[{}] [{}] for [{}] not usable!", __func__, "effects.cfg", package);
    return 22;
  }
  // These are borrowed pointers into `doc`, so the edits below change the document that is written
  // later.
  json_t* event = json_object_get(doc.get(), eventName.c_str());
  json_t* candidates = json_is_object(event) ? json_object_get(event, "Candidate") : nullptr;
  if (!json_is_array(candidates)) return 22;
  // Runs from the end because a removal shifts later entries down. For "a" in ["a", "b", "a"],
  // index 2 and then index 0 are removed, and the append gives ["b", "a"]: the id is listed once,
  // as the newest.
  for (size_t i = json_array_size(candidates); i-- > 0;) {
    const json_t* element = json_array_get(candidates, i);
    if (json_is_string(element) && json_string_value(element) == effectId) json_array_remove(candidates, i);
  }
  // The array takes over the reference to the new string, so nothing is released here.
  json_array_append_new(candidates, json_string(effectId.c_str()));
  const std::string folder = userFolder(package);
  // The result is not checked: without the folder the write that follows fails and returns the
  // error.
  makeFolder(__func__, folder);
  // A file the disk refused is an I/O error for the caller, never a success.
  if (!dumpJson(doc.get(), folder + "/effects.cfg")) return kEffectNotWritten;
  // "I" reads a json_int_t from the variable arguments, so the cast is required for the size to
  // match. Members not written here, such as "LoopCount", take the reader's defaults.
  Json desc(json_pack("{s:{s:s,s:I}}", "Description", "Name", effectName.c_str(), "FrameInterval",
                      static_cast<json_int_t>(frameInterval)));
  makeFolder(__func__, descFolder);
  // `desc` is null when json_pack fails, for instance on a name that is not valid UTF-8. The
  // candidate list has been saved by then and stays.
  if (!desc || !dumpJson(desc.get(), descFolder + "/desc.cfg")) return kEffectNotWritten;
  return 0;
}

int effectResDeleteCfg(const std::string& package, const std::string& eventName, const std::string& effectId) {
  XLOGF_I("[{}] pkg:{}, name:{}, id:{}", __func__, package, eventName, effectId);
  if (!validPackage(__func__, package)) return 22;
  const std::string folder = userFolder(package);
  // Reads the user's copy alone, without the usual search: an effect that is listed only in
  // another copy is not touched, and the call returns 22.
  Json doc = probe(folder + "/effects.cfg") ? loadJson(folder + "/effects.cfg") : nullptr;
  json_t* event = json_object_get(doc.get(), eventName.c_str());
  if (!json_is_object(doc.get()) || !json_is_object(event)) {
    XLOGF_W("[{}] invalid json", __func__);
    return 22;
  }
  json_t* candidates = json_object_get(event, "Candidate");
  if (!json_is_array(candidates)) {
    XLOGF_W("[{}] event [{}] not found!", __func__, eventName);
    return 0;
  }
  for (size_t i = 0; i < json_array_size(candidates); ++i) {
    const json_t* element = json_array_get(candidates, i);
    if (json_is_string(element) && json_string_value(element) == effectId) {
      // Counting upwards is fine because the loop ends after this removal; a second entry with the
      // same id would stay.
      json_array_remove(candidates, i);
      XLOGF_I("[{}] Remove effect [{}]", __func__, effectId);
      // The list is saved before the folder is deleted, so a failed write leaves the effect
      // complete.
      if (!dumpJson(doc.get(), folder + "/effects.cfg")) return kEffectNotWritten;
      break;
    }
  }
  // Only a folder that really lies below the user's resources of this package (no link leads out).
  const std::string resources = utlPathUnder(folder, {"Resources"});
  const std::string target = resources.empty() ? std::string() : utlPathUnder(resources, {effectId});
  if (!target.empty() && probe(target, true)) {
    XLOGF_I("[{}] Remove [{}]", __func__, target);
    std::error_code ec;
    const std::uintmax_t removed = fs::remove_all(target, ec);
    // On an error the count from remove_all is no real number, so `ec` is looked at first. The
    // status stays 0 either way, since the list no longer names the effect.
    if (ec)
      XLOGF_W("[{}] Remove Failed:{}", __func__, ec.message());
    else
      XLOGF_I("[{}] [{}] files removed!", __func__, removed);
  }
  return 0;
}

int effectResSaveEventCfg(const std::string& package, const std::string& eventName,
                          const std::vector<std::string>& activeIds) {
  XLOGF_I("[{}] package:{}, eventName:{}", __func__, package, eventName);
  if (!validPackage(__func__, package)) return 22;
  Json doc = loadJsonUserFirst(package, "effects.cfg");
  if (!json_is_object(doc.get())) {
    XLOGF_W("[{}] [{}] for [{}] not usable!", __func__, "effects.cfg", package);
    return 22;
  }
  json_t* event = json_object_get(doc.get(), eventName.c_str());
  if (!json_is_object(event)) {
    XLOGF_W("[{}] [{}] not found!", __func__, eventName);
    return 22;
  }
  json_t* active = json_object_get(event, "Active");
  if (json_is_array(active)) {
    // Emptied in place, so the event's other members, "Candidate" among them, are written back
    // unchanged.
    json_array_clear(active);
  } else {
    active = json_array();
    // The event takes over the reference, and `active` remains usable below because `doc` keeps
    // the array alive.
    json_object_set_new(event, "Active", active);
  }
  // Ids are written as plain strings, even where the list held objects before, and are not
  // compared with the candidates. An empty vector leaves an empty list.
  for (const std::string& id : activeIds) json_array_append_new(active, json_string(id.c_str()));
  const std::string folder = userFolder(package);
  XLOGF_I("[{}] save change into [{}] for [{}]", __func__, folder + "/effects.cfg", eventName);
  makeFolder(__func__, folder);
  if (!dumpJson(doc.get(), folder + "/effects.cfg")) return kEffectNotWritten;
  return 0;
}

// Serves both units: the account file comes with mode 0600 and the effect files with 0644.
bool effectWriteFileAtomic(const std::string& path, const std::string& text, mode_t mode) {
  // The guest fills these folders: a link planted under the name is replaced, never followed, and nothing
  // larger than the file's reader takes is written.
  const int err = xfileSaveWholeHere(path, text.data(), text.size(), maxBytesOf(path), static_cast<int>(mode));
  if (err != 0) XLOGF_E("{}: {} not written: {}", __func__, path, xerrToString(err));
  return err == 0;
}
