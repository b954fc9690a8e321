// The scheme file's reader and writer, the controls' JSON forms, their factories and the deep copies.
#include "kmm/kmm_cfg.h"

#include <QString>

#include <charconv>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "xpl/xbuild.h"
#include "xpl/xjson_members.h"
#include "xpl/xpl.h"

// Reading goes from the top down: kmmCfgFromJson reads each scheme, a scheme reads its images and
// controls, and a control is built by the entry of kTypes that matches its "Type". Each level runs
// inside kmmReadAt, so an error raised deep in the file gathers its full path on the way out and
// keeps its exception type. Writing mirrors the reading, member name by member name. What can be
// worked out, such as the gamepad flag and the active index, is not written but derived again on
// reading. kmmMergeSchemeFiles works on the raw JSON instead, before anything is turned into
// schemes.
static constexpr int kLogTag = XLOG_TAG_KMM;

namespace json = boost::json;

namespace {

// ---- Where a read failed -----------------------------------------------------------------------------

// The base of a reader error: the JSON helpers' errors carry their class name only.
template <class E>
E kmmMakeBase(const std::string& text) {
  // A kind that takes no text is made empty. Nothing is lost by that, because KmmReadFault keeps
  // the text itself and answers what() from it.
  if constexpr (std::is_constructible_v<E, const std::string&>) return E(text);
  else return E();
}

// A reader error that already names its place; outer levels put their own name in front.
struct KmmReadPlace {
  // Deliberately no std::exception: as a second base it lets a handler recognise a placed error
  // without knowing which kind E it carries.
  virtual ~KmmReadPlace() = default;
  [[noreturn]] virtual void rethrowAt(const std::string& outer) const = 0;
};

// Keeps the exception type of the layer that raised it (the JSON library's, the JSON helpers'), so
// callers still tell a missing member from a wrong kind or a bad number. The text names the place.
template <class E>
struct KmmReadFault : public E, public KmmReadPlace {
  // The base is built first, while `text` still holds its content; after that both parameters are
  // moved from, so full_ has to be put together from the members.
  KmmReadFault(std::string place, std::string text)
      : E(kmmMakeBase<E>(text)), place_(std::move(place)), text_(std::move(text)),
        full_(place_.empty() ? text_ : place_ + ": " + text_) {}
  const char* what() const noexcept override { return full_.c_str(); }
  // Throws a new fault of the same kind E with the longer place and the bare text. An error placed
  // at "Name" and passed out through "ControlSchemes[0]" becomes "ControlSchemes[0].Name", and the
  // old place does not turn up again inside the text.
  [[noreturn]] void rethrowAt(const std::string& outer) const override {
    throw KmmReadFault(place_.empty() ? outer : outer + "." + place_, text_);
  }
  // Members are initialised in the order they are declared here, so full_ has to stay behind the
  // two it is built from.
  std::string place_;
  std::string text_;
  std::string full_;
};

// Raises the error being handled again as the first of Kinds it is, named after `where`.
template <class Kind, class... Rest>
[[noreturn]] void kmmRethrowAs(const std::string& where) {
  // A bare throw needs an exception being handled; called outside a handler it would end the
  // process through std::terminate.
  try {
    throw;
  } catch (const Kind& e) {
    throw KmmReadFault<Kind>(where, e.what());
  } catch (const std::exception& e) {
    // The next step runs inside this handler, so its bare throw finds the same exception again. A
    // plain std::out_of_range passes the two Xjson kinds this way and is matched on the third
    // step.
    if constexpr (sizeof...(Rest) > 0) kmmRethrowAs<Rest...>(where);
    else throw KmmReadFault<std::runtime_error>(where, e.what());
  }
}

// Called in a handler: raises the error being handled again, named after `where`. Derived kinds come
// before their bases; anything else becomes a runtime_error with its text.
[[noreturn]] void kmmRethrowAt(const std::string& where) {
  try {
    throw;
  } catch (const KmmReadPlace& e) {
    // Tested before std::exception, which a placed fault also is. Caught there instead, it would
    // be wrapped a second time and read "GameControls[3]: Type: ..." where "GameControls[3].Type:
    // ..." is wanted.
    e.rethrowAt(where);
  } catch (const std::exception&) {
    // The order decides which type callers get to see: with std::logic_error in front of
    // std::out_of_range, a missing member reported as out_of_range would reach them as a plain
    // logic_error.
    kmmRethrowAs<XjsonParseError, XjsonFileError, std::out_of_range, std::invalid_argument, std::length_error,
                 std::domain_error, std::logic_error, std::range_error, std::overflow_error, std::underflow_error,
                 std::runtime_error>(where);
  }
  throw;  // not reached: the handlers above all throw
}

// Where a read failed: a member, or an element of a list ("GameControls[3]"). Made into text only when a
// read fails.
struct KmmPlace {
  // The constructors are not explicit, so a getter can pass its key straight to kmmReadAt. Only a
  // view is kept, which makes a successful read free of string copies.
  KmmPlace(std::string_view name) : name(name) {}
  KmmPlace(const char* name) : name(name) {}
  KmmPlace(const std::string& name) : name(name) {}  // the text outlives the read it names
  KmmPlace(std::string_view name, size_t index) : name(name), index(index) {}
  std::string str() const {
    return index == std::string::npos ? std::string(name) : std::string(name) + "[" + std::to_string(index) + "]";
  }
  std::string_view name;
  size_t index = std::string::npos;
};

// Gives the result of `read` with its exact type. With a plain auto return type, a reference into
// the document would decay to a copy, and kmmGetObject and kmmGetArray would return references to
// something already gone.
template <class F>
auto kmmReadAt(const KmmPlace& where, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception&) {
    kmmRethrowAt(where.str());
  }
}

