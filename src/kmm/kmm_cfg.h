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

#include "imgd/imgd.h"
#include "kmm/kmm_controls.h"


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
  // The file this data was read from or last written as (null: none). A save merges the changes made
  // since into what the file holds by then, which another instance may have written.
  std::shared_ptr<const boost::json::value> fileBase;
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
// The images of a list as pretty-printed JSON text without their colours: two lists with equal texts
// hold the same images.
std::string kmmImagesToJson(const std::vector<KmmImage>& images);

// Three-way merge of scheme files by scheme (a scheme is its name and built-in flag). `ours` is what
// this instance saves, `base` the file it started from (null: unknown), `theirs` the file as another
// instance left it. A scheme changed here (or new here) is ours; one left as it was here is theirs,
// and gone when they removed it; one they added is kept, after ours; one removed here goes unless they
// changed it meanwhile. A user scheme both changed (or both added under one name) since the base keeps
// both versions: ours, and theirs after all others under the first free name "<name> (n)" (names
// compared ignoring case), whose names go to `keptCopies` when given. The selection, the texts and the
// file's other members are ours. All three are files as kmmCfgToJson writes them.
boost::json::value kmmMergeSchemeFiles(const boost::json::value* base, const boost::json::value& ours,
                                       const boost::json::value& theirs,
                                       std::vector<std::string>* keptCopies = nullptr);

// The scheme at activeSchemeIndex, which the caller has checked is not -1.
KmmScheme& kmmCfgActiveScheme(KmmCfg& cfg);
// Sets hasGamepadBindings when a control has a gamepad binding (an alternate key or a stick); never
// clears it: the reader and the copies clear it first.
void kmmSchemeUpdateGamepadFlag(KmmScheme& scheme);
