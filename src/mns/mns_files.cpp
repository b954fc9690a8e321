// Macro event files: one file of events per macro in the macro folder, the event cache of playback
// and the rescaled append used when a merged macro becomes a single one.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringListModel>

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>

#include "mns/mns_context.h"
#include "mns/mns_json.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_schedule.h"
#include "utl/utl_qfile.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

bool mnsSaveMacroToFile(const MnsMacro& macro, const std::string& name) {
  const std::string path = mnsMacroFilePath(name);
  if (path.empty()) return false;
  if (xfileMkdirRecursive(mnsMacroFolder(), 0755) != 0) XLOG_E("Unable to create directory %s", mnsMacroFolder().c_str());
  if (const int rc = utlSaveFile(path, mnsSerializeMacroEvents(&macro), kMnsMaxEventFileBytes)) {
    XLOGF_W("{}: Failed to commit changes to file: err {}", "mnsSaveMacroToFile", rc);
    return false;
  }
  return true;
}

QByteArray mnsSerializeMacroEvents(const MnsMacro* macro) {
  QJsonArray events;
  if (macro)
    for (const std::unique_ptr<MnsInputEvent>& event : macro->events) events.append(event->toJson());
  // Compact: the file the reader takes back is the size of what it holds, not half as much again.
  return QJsonDocument(QJsonObject{{"Events", events}}).toJson(QJsonDocument::Compact);
}

namespace {

// The line of the "Events" read, the same in both readers of an event file.
constexpr int kEventsLine = __LINE__;

// The file through QJsonDocument: the reader of every file the fast reader below leaves.
MnsEventList mnsReadEventsThroughDocument(const QByteArray& bytes) {
  MnsEventList events;
  const QJsonObject object = QJsonDocument::fromJson(bytes).object();
  QJsonArray array;
  if (!MnsJsonReader{"mnsLoadMacroEvents", object}.array(kEventsLine, "Events", array)) return events;
  events.reserve(static_cast<size_t>(array.size()));
  for (const QJsonValue& element : array)
    if (std::unique_ptr<MnsInputEvent> event = mnsConvertJsonObjToEvent(element.toObject())) events.push_back(std::move(event));
  return events;
}

// Takes an event file's bytes apart in one pass, each element of "Events" made into its event (through
// the members the event reader asks for) as soon as it is read. It reads only what it reads exactly as QJsonDocument does: it gives up (and
// the file goes through QJsonDocument) on anything else: a text outside ASCII, a member named twice, a
// number beyond what a double holds finely, nesting deeper than event files have, any parse error.
class MnsEventFileHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  MnsEventFileHandler(const char* begin, const char* end) : begin_(begin), end_(end) {}