// The getters, each error named after its member (the errors of the xjson getters).
std::string kmmGetString(const json::value& v, const char* key) {
  return kmmReadAt(key, [&] { return xjsonMemberString(v.as_object().at(key)); });
}
std::string kmmGetString(const json::value& v, const char* key, const char* defaultValue) {
  // The default stands in for a missing member only; a member that is present is always read, and
  // its errors are raised.
  return kmmReadAt(key, [&] {
    const json::value* m = v.as_object().if_contains(key);
    return m ? xjsonMemberString(*m) : std::string(defaultValue);
  });
}
QString kmmGetQString(const json::value& v, const char* key) { return QString::fromStdString(kmmGetString(v, key)); }
QString kmmGetQString(const json::value& v, const char* key, const char* defaultValue) {
  return QString::fromStdString(kmmGetString(v, key, defaultValue));
}
bool kmmGetBool(const json::value& v, const char* key) {
  return kmmReadAt(key, [&] { return v.as_object().at(key).as_bool(); });
}
// A present member of another kind, such as the text "true", still raises an error and does not
// fall back to the default.
bool kmmGetBool(const json::value& v, const char* key, bool defaultValue) {
  return kmmReadAt(key, [&] {
    const json::value* m = v.as_object().if_contains(key);
    return m ? m->as_bool() : defaultValue;
  });
}
int kmmGetInt(const json::value& v, const char* key, int defaultValue) {
  return kmmReadAt(key, [&] {
    const json::value* m = v.as_object().if_contains(key);
    return m ? xjsonMemberInt(*m) : defaultValue;
  });
}
double kmmGetDouble(const json::value& v, const char* key, double defaultValue) {
  return kmmReadAt(key, [&] {
    const json::value* m = v.as_object().if_contains(key);
    return m ? xjsonMemberDouble(*m, key) : defaultValue;
  });
}
std::vector<float> kmmGetFloats(const json::value& v, const char* key) {
  return kmmReadAt(key, [&] { return xjsonGetFloatVector(v, key, {}); });
}
// The reference points into `v`, so the document has to outlive its use. The return type spelled
// out on the lambda is needed, as a lambda without one would return a copy.
const json::object& kmmGetObject(const json::value& v, const char* key) {
  return kmmReadAt(key, [&]() -> const json::object& { return v.as_object().at(key).as_object(); });
}
const json::array& kmmGetArray(const json::value& v, const char* key) {
  return kmmReadAt(key, [&]() -> const json::array& { return v.as_object().at(key).as_array(); });
}

KmmPlace kmmIndexed(const char* name, size_t index) { return KmmPlace(name, index); }

