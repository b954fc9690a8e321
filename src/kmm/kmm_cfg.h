// A package's scheme file in memory: the editor-side controls (one per control of a scheme, each
// holding its input-mapping definition by value), the schemes, their images and the file's texts;
// the file's reader and writer and deep copies. Internal to kmm: no file access here.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <boost/json/value.hpp>

#include "imap/imap.h"
#include "imgd/imgd.h"

// ---- Controls ------------------------------------------------------------------------------------------

// The Qt object of a control. Never parented: the scheme (or the editor) that holds a control deletes it.
struct KmmControlBase : public QObject {
  KmmControlBase() = default;
  // A copy is a new object of its own, without parent.
  KmmControlBase(const KmmControlBase&) : QObject() {}
  KmmControlBase& operator=(const KmmControlBase&) = delete;
};

struct KmmControl : public KmmControlBase {
  KmmControl() = default;
  // The guidance members of a control object.
  explicit KmmControl(const boost::json::value& control);
  KmmControl(const KmmControl&) = default;

  // The control object of a scheme file: "$type", "Type", the definition's members, the type's own,
  // then "GuidanceCategory" and "Guidance". Here: the last two only.
  virtual boost::json::value toJson() const;
  virtual std::unique_ptr<KmmControl> clone() const = 0;
  // The embedded definition; the same pointer for the object's whole life.
  virtual ImapControl* getImapControl() = 0;

  // The control of a control object, chosen by its "Type" (exact case). An unknown type logs
  // "Ignoring unknown Control type {}" and gives null; every JSON error is raised.
  static std::unique_ptr<KmmControl> fromJson(const boost::json::value& control);
  // A new control of the editor's 14 creatable types; null for any other name.
  static std::unique_ptr<KmmControl> createDefault(const std::string& type);

  QString GuidanceCategory;
  std::map<std::string, std::string> Guidance;
};

// Starts a control object: "$type" (the type and the product name), "Type" and the members of the
// definition's object in their order. "not an object" when the definition wrote something else.
boost::json::object kmmControlJsonStart(const char* type, const boost::json::value& definition);
// Appends (or replaces in place) the members of `part`, an object.
void kmmControlJsonAppend(boost::json::object& out, const boost::json::value& part);

// One leaf: the definition `Def` of type `Leaf::kType` held by value.
template <class Leaf, class Def>
struct KmmControlOf : public KmmControl {
  KmmControlOf() = default;
  explicit KmmControlOf(const boost::json::value& json) : KmmControl(json), control(json) {}
  KmmControlOf(const KmmControlOf&) = default;

  boost::json::value toJson() const override {
    boost::json::object out = kmmControlJsonStart(Leaf::kType, control.toJson());
    static_cast<const Leaf&>(*this).writeOwn(out);
    kmmControlJsonAppend(out, KmmControl::toJson());
    return out;
  }
  std::unique_ptr<KmmControl> clone() const override {
    return std::make_unique<Leaf>(static_cast<const Leaf&>(*this));
  }
  ImapControl* getImapControl() override { return &control; }
  // Members of the leaf itself, written after the definition's; most leaves have none.
  void writeOwn(boost::json::object&) const {}

  Def control;
};

#define KMM_CONTROL_LEAF(Type)                                                 \
  struct KmmControl##Type : public KmmControlOf<KmmControl##Type, ImapControl##Type> { \
    static constexpr const char* kType = #Type;                                \
    using KmmControlOf::KmmControlOf;                                          \
  }
KMM_CONTROL_LEAF(Tap);
KMM_CONTROL_LEAF(TapRepeat);
KMM_CONTROL_LEAF(Dpad);
KMM_CONTROL_LEAF(Swipe);
KMM_CONTROL_LEAF(Scroll);
KMM_CONTROL_LEAF(Pan);
KMM_CONTROL_LEAF(Rotate);
KMM_CONTROL_LEAF(MouseZoom);
KMM_CONTROL_LEAF(Tilt);
KMM_CONTROL_LEAF(MOBADpad);
KMM_CONTROL_LEAF(MOBASkill);
KMM_CONTROL_LEAF(FreeLook);
KMM_CONTROL_LEAF(State);
KMM_CONTROL_LEAF(Script);
KMM_CONTROL_LEAF(SendOriginalKeys);
KMM_CONTROL_LEAF(DontForwardKeys);
KMM_CONTROL_LEAF(Alias);
KMM_CONTROL_LEAF(EdgeScroll);
KMM_CONTROL_LEAF(Callback);
KMM_CONTROL_LEAF(LockCursor);
KMM_CONTROL_LEAF(NativeCursor);
KMM_CONTROL_LEAF(GenericSwipe);
#undef KMM_CONTROL_LEAF