  bool gaveUp = false;
  bool topIsObject = false;
  QJsonValue::Type eventsType = QJsonValue::Undefined;  // of the top object's "Events"
  MnsEventList events;                                   // of the elements of "Events" taken, in order
  std::vector<MnsEventMembers> rejected;                 // the elements not taken, in order

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code& ec) { return open(QJsonValue::Array, ec); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_object_begin(boost::json::error_code& ec) { return open(QJsonValue::Object, ec); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
  bool on_string_part(std::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::json::error_code& ec) {
    const std::string_view text = whole(s, ec);
    if (gaveUp) return false;
    if (MnsEventMembers* m = member(QJsonValue::String); m && slot_ < mns_event_key::kTextCount) m->text[slot_] = text;
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::json::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::json::error_code& ec) {
    const std::string_view key = whole(s, ec);
    if (gaveUp) return false;
    if (depth_ == 1) {
      eventsNext_ = key == "Events";
      if (eventsNext_ && eventsSeen_) return giveUp(ec);
      eventsSeen_ = eventsSeen_ || eventsNext_;
    } else if (depth_ == 3 && inElement_) {
      slot_ = slotOf(key);
      if (slot_ >= 0 && element_.type[slot_] != QJsonValue::Undefined) return giveUp(ec);
    }
    return true;
  }
  bool on_number_part(std::string_view s, boost::json::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_int64(int64_t i, std::string_view, boost::json::error_code&) {
    part_.clear();
    return number(static_cast<double>(i));
  }
  bool on_uint64(uint64_t u, std::string_view, boost::json::error_code&) {
    part_.clear();
    return number(static_cast<double>(u));
  }
  bool on_double(double, std::string_view s, boost::json::error_code& ec) {
    std::string_view text = s;
    if (!part_.empty()) text = part_.append(s);
    // QJsonDocument's value of the text: a whole number that fits 64 bits converted, any other number
    // the double nearest to it.
    double d = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    int64_t whole = 0;
    if (text.find_first_of(".eE") == std::string_view::npos && std::from_chars(first, last, whole).ec == std::errc())
      d = static_cast<double>(whole);
    else if (const auto [end, error] = std::from_chars(first, last, d); error != std::errc() || end != last)
      return giveUp(ec);
    // An underflow: QJsonDocument has rules of its own for it.
    if (d != 0 ? std::fabs(d) < DBL_MIN : text.substr(0, text.find_first_of("eE")).find_first_of("123456789") != std::string_view::npos)
      return giveUp(ec);
    part_.clear();
    return number(d);
  }
  bool on_bool(bool b, boost::json::error_code&) {
    if (MnsEventMembers* m = member(QJsonValue::Bool)) m->number[slot_] = b ? 1 : 0;
    return true;
  }
  bool on_null(boost::json::error_code&) {
    member(QJsonValue::Null);
    return true;
  }
  bool on_comment_part(std::string_view, boost::json::error_code& ec) { return giveUp(ec); }
  bool on_comment(std::string_view, boost::json::error_code& ec) { return giveUp(ec); }

 private:
  // The place of a member the event reader asks for, or -1.
  static int slotOf(std::string_view key) {
    static const auto names = [] {
      std::array<std::string_view, mns_event_key::kCount> all;
      for (const MnsEventKey* k : mns_event_key::kAll) all[k->slot] = k->name;
      return all;
    }();
    if (key.empty()) return -1;
    for (int slot = 0; slot < mns_event_key::kCount; ++slot)
      if (names[slot].size() == key.size() && names[slot][0] == key[0] && names[slot] == key) return slot;
    return -1;
  }

  bool giveUp(boost::json::error_code& ec) {
    gaveUp = true;
    ec = boost::json::error::syntax;
    return false;
  }

  // A text whole: the file's own bytes, or one the parser unescaped (kept, and in ASCII only).
  std::string_view whole(std::string_view s, boost::json::error_code& ec) {
    if (!part_.empty()) {
      part_.append(s);
      s = spill_.emplace_back(std::exchange(part_, {}));
    } else if (s.data() >= begin_ && s.data() + s.size() <= end_) {
      return s;  // the whole file was found to be ASCII before it was parsed
    } else {
      s = spill_.emplace_back(s);
    }
    for (const char c : s)
      if (static_cast<unsigned char>(c) >= 0x80) {
        giveUp(ec);
        break;
      }
    return s;
  }

  // A value begins at the current depth: the element of "Events" it is, or the member of an element
  // it is. Gives the element when the value is a member it keeps.
  MnsEventMembers* member(QJsonValue::Type type) {
    if (depth_ == 1 && eventsNext_) {
      eventsType = type;
      eventsNext_ = false;
    } else if (depth_ == 2 && inEvents_) {
      element_.clear();  // an element that is no object reads as an empty object
      take();
    } else if (depth_ == 3 && inElement_ && slot_ >= 0) {
      element_.type[slot_] = static_cast<uint8_t>(type);
      return &element_;
    }
    return nullptr;
  }

  bool number(double d) {
    if (MnsEventMembers* m = member(QJsonValue::Double)) m->number[slot_] = d;
    return true;
  }

  bool open(QJsonValue::Type type, boost::json::error_code&) {
    if (depth_ == 0) {
      topIsObject = type == QJsonValue::Object;
    } else if (depth_ == 1 && eventsNext_ && type == QJsonValue::Array) {
      inEvents_ = true;
    } else if (depth_ == 2 && inEvents_ && type == QJsonValue::Object) {
      inElement_ = true;
      element_.clear();
      ++depth_;
      return true;
    }
    if (depth_ > 0 && !(depth_ == 1 && inEvents_)) member(type);
    if (depth_ == 1 && inEvents_) {
      eventsType = QJsonValue::Array;
      eventsNext_ = false;
    }
    ++depth_;
    return true;
  }

  // The element whole: its event, or (quietly) none, to be read again with its E line once the whole
  // file was taken.
  void take() {
    if (std::unique_ptr<MnsInputEvent> event = mnsConvertEventMembers(element_, false)) events.push_back(std::move(event));
    else rejected.push_back(element_);
  }

  bool close() {
    --depth_;
    if (depth_ == 2 && inElement_) {
      inElement_ = false;
      take();
    }
    if (depth_ == 1) inEvents_ = false;
    slot_ = -1;
    return true;
  }

  const char* begin_;
  const char* end_;
  int depth_ = 0;  // containers open
  bool eventsSeen_ = false, eventsNext_ = false, inEvents_ = false, inElement_ = false;
  int slot_ = -1;  // of the member whose value comes next in an element
  MnsEventMembers element_;  // the element being read
  std::string part_;
  std::deque<std::string> spill_;
};

}  // namespace

MnsEventList mnsReadMacroEvents(const QByteArray& bytes) {
  const char* begin = bytes.constData();
  const char* end = begin + bytes.size();
  // Any byte outside ASCII, eight at a time.
  uint64_t bits = 0;
  const char* c = begin;
  for (; end - c >= 8; c += 8) {
    uint64_t eight;
    std::memcpy(&eight, c, 8);
    bits |= eight;
  }
  for (; c != end; ++c) bits |= static_cast<unsigned char>(*c);
  if (bits & 0x8080808080808080u) return mnsReadEventsThroughDocument(bytes);
  boost::json::parse_options options;
  options.max_depth = 64;
  options.allow_invalid_utf8 = true;  // all ASCII: there is nothing to check
  boost::json::basic_parser<MnsEventFileHandler> parser(options, begin, end);
  boost::json::error_code ec;
  const size_t taken = parser.write_some(false, begin, static_cast<size_t>(bytes.size()), ec);
  if (ec || !parser.done() || taken != static_cast<size_t>(bytes.size())) return mnsReadEventsThroughDocument(bytes);
  MnsEventFileHandler& file = parser.handler();
  if (!file.topIsObject || file.eventsType != QJsonValue::Array) {
    // The same E line as the reader through the document: a value of the type the file has.
    QJsonObject object;
    if (file.topIsObject && file.eventsType != QJsonValue::Undefined) object.insert("Events", QJsonValue(file.eventsType));
    QJsonArray array;
    MnsJsonReader{"mnsLoadMacroEvents", object}.array(kEventsLine, "Events", array);
    return {};
  }
  for (const MnsEventMembers& element : file.rejected) mnsConvertEventMembers(element, true);
  return std::move(parser.handler().events);
}

MnsEventList mnsLoadMacroEvents(const std::string& name) {
  const std::string path = mnsMacroFilePath(name);
  if (path.empty()) return {};
  QByteArray bytes;
  const int err = mnsReadFolderFile(path, kMnsMaxEventFileBytes, bytes, __func__);
  if (err == EFBIG) XLOG_E("%s: %s is more than a macro file holds", __func__, xlogEscape(name).c_str());
  if (err != 0) return {};
  return mnsReadMacroEvents(bytes);
}

namespace {

void mnsCacheMacroEvents(const std::string& name, const MnsMacroLookup& lookup, MnsEventCache& cache,
                         std::set<std::string>& loading) {
  if (cache.count(name)) return;
  if (!loading.insert(name).second) {
    XLOGF_W("{}: \"{}\" runs itself, skipped", "mnsLoadAndCacheMacroEvents", xlogEscape(name));
    return;
  }
  const std::shared_ptr<const MnsMacroInfo> info = lookup ? lookup(QString::fromStdString(name)) : nullptr;
  if (!info) {
    XLOGF_W("{}: no macro \"{}\", skipped", "mnsLoadAndCacheMacroEvents", xlogEscape(name));
  } else if (info->mergeConfigurations.empty()) {
    cache.emplace(name, mnsLoadMacroEvents(name));
  } else {
    for (const std::shared_ptr<MnsMergeConfigration>& merge : info->mergeConfigurations)
      for (const QString& step : merge->macrosToRun->stringList()) mnsCacheMacroEvents(step.toStdString(), lookup, cache, loading);
  }
  loading.erase(name);
}

}  // namespace

void mnsLoadAndCacheMacroEvents(const std::string& name, const MnsMacroLookup& lookup, MnsEventCache& cache) {
  std::set<std::string> loading;
  mnsCacheMacroEvents(name, lookup, cache, loading);
}

uint32_t mnsAppendScaledMacroEvents(const QString& name, uint32_t& offset, double acceleration, MnsEventList& output) {
  const double speed = mnsSaneAcceleration(__func__, acceleration);
  MnsEventList events = mnsLoadMacroEvents(name.toStdString());
  for (std::unique_ptr<MnsInputEvent>& event : events) {
    const double scaled = std::trunc(static_cast<double>(event->timestamp) / speed + offset);
    // A very slow speed can push a time past what a macro file holds: it stays at the edge.
    constexpr double kEarliest = std::numeric_limits<int32_t>::min(), kLatest = std::numeric_limits<int32_t>::max();
    event->timestamp = static_cast<int64_t>(std::clamp(scaled, kEarliest, kLatest));
    output.push_back(std::move(event));
  }
  if (!events.empty()) offset = static_cast<uint32_t>(output.back()->timestamp);
  return offset;
}

void mnsRemoveMacros(const QStringList& macroNames) {
  // Through the name rules: a name from the shared file never deletes anything outside the folder.
  // The files go with the list's write that no longer names them.
  mnsRemoveEventFilesWithListWrite(macroNames, [](const QStringList& gone) {
    for (const QString& macroName : gone)
      if (const std::string path = mnsMacroFilePath(macroName.toStdString()); !path.empty())
        if (!QFile::remove(QString::fromStdString(path)) && QFile::exists(QString::fromStdString(path)))
          XLOGF_W("{}: {} could not be deleted", "mnsRemoveMacros", xlogEscape(path));
  });
  mnsRemoveMacroSchedules(macroNames);
}