// The number of a "0x" text. Anything else (no "0x", a capital X, no digits, more than 32 bits) is 0.
uint32_t kmmHexNumber(const std::string& text) {
  uint32_t number = 0;
  if (text.rfind("0x", 0) != 0) return 0;
  // from_chars does not accept the prefix itself, so parsing starts two characters in. It stops at
  // the first character that is no hex digit: "0x1F" gives 31, and so does "0x1Fzz".
  const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), number, 16);
  (void)end;
  // A number too large for 32 bits, such as "0x1FFFFFFFF", is reported as an error and leaves as
  // 0.
  return error == std::errc() ? number : 0;
}

// The map is sorted and the JSON object keeps the order of insertion, so the same texts are
// written in the same order each time.
json::object kmmStringMapToJson(const std::map<std::string, std::string>& map) {
  json::object out;
  out.reserve(map.size());
  for (const auto& [key, text] : map) out.emplace(key, text);
  return out;
}

json::array kmmFloatsToJson(const std::vector<float>& values) {
  json::array out;
  out.reserve(values.size());
  // Widening to double is exact: 0.1f is stored as roughly 0.10000000149, which narrows back to
  // the same float.
  for (float f : values) out.emplace_back(static_cast<double>(f));
  return out;
}

// ---- The control types -------------------------------------------------------------------------------

struct KmmControlType {
  const char* name;
  std::unique_ptr<KmmControl> (*read)(const json::value& control);
  std::unique_ptr<KmmControl> (*make)();  // null: the editor cannot create the type
};

template <class Leaf>
std::unique_ptr<KmmControl> kmmReadLeaf(const json::value& control) {
  return std::make_unique<Leaf>(control);
}
template <class Leaf>
std::unique_ptr<KmmControl> kmmMakeLeaf() {
  return std::make_unique<Leaf>();
}
// A type marked false can be read from a file but not made anew. The constexpr branch also leaves
// kmmMakeLeaf uninstantiated for it, so such a type needs no default constructor.
template <class Leaf, bool kCreatable>
constexpr KmmControlType kmmType() {
  if constexpr (kCreatable)
    return {Leaf::kType, kmmReadLeaf<Leaf>, kmmMakeLeaf<Leaf>};
  else
    return {Leaf::kType, kmmReadLeaf<Leaf>, nullptr};
}

// In the order in which "Type" is tested.
const KmmControlType kTypes[] = {
    kmmType<KmmControlTap, true>(),
    kmmType<KmmControlTapRepeat, true>(),
    kmmType<KmmControlDpad, true>(),
    kmmType<KmmControlSwipe, true>(),
    kmmType<KmmControlScroll, true>(),
    kmmType<KmmControlPan, true>(),
    kmmType<KmmControlRotate, true>(),
    kmmType<KmmControlZoom, true>(),
    kmmType<KmmControlMouseZoom, false>(),
    kmmType<KmmControlTilt, true>(),
    kmmType<KmmControlMOBADpad, true>(),
    kmmType<KmmControlMOBASkill, true>(),
    kmmType<KmmControlFreeLook, true>(),
    kmmType<KmmControlState, false>(),
    kmmType<KmmControlScript, true>(),
    kmmType<KmmControlSendOriginalKeys, false>(),
    kmmType<KmmControlDontForwardKeys, false>(),
    kmmType<KmmControlAlias, false>(),
    kmmType<KmmControlEdgeScroll, true>(),
    kmmType<KmmControlCallback, false>(),
    kmmType<KmmControlLockCursor, false>(),
    kmmType<KmmControlNativeCursor, false>(),
    kmmType<KmmControlGenericSwipe, false>(),
};

// True when element 1 (the gamepad binding) of a key list names a key.
bool kmmHasAlternate(const ImapKeyList& list) { return list.size() > 1 && !imapKeyComboToString(list[1]).empty(); }

template <class... Lists>
bool kmmAnyAlternate(const Lists&... lists) {
  return (kmmHasAlternate(lists) || ...);
}