// The zoom also keeps its wheel settings and, for the editor only, a position that is never stored.
struct KmmControlZoom : public KmmControlOf<KmmControlZoom, ImapControlZoom> {
  static constexpr const char* kType = "Zoom";
  KmmControlZoom() = default;
  explicit KmmControlZoom(const boost::json::value& json);
  KmmControlZoom(const KmmControlZoom&) = default;
  void writeOwn(boost::json::object& out) const;

  double x = 0;
  double y = 0;
  double Amplitude = 20.0;
  double Acceleration = 1.0;
  QString KeyWheel;
};

// ---- The scheme file -----------------------------------------------------------------------------------

struct KmmMetaData {
  QString ParserVersion;
  QString UpdateVersion;
  QString UpdateArticleKey;
  QString CloudUpdateTimeUTC;  // "yyyy-MM-dd HH:mm:ss" in UTC, or empty
};

// An image to detect, with the two hexadecimal texts as the file had them (they are written back as
// read; the numbers are derived from them).
struct KmmImage : public ImgdTrackedImage {
  KmmImage() {
    TextureIndex = -1;
    VertexIndex = -1;
  }
  std::string TextureCRCText = "-1";
  std::string MatchColorText = "0x0";
};

struct KmmScheme {
  KmmScheme() = default;
  // Deep: the images copied, every control cloned; the gamepad flag computed afresh.
  KmmScheme(const KmmScheme& other);
  KmmScheme& operator=(const KmmScheme& other);
  KmmScheme(KmmScheme&&) noexcept = default;
  KmmScheme& operator=(KmmScheme&&) noexcept = default;

  QString Name;
  bool BuiltIn = false;
  bool Selected = false;
  bool IsBookMarked = false;
  bool IsCategoryVisible = true;
  QString KeyboardLayout;
  std::vector<KmmImage> Images;
  std::vector<std::unique_ptr<KmmControl>> GameControls;  // owned, never null
  bool hasGamepadBindings = false;                         // derived, never stored
};

struct KmmCfg {
  KmmCfg() = default;
  KmmCfg(const KmmCfg&) = default;  // deep through the schemes' copies
  KmmCfg& operator=(const KmmCfg& other);
  KmmCfg(KmmCfg&&) noexcept = default;
  KmmCfg& operator=(KmmCfg&&) noexcept = default;

  KmmMetaData MetaData;
  // A list, so that adding or removing a scheme leaves the others where they are in memory.
  std::list<KmmScheme> ControlSchemes;
  std::map<std::string, std::map<std::string, std::string>> Strings;
  std::string package;  // not in the file
  bool isValid = true;
  int32_t activeSchemeIndex = -1;
};

// Reader and writer of the file's parts. A reader error names where it is, for example
// "ControlSchemes[1].Images[0].TextureIndex: not an int64", and keeps the JSON layer's exception type
// (std::out_of_range for a missing member, std::invalid_argument for a wrong kind); nothing of a failed
// read is kept.
KmmCfg kmmCfgFromJson(const std::string& package, const boost::json::value& json);
boost::json::value kmmCfgToJson(const KmmCfg& cfg);
KmmMetaData kmmMetaDataFromJson(const boost::json::value& json);
boost::json::value kmmMetaDataToJson(const KmmMetaData& metaData);
KmmScheme kmmSchemeFromJson(const boost::json::value& json);
boost::json::value kmmSchemeToJson(const KmmScheme& scheme);
KmmImage kmmImageFromJson(const boost::json::value& json);
boost::json::value kmmImageToJson(const KmmImage& image);

// The scheme at activeSchemeIndex, which the caller has checked is not -1.
KmmScheme& kmmCfgActiveScheme(KmmCfg& cfg);
// Sets hasGamepadBindings when a control has a gamepad binding (an alternate key or a stick); never
// clears it: the reader and the copies clear it first.
void kmmSchemeUpdateGamepadFlag(KmmScheme& scheme);