// Looks at the runtime control behind `control` and tries the types one after the other. A type
// not named here counts as having no gamepad binding, whatever its keys hold, so a new type with
// such bindings needs its own line.
bool kmmControlHasGamepadBinding(KmmControl& control) {
  ImapControl* d = control.getImapControl();
  if (auto* c = dynamic_cast<ImapControlTap*>(d)) return kmmAnyAlternate(c->Key);
  if (auto* c = dynamic_cast<ImapControlTapRepeat*>(d)) return kmmAnyAlternate(c->Key);
  if (auto* c = dynamic_cast<ImapControlSwipe*>(d)) return kmmAnyAlternate(c->Key);
  // A stick alone is enough: a pad whose four keys have no second element still counts when
  // GamepadStick is set.
  if (auto* c = dynamic_cast<ImapControlDpad*>(d))
    return kmmAnyAlternate(c->KeyUp, c->KeyDown, c->KeyLeft, c->KeyRight) || !c->GamepadStick.empty();
  if (auto* c = dynamic_cast<ImapControlPan*>(d))
    return kmmAnyAlternate(c->KeyStartStop, c->KeySuspend, c->KeyLookAround) || !c->GamepadStick.empty();
  if (auto* c = dynamic_cast<ImapControlMOBASkill*>(d))
    return !c->GamepadStick.empty() || kmmAnyAlternate(c->KeyActivate, c->KeyCancel, c->KeyAutocastToggle);
  return false;
}

}  // namespace

// ---- Controls ------------------------------------------------------------------------------------------

KmmControl::KmmControl(const json::value& control)
    : GuidanceCategory(kmmGetQString(control, "GuidanceCategory", "")),
      Guidance(kmmReadAt("Guidance", [&] { return xjsonGetStringMap(control, "Guidance", {}); })) {}

json::value KmmControl::toJson() const {
  json::object out;
  out["GuidanceCategory"] = GuidanceCategory.toStdString();
  out["Guidance"] = kmmStringMapToJson(Guidance);
  return out;
}

// An unknown type and a broken control end differently. The unknown one gives null, is skipped by
// kmmSchemeFromJson and so is missing when that scheme is written again; a member of the wrong
// kind throws and fails the whole read.
std::unique_ptr<KmmControl> KmmControl::fromJson(const json::value& control) {
  (void)control.as_object();  // a value that is no object fails here, not at its first member
  const std::string type = kmmGetString(control, "Type");
  for (const KmmControlType& t : kTypes)
    if (type == t.name) return t.read(control);
  XLOGF_E("Ignoring unknown Control type {}", type);
  return nullptr;
}

// Null stands for two cases, a name that is not in the table and a type the editor cannot create,
// so the caller has to test the result.
std::unique_ptr<KmmControl> KmmControl::createDefault(const std::string& type) {
  for (const KmmControlType& t : kTypes)
    if (type == t.name) return t.make ? t.make() : nullptr;
  return nullptr;
}

// The two type members go in first and so stand at the head of the object. A member of the same
// name in `definition` would replace their value, as kmmControlJsonAppend overwrites.
json::object kmmControlJsonStart(const char* type, const json::value& definition) {
  json::object out;
  out["$type"] = std::string(type) + ", " LKV_PRODUCT_NAME;
  out["Type"] = type;
  kmmControlJsonAppend(out, definition);
  return out;
}

void kmmControlJsonAppend(json::object& out, const json::value& part) {
  const json::object& members = part.as_object();
  out.reserve(out.size() + members.size());
  // insert_or_assign lets the later part win; emplace would silently keep the earlier value.
  for (const auto& member : members) out.insert_or_assign(member.key(), member.value());
}

KmmControlZoom::KmmControlZoom(const json::value& json)
    : KmmControlOf(json),
      Amplitude(kmmGetDouble(json, "Amplitude", 20.0)),
      Acceleration(kmmGetDouble(json, "Acceleration", 1.0)),
      KeyWheel(kmmGetQString(json, "KeyWheel", "")) {}

// The names have to match those in the constructor above. One changed on this side only would be
// missing on the next read, and an Amplitude of 35 would come back as the default 20.
void KmmControlZoom::writeOwn(json::object& out) const {
  out["Amplitude"] = Amplitude;
  out["Acceleration"] = Acceleration;
  out["KeyWheel"] = KeyWheel.toStdString();
}

// ---- Copies ----------------------------------------------------------------------------------------------

KmmScheme::KmmScheme(const KmmScheme& other)
    : Name(other.Name),
      BuiltIn(other.BuiltIn),
      Selected(other.Selected),
      IsBookMarked(other.IsBookMarked),
      IsCategoryVisible(other.IsCategoryVisible),
      KeyboardLayout(other.KeyboardLayout),
      Images(other.Images) {
  // The scheme owns its controls through pointers, so each one is cloned; the copy shares no
  // control with its source and either can be edited or destroyed alone.
  GameControls.reserve(other.GameControls.size());
  for (const auto& control : other.GameControls) GameControls.push_back(control->clone());
  // The flag is not among the members copied above but worked out from the clones.
  kmmSchemeUpdateGamepadFlag(*this);
}

// The copy is complete before anything of the target goes, and a scheme assigned to itself keeps its
// controls (the input mapping runtime may point into them).
KmmScheme& KmmScheme::operator=(const KmmScheme& other) {
  // The temporary selects the move assignment. Without one, this line would call this same
  // operator again without end.
  if (this != &other) *this = KmmScheme(other);
  return *this;
}

KmmCfg& KmmCfg::operator=(const KmmCfg& other) {
  if (this != &other) *this = KmmCfg(other);
  return *this;
}

// `cfg.activeSchemeIndex` must lie between 0 and the number of schemes less one. Nothing is
// checked here, so callers test for -1 first.
KmmScheme& kmmCfgActiveScheme(KmmCfg& cfg) { return *std::next(cfg.ControlSchemes.begin(), cfg.activeSchemeIndex); }

// Only ever raises the flag and stops at the first control with a binding. After a binding was
// removed, the flag has to be cleared before the call, as kmmSchemeFromJson does.
void kmmSchemeUpdateGamepadFlag(KmmScheme& scheme) {
  for (const auto& control : scheme.GameControls) {
    if (kmmControlHasGamepadBinding(*control)) {
      scheme.hasGamepadBindings = true;
      return;
    }
  }
}

// ---- Reading ---------------------------------------------------------------------------------------------

KmmMetaData kmmMetaDataFromJson(const json::value& json) {
  (void)json.as_object();
  KmmMetaData m;
  // The one member without a default: a file that lacks it fails with the place
  // "MetaData.ParserVersion".
  m.ParserVersion = kmmGetQString(json, "ParserVersion");
  m.UpdateVersion = kmmGetQString(json, "UpdateVersion", "1");
  m.UpdateArticleKey = kmmGetQString(json, "UpdateArticleKey", "");
  m.CloudUpdateTimeUTC = kmmGetQString(json, "CloudUpdateTimeUTC", "");
  return m;
}

KmmImage kmmImageFromJson(const json::value& json) {
  (void)json.as_object();
  KmmImage image;
  image.ImageId = kmmGetString(json, "ImageId");
  image.ImageType = kmmGetString(json, "ImageType");
  image.DetectColor = kmmGetBool(json, "DetectColor", false);
  // The text is kept beside its number because the writer puts out the text; the file gets back
  // what it held even where the number came out as 0.
  image.MatchColorText = kmmGetString(json, "MatchColor", "0x0");
  image.MatchColor = kmmHexNumber(image.MatchColorText);
  image.TextureIndex = kmmGetInt(json, "TextureIndex", -1);
  image.VertexIndex = kmmGetInt(json, "VertexIndex", -1);
  image.TextureCoord = kmmGetFloats(json, "TextureCoord");
  image.VertexRect = kmmGetFloats(json, "VertexRect");
  // The default has no "0x", so a missing member gives the number 0, while "-1" is what will be
  // written.
  image.TextureCRCText = kmmGetString(json, "TextureCRC", "-1");
  image.TextureCRC = kmmHexNumber(image.TextureCRCText);
  return image;
}

KmmScheme kmmSchemeFromJson(const json::value& json) {
  (void)json.as_object();
  KmmScheme scheme;
  scheme.Name = kmmGetQString(json, "Name");
  scheme.BuiltIn = kmmGetBool(json, "BuiltIn");
  scheme.Selected = kmmGetBool(json, "Selected");
  scheme.IsBookMarked = kmmGetBool(json, "IsBookMarked", false);
  scheme.IsCategoryVisible = kmmGetBool(json, "IsCategoryVisible", true);
  scheme.KeyboardLayout = kmmGetQString(json, "KeyboardLayout", "");
  // The list may be missing, but once present it has to be an array. GameControls below has no
  // such leeway.
  if (json.as_object().contains("Images")) {
    const json::array& images = kmmGetArray(json, "Images");
    scheme.Images.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i)
      scheme.Images.push_back(kmmReadAt(kmmIndexed("Images", i), [&] { return kmmImageFromJson(images[i]); }));
  }
  const json::array& controls = kmmGetArray(json, "GameControls");
  scheme.GameControls.reserve(controls.size());
  for (size_t i = 0; i < controls.size(); ++i) {
    // `i` counts the elements of the file, including those of unknown type that are left out, so
    // an error names the place in the file and not the position in the vector.
    auto control = kmmReadAt(kmmIndexed("GameControls", i), [&] { return KmmControl::fromJson(controls[i]); });
    if (control) scheme.GameControls.push_back(std::move(control));
  }
  scheme.hasGamepadBindings = false;
  kmmSchemeUpdateGamepadFlag(scheme);
  return scheme;
}

KmmCfg kmmCfgFromJson(const std::string& package, const json::value& json) {
  (void)json.as_object();
  KmmCfg cfg;
  const json::object& metaData = kmmGetObject(json, "MetaData");
  cfg.MetaData = kmmReadAt("MetaData", [&] { return kmmMetaDataFromJson(metaData); });
  cfg.package = package;
  // Set this early without harm: an error further down throws the local object away, so a
  // half-read result is not returned.
  cfg.isValid = true;
  cfg.activeSchemeIndex = -1;
  const json::array& schemes = kmmGetArray(json, "ControlSchemes");
  for (size_t i = 0; i < schemes.size(); ++i) {
    cfg.ControlSchemes.push_back(
        kmmReadAt(kmmIndexed("ControlSchemes", i), [&] { return kmmSchemeFromJson(schemes[i]); }));
    // The last selected scheme wins: with the first and third of three marked, the index ends at
    // 2. With none marked it stays -1.
    if (cfg.ControlSchemes.back().Selected) cfg.activeSchemeIndex = static_cast<int32_t>(cfg.ControlSchemes.size() - 1);
  }
  for (const auto& section : kmmGetObject(json, "Strings")) {
    const std::string sectionName(section.key());
    // Made before its texts are read, so a section without texts is kept and written again.
    auto& texts = cfg.Strings[sectionName];
    // The joined name is a temporary that lives to the end of this whole statement, so the view
    // KmmPlace holds on it stays valid while the lambda runs. A wrong text is reported as
    // "Strings", section and key, joined by dots.
    kmmReadAt("Strings." + sectionName, [&] {
      for (const auto& text : section.value().as_object())
        texts[std::string(text.key())] =
            kmmReadAt(std::string(text.key()), [&] { return std::string(text.value().as_string()); });
    });
  }
  return cfg;
}

// ---- Writing ---------------------------------------------------------------------------------------------

json::value kmmMetaDataToJson(const KmmMetaData& m) {
  return json::object{{"ParserVersion", m.ParserVersion.toStdString()},
                      {"UpdateVersion", m.UpdateVersion.toStdString()},
                      {"UpdateArticleKey", m.UpdateArticleKey.toStdString()},
                      {"CloudUpdateTimeUTC", m.CloudUpdateTimeUTC.toStdString()}};
}

namespace {

// The image object; without the colours it is the part that tells two images apart.
json::object kmmImageObject(const KmmImage& image, bool withColors) {
  json::object out;
  out["ImageId"] = image.ImageId;
  out["ImageType"] = image.ImageType;
  if (withColors) {
    out["DetectColor"] = image.DetectColor;
    out["MatchColor"] = image.MatchColorText;
  }
  out["TextureCRC"] = image.TextureCRCText;
  out["TextureIndex"] = image.TextureIndex;
  out["VertexIndex"] = image.VertexIndex;
  out["TextureCoord"] = kmmFloatsToJson(image.TextureCoord);
  out["VertexRect"] = kmmFloatsToJson(image.VertexRect);
  return out;
}

}  // namespace

json::value kmmImageToJson(const KmmImage& image) { return kmmImageObject(image, true); }

// Two lists whose images differ only in DetectColor or MatchColor give the same text; a different
// order of the images gives another one.
std::string kmmImagesToJson(const std::vector<KmmImage>& images) {
  json::array list;
  list.reserve(images.size());
  for (const KmmImage& image : images) list.push_back(kmmImageObject(image, false));
  std::ostringstream out;
  xjsonPrettyPrint(list, out);
  return out.str();
}

json::value kmmSchemeToJson(const KmmScheme& scheme) {
  json::object out;
  out["Name"] = scheme.Name.toStdString();
  out["BuiltIn"] = scheme.BuiltIn;
  out["Selected"] = scheme.Selected;
  out["IsBookMarked"] = scheme.IsBookMarked;
  out["IsCategoryVisible"] = scheme.IsCategoryVisible;
  out["KeyboardLayout"] = scheme.KeyboardLayout.toStdString();
  json::array controls;
  controls.reserve(scheme.GameControls.size());
  for (const auto& control : scheme.GameControls) controls.push_back(control->toJson());
  out["GameControls"] = std::move(controls);
  json::array images;
  images.reserve(scheme.Images.size());
  for (const KmmImage& image : scheme.Images) images.push_back(kmmImageToJson(image));
  out["Images"] = std::move(images);
  return out;
}

// Neither the package nor the active index is written. The active scheme survives a save only
// through the Selected flags of the schemes, so these have to agree with the index beforehand.
json::value kmmCfgToJson(const KmmCfg& cfg) {
  json::object out;
  out["MetaData"] = kmmMetaDataToJson(cfg.MetaData);
  json::array schemes;
  for (const KmmScheme& scheme : cfg.ControlSchemes) schemes.push_back(kmmSchemeToJson(scheme));
  out["ControlSchemes"] = std::move(schemes);
  json::object strings;
  for (const auto& [section, texts] : cfg.Strings) strings.emplace(section, kmmStringMapToJson(texts));
  out["Strings"] = std::move(strings);
  return out;
}

// ---- Merging ---------------------------------------------------------------------------------------------

namespace {

using KmmSchemeKey = std::pair<std::string, bool>;

// The name and the built-in flag together form the key, so a built-in "Custom" and a user's
// "Custom" are two schemes. A missing or wrongly typed member counts as an empty name or as false
// and raises nothing.
KmmSchemeKey kmmSchemeKeyOf(const json::value& scheme) {
  const json::object& o = scheme.as_object();
  const json::value* name = o.if_contains("Name");
  const json::value* builtIn = o.if_contains("BuiltIn");
  return {name && name->is_string() ? std::string(name->get_string()) : std::string(),
          builtIn && builtIn->is_bool() && builtIn->get_bool()};
}

// The file's schemes by key (the first of a key), each without its selection, which is no change to it.
std::map<KmmSchemeKey, json::object> kmmSchemesByKey(const json::value& file) {
  std::map<KmmSchemeKey, json::object> out;
  if (const json::value* list = file.as_object().if_contains("ControlSchemes"); list && list->is_array())
    for (const json::value& scheme : list->get_array()) {
      if (!scheme.is_object()) continue;
      json::object copy = scheme.get_object();
      copy.erase("Selected");
      out.emplace(kmmSchemeKeyOf(scheme), std::move(copy));
    }
  return out;
}

}  // namespace

// A three-way merge by scheme: `base` is the state both sides started from and may be null.
// Without it no scheme counts as unchanged, so ours all stay and theirs only adds keys that ours
// lacks. `keptCopies` may be null too; otherwise the names given to the copies are appended to it.
json::value kmmMergeSchemeFiles(const json::value* base, const json::value& ours, const json::value& theirs,
                                std::vector<std::string>* keptCopies) {
  const std::map<KmmSchemeKey, json::object> baseSchemes =
      base ? kmmSchemesByKey(*base) : std::map<KmmSchemeKey, json::object>();
  const std::map<KmmSchemeKey, json::object> theirSchemes = kmmSchemesByKey(theirs);
  // Everything outside ControlSchemes, such as MetaData and Strings, is taken from our side as it
  // is.
  json::object out = ours.as_object();
  json::array merged;
  std::vector<json::object> theirCopies;
  std::set<KmmSchemeKey> seen;
  bool anySelected = false;
  KmmSchemeKey selected;
  if (const json::value* list = ours.as_object().if_contains("ControlSchemes"); list && list->is_array()) {
    for (const json::value& scheme : list->get_array()) {
      if (!scheme.is_object()) continue;
      const KmmSchemeKey key = kmmSchemeKeyOf(scheme);
      // Noted whatever is decided below, so the second loop does not take up a scheme that this
      // one has already settled.
      seen.insert(key);
      if (const json::value* sel = scheme.get_object().if_contains("Selected"); sel && sel->is_bool() && sel->get_bool()) {
        anySelected = true;
        selected = key;
      }
      json::object mine = scheme.get_object();
      mine.erase("Selected");
      const auto was = baseSchemes.find(key);
      const auto now = theirSchemes.find(key);
      // With A at 1 in the base and here but at 2 in theirs, 2 is taken; with A gone from theirs,
      // it is dropped. Selected was erased on both sides, so merely choosing a scheme does not
      // count as a change.
      if (was != baseSchemes.end() && was->second == mine) {
        // Not changed here: the file's version stands, and a removal there holds.
        if (now != theirSchemes.end()) merged.push_back(now->second);
        continue;
      }
      // Changed on both sides since the shared base (or made on both under one name): neither change
      // is dropped; theirs is kept as a copy.
      if (base && !key.second && now != theirSchemes.end() && now->second != mine &&
          (was == baseSchemes.end() || now->second != was->second))
        theirCopies.push_back(now->second);
      // Ours keeps its name and place in every remaining case, also when theirs has removed the
      // scheme. For a built-in scheme changed on both sides, ours stands alone, without a copy of
      // theirs.
      merged.push_back(std::move(mine));
    }
  }
  const auto folded = [](const std::string& name) { return QString::fromStdString(name).toCaseFolded().toStdString(); };
  // Names are one ignoring case: a scheme they made under a name ours holds in other letter case is
  // kept as a copy, not beside it under the clashing name.
  std::set<std::pair<std::string, bool>> oursFolded;
  // Built from the merged list and not from `ours`, so a scheme dropped above no longer blocks its
  // name.
  for (const json::value& scheme : merged) {
    const KmmSchemeKey key = kmmSchemeKeyOf(scheme);
    oursFolded.emplace(folded(key.first), key.second);
  }
  if (const json::value* list = theirs.as_object().if_contains("ControlSchemes"); list && list->is_array()) {
    for (const json::value& scheme : list->get_array()) {
      if (!scheme.is_object()) continue;
      const KmmSchemeKey key = kmmSchemeKeyOf(scheme);
      // Skips the keys our side had and also a key that theirs lists twice.
      if (!seen.insert(key).second) continue;
      const auto was = baseSchemes.find(key);
      // The key is sure to be found, because theirSchemes was built from this same list with the
      // same test for objects.
      const json::object& theirsNow = theirSchemes.at(key);
      // Added there, or changed there after it was removed here: theirs is kept.
      if (was != baseSchemes.end() && was->second == theirsNow) continue;
      // With "Custom" on our side and a new "custom" on theirs, theirs goes to the copies and ends
      // up as "custom (1)".
      if (!key.second && oursFolded.count({folded(key.first), false}))
        theirCopies.push_back(theirsNow);
      else
        merged.push_back(theirsNow);
    }
  }
  if (!theirCopies.empty()) {
    std::set<std::string> taken;
    // Built-in names count as taken as well, so a copy does not get the name of any merged scheme.
    for (const json::value& scheme : merged) taken.insert(folded(kmmSchemeKeyOf(scheme).first));
    for (json::object& copy : theirCopies) {
      const std::string name = kmmSchemeKeyOf(copy).first;
      std::string free;
      for (int n = 1;; ++n) {
        free = fmt::format("{} ({})", name, n);
        // The insertion both tests the name and reserves it. If "custom (1)" is taken, "Custom"
        // becomes "Custom (2)", and a further copy of that name goes on to (3).
        if (taken.insert(folded(free)).second) break;
      }
      copy["Name"] = free;
      if (keptCopies) keptCopies->push_back(free);
      merged.push_back(std::move(copy));
    }
  }
  for (json::value& scheme : merged) {
    // The selection comes from our side alone. If the selected scheme did not survive the merge,
    // no scheme is marked. The member is still written to each one, as kmmSchemeFromJson has no
    // default for it.
    const bool isSelected = anySelected && kmmSchemeKeyOf(scheme) == selected;
    scheme.as_object()["Selected"] = isSelected;
    if (isSelected) anySelected = false;  // one scheme of the key is the selected one
  }
  out["ControlSchemes"] = std::move(merged);
  return out;
}
