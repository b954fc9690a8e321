// Macro event files: names that may not become files, writing and reading, the size limit, the event
// cache of merged macros and the rescaled append.
#include <QStringListModel>

#include <QJsonDocument>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <typeinfo>

#include "fuzz_replay.h"
#include "log_capture.h"
#include "mns/mns_json.h"
#include "mns_fixture.h"

namespace mnstest {
namespace {


std::unique_ptr<MnsInputEvent> keyAt(int64_t timestamp, const char* key = "A") {
  auto e = std::make_unique<MnsKeyEvent>();
  e->keyCode = uiKeyCodeFromName(key);
  e->action = 1;
  e->timestamp = timestamp;
  return e;
}

void writeEvents(const std::string& name, std::initializer_list<int64_t> timestamps) {
  MnsMacro macro;
  for (int64_t t : timestamps) macro.events.push_back(keyAt(t));
  ASSERT_TRUE(mnsSaveMacroToFile(macro, name));
}

std::vector<int64_t> timestamps(const MnsEventList& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e->timestamp);
  return out;
}

TEST_F(MnsTest, NamesThatAreNoPlainMacroFileAreRefused) {
  const std::string longest(200, 'n');
  EXPECT_EQ(mnsMacroFilePath(longest), macroFile(longest));
  EXPECT_EQ(mnsMacroFilePath("Farm run (2)"), macroFile("Farm run (2)"));
  EXPECT_EQ(mnsMacroFilePath("MetaData2"), macroFile("MetaData2"));
  for (const std::string& name :
       {std::string("../x"), std::string("a/b"), std::string("a\\b"), std::string(""), std::string("."), std::string(".."),
        std::string("tab\there"), std::string("nul\0x", 5), std::string("\x7f"), longest + "n", std::string("MacroLogs"),
        std::string("metadata"), std::string("Pie64_SCHEDULEMACRO")}) {
    SCOPED_TRACE(xlogEscape(name));
    lkvtest::LogCapture log;
    EXPECT_EQ(mnsMacroFilePath(name), "");
    EXPECT_TRUE(log.contains(XLOG_E, "refused macro name"));
    MnsMacro macro;
    EXPECT_FALSE(mnsSaveMacroToFile(macro, name));
    EXPECT_TRUE(mnsLoadMacroEvents(name).empty());
  }
  EXPECT_FALSE(std::filesystem::exists(mnsMacroFolder() + "/../x.json"));
}

TEST_F(MnsTest, ALinkOutOfTheMacroFolderIsRefused) {
  std::filesystem::create_directories(mnsMacroFolder());
  const std::string outside = lkvtest::makeTempDir("outside") + "/stolen.json";
  std::filesystem::create_symlink(outside, macroFile("linked"));
  lkvtest::LogCapture log;
  MnsMacro macro;
  EXPECT_FALSE(mnsSaveMacroToFile(macro, "linked"));
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(log.contains(XLOG_E, "leaves the macro folder"));
}

// An event file of the folder the guest shares is taken through one descriptor: a pipe is refused at
// once (never waited on for a writer), a second name of a file elsewhere is not read, and the file is
// read up to its bound and not a byte past it. A link to a file beside it reads that file.
TEST_F(MnsTest, AnEventFileIsReadThroughOneDescriptorWithinItsBound) {
  namespace fs = std::filesystem;
  fs::create_directories(mnsMacroFolder());
  const std::string events = R"({"Events":[{"EventType":"KeyDown","KeyName":"Space","Timestamp":7}]})";
  const std::string outside = lkvtest::makeTempDir("outside") + "/private.json";
  lkvtest::writeFile(outside, events);
  lkvtest::writeFile(macroFile("beside"), events);
  const auto padded = [&](qint64 size) {
    std::string text = events;
    text.resize(static_cast<size_t>(size), ' ');
    return text;
  };
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
    size_t loaded;
  } cases[] = {
      {"at its bound", [&](const std::string& p) { lkvtest::writeFile(p, padded(kMnsMaxEventFileBytes)); }, 1},
      {"one byte past it", [&](const std::string& p) { lkvtest::writeFile(p, padded(kMnsMaxEventFileBytes + 1)); }, 0},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 0},
      {"a hard link to a file elsewhere", [&](const std::string& p) { fs::create_hard_link(outside, p); }, 0},
      {"a link to a file beside it", [](const std::string& p) { fs::create_symlink("beside.json", p); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = macroFile("planted");
    fs::remove(path);
    c.plant(path);
    auto load = std::async(std::launch::async, [] { return mnsLoadMacroEvents("planted").size(); });
    const bool waited = load.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    if (waited)  // a writer lets the waiting read go on
      if (const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    EXPECT_FALSE(waited) << "the read waited";
    EXPECT_EQ(load.get(), c.loaded);
  }
  fs::remove(macroFile("planted"));
}

TEST_F(MnsTest, EventFilesWriteAndRead) {
  MnsMacro empty;
  ASSERT_TRUE(mnsSaveMacroToFile(empty, "empty"));
  EXPECT_EQ(compact(parseObject(lkvtest::readFile(macroFile("empty")))), R"({"Events":[]})");
  {
    lkvtest::LogCapture log;
    EXPECT_TRUE(mnsLoadMacroEvents("empty").empty());
    EXPECT_TRUE(mnsLoadMacroEvents("never recorded").empty());
    EXPECT_EQ(log.count(XLOG_W, ""), 0u);
  }

  // The second event names a key nobody knows: the other two load.
  lkvtest::writeFile(macroFile("three"),
                     R"({"Events": [{"EventType": "KeyDown", "KeyName": "Space", "Timestamp": 1520},)"
                     R"({"EventType": "KeyDown", "KeyName": "Nope", "Timestamp": 1600},)"
                     R"({"EventType": "KeyUp", "KeyName": "Space", "Timestamp": 1610}], "Other": 1})");
  const MnsEventList three = mnsLoadMacroEvents("three");
  EXPECT_EQ(timestamps(three), (std::vector<int64_t>{1520, 1610}));

  // Writing them back replaces the file whole.
  MnsMacro macro;
  macro.events.push_back(keyAt(7, "Space"));
  ASSERT_TRUE(mnsSaveMacroToFile(macro, "three"));
  EXPECT_EQ(compact(parseObject(lkvtest::readFile(macroFile("three")))),
            R"({"Events":[{"EventType":"KeyDown","KeyName":"Space","Timestamp":7}]})");

  const std::pair<const char*, const char*> broken[] = {
      {R"({"Events": {}})", "json value Events: Invalid type 5 expected Array"},
      {R"({"Events": "x"})", "json value Events: Invalid type 3 expected Array"},
      {R"({"events": []})", "json value Events: Not defined"},
      {"not json", "json value Events: Not defined"},
  };
  for (const auto& [text, message] : broken) {
    lkvtest::writeFile(macroFile("broken"), text);
    lkvtest::LogCapture log;
    EXPECT_TRUE(mnsLoadMacroEvents("broken").empty()) << text;
    EXPECT_TRUE(log.contains(XLOG_E, message)) << text;
  }
}

// The file reader against QJsonDocument and the event reader over the same bytes: the same events with
// the same values, and the same E lines, for plain files and for every spelling the fast path leaves.
TEST_F(MnsTest, EventFileReaderReadsAsTheDocumentReader) {
  const std::string deep = std::string(80, '[') + std::string(80, ']');
  const std::string texts[] = {
      R"({"Events": [{"EventType": "MouseDown", "X": 12.345678901234567, "Y": 0.1, "Delta": 2.5, "Timestamp": -2.5},)"
      R"( {"EventType": "MouseWheel", "X": -0, "Y": 1e2, "Delta": -120, "Timestamp": 1.4999999999999999},)"
      R"( {"EventType": "IME", "Msg": "a\"b\\c\n\u0041\u0000", "Timestamp": 3},)"
      R"( {"EventType": "UiVolumeSet", "Mute": true, "Level": 3, "MaxLevel": 15, "Timestamp": 4},)"
      R"( {"EventType": "GamepadAnalog", "PacketNumber": 1, "Buttons": 2, "LeftTrigger": 3, "RightTrigger": 4,)"
      R"(  "LeftStickX": -5, "LeftStickY": 6, "RightStickX": 7, "RightStickY": 8, "Timestamp": 5},)"
      R"( {"EventType": "UiShake", "Timestamp": 6, "Extra": {"Timestamp": "x", "a": [1, {"b": null}]}},)"
      R"( {"EventType": "\u004beyDown", "KeyName": "Space", "Timestamp": 7}], "Other": [1e400]})",
      // Elements and members of other types, rejected events among taken ones.
      R"({"Events": [1, "x", null, [], {}, {"EventType": "KeyUp", "KeyName": "Nope", "Timestamp": 1},)"
      R"( {"EventType": "KeyUp", "KeyName": "A", "Timestamp": 2147483648}, {"EventType": "MouseUp", "X": [], "Y": 1,)"
      R"( "Delta": 0, "Timestamp": 1}, {"EventType": "IME", "Msg": {}, "Timestamp": 1},)"
      R"( {"EventType": "MouseMove", "X": 1e39, "Y": 1, "Delta": 0, "Timestamp": 1},)"
      R"( {"EventType": "UiBack", "Timestamp": 18446744073709551616}, {"EventType": "UiHome", "Timestamp": 2147483647}]})",
      // Spellings left to QJsonDocument: text outside ASCII, members named twice, numbers at the edge
      // of a double, deep nesting, a mark before the text, comments, trailing commas, two documents.
      R"({"Events": [{"EventType": "IME", "Msg": "é\ud800", "Timestamp": 1}]})",
      R"({"Events": [{"EventType": "IME", "Msg": "\u00e9", "Timestamp": 1}]})",
      R"({"Events": [{"EventType": "UiBack", "Timestamp": 1, "Timestamp": 2}]})",
      // (The member named twice holds no array first: Qt's reader leaks an array or object that a later
      // member of the same name replaces.)
      R"({"Events": 1, "Events": [{"EventType": "UiBack", "Timestamp": 1}]})",
      R"({"Events": [{"EventType": "UiBack", "Timestamp": 1e-400}, {"EventType": "UiHome", "Timestamp": 5e-324}]})",
      R"({"Events": [{"EventType": "UiBack", "Timestamp": 1}], "Deep": )" + deep + "}",
      "\xef\xbb\xbf" R"({"Events": [{"EventType": "UiBack", "Timestamp": 1}]})",
      R"({"Events": [{"EventType": "UiBack", "Timestamp": 1} /* c */]})",
      R"({"Events": [{"EventType": "UiBack", "Timestamp": 1},]})",
      R"({"Events": [{"EventType": "UiBack", "Timestamp": 1.}]})",
      R"({"Events": [{"EventType": "UiBack", "Timestamp": 1}]} {})",
      // No array of events.
      R"({"Events": {}})", R"({"Events": null})", R"({"Events": 1})", R"([{"Events": []}])", "", "nope",
  };
  const auto described = [](const MnsEventList& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(typeid(*e).name() + compact(e->toJson()));
    return out;
  };
  const auto lines = [](lkvtest::LogCapture& log) {
    std::vector<std::string> out;
    for (const lkvtest::LogEntry& e : log.take()) out.push_back(std::to_string(e.level) + e.text);
    return out;
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const QByteArray bytes = QByteArray::fromStdString(text);
    lkvtest::LogCapture log(XLOG_TAG_MNS);
    MnsEventList expected;
    QJsonArray array;
    MnsJsonReader{"mnsLoadMacroEvents", QJsonDocument::fromJson(bytes).object()}.array(0, "Events", array);
    for (const QJsonValue& element : array)
      if (auto event = mnsConvertJsonObjToEvent(element.toObject())) expected.push_back(std::move(event));
    std::vector<std::string> expectedLines = lines(log);
    const MnsEventList read = mnsReadMacroEvents(bytes);
    std::vector<std::string> readLines = lines(log);
    EXPECT_EQ(described(read), described(expected));
    // The "Events" line names the reader's own source line.
    for (auto* all : {&expectedLines, &readLines})
      for (std::string& line : *all) line = std::regex_replace(line, std::regex(": \\d+: json value Events"), ": N: json value Events");
    EXPECT_EQ(readLines, expectedLines);
  }
}

TEST_F(MnsTest, OversizedEventFileIsNotParsed) {
  std::filesystem::create_directories(mnsMacroFolder());
  std::string text = R"({"Events": [{"EventType": "UiBack", "Timestamp": 1}]})";
  text.resize(16 * 1024 * 1024 + 1, ' ');
  lkvtest::writeFile(macroFile("huge"), text);
  lkvtest::LogCapture log;
  EXPECT_TRUE(mnsLoadMacroEvents("huge").empty());
  EXPECT_TRUE(log.contains(XLOG_E, "more than a macro file holds"));
  text.resize(16 * 1024 * 1024);
  lkvtest::writeFile(macroFile("huge"), text);
  EXPECT_EQ(mnsLoadMacroEvents("huge").size(), 1u);
}

TEST_F(MnsTest, SaveThatCannotCommitSaysSo) {
  // The macro folder's place is taken by a file: nothing can be written there.
  const std::string folder = mnsMacroFolder();
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
  std::filesystem::remove_all(folder);
  lkvtest::writeFile(folder, "");
  lkvtest::LogCapture log;
  MnsMacro macro;
  EXPECT_FALSE(mnsSaveMacroToFile(macro, "lost"));
  EXPECT_TRUE(log.contains(XLOG_W, "mnsSaveMacroToFile: Failed to commit changes to file"));
  std::filesystem::remove(folder);
}

// A macro list for the cache: plain macros and merged ones by name.
struct MacroList {
  std::map<QString, std::shared_ptr<const MnsMacroInfo>> rows;

  void plain(const char* name) { rows[name] = std::make_shared<MnsMacroInfo>(); }
  void merged(const char* name, std::initializer_list<QStringList> steps) {
    auto info = std::make_shared<MnsMacroInfo>();
    for (const QStringList& step : steps) {
      auto merge = std::make_shared<MnsMergeConfigration>();
      merge->macrosToRun->setStringList(step);
      info->mergeConfigurations.push_back(merge);
    }
    rows[name] = info;
  }
  MnsMacroLookup lookup() const {
    return [this](const QString& name) {
      const auto it = rows.find(name);
      return it == rows.end() ? nullptr : it->second;
    };
  }
};

TEST_F(MnsTest, CacheOfAMergedMacroEndsOnRepeatsMissingNamesAndCycles) {
  writeEvents("one", {10, 20});
  writeEvents("two", {30});
  MacroList list;
  list.plain("one");
  list.plain("two");
  // "outer" runs "one" twice, a macro nobody has, "inner" (which runs "outer" again) and itself.
  list.merged("outer", {{"one", "ghost", "one"}, {"inner", "outer"}});
  list.merged("inner", {{"two", "outer"}});
  lkvtest::LogCapture log;
  MnsEventCache cache;
  mnsLoadAndCacheMacroEvents("outer", list.lookup(), cache);
  std::map<std::string, std::vector<int64_t>> cached;
  for (const auto& [name, events] : cache) cached[name] = timestamps(events);
  EXPECT_EQ(cached, (std::map<std::string, std::vector<int64_t>>{{"one", {10, 20}}, {"two", {30}}}));
  EXPECT_EQ(log.count(XLOG_W, "no macro \"ghost\""), 1u);
  EXPECT_EQ(log.count(XLOG_W, "\"outer\" runs itself"), 2u);
}

TEST_F(MnsTest, AppendRescalesFromTheOffset) {
  writeEvents("steps", {0, 500, 1001});
  MnsEventList output;
  uint32_t offset = 1000;
  EXPECT_EQ(mnsAppendScaledMacroEvents("steps", offset, 2.0, output), 1500u);
  EXPECT_EQ(offset, 1500u);
  EXPECT_EQ(timestamps(output), (std::vector<int64_t>{1000, 1250, 1500}));

  // Nothing appended: the offset stays.
  writeEvents("nothing", {});
  EXPECT_EQ(mnsAppendScaledMacroEvents("nothing", offset, 2.0, output), 1500u);
  MnsEventList fresh;
  uint32_t start = 40;
  EXPECT_EQ(mnsAppendScaledMacroEvents("nothing", start, 1.0, fresh), 40u);

  // A speed that is no positive number is normal speed; times stay in what a file holds.
  MnsEventList slow;
  uint32_t zero = 0;
  EXPECT_EQ(mnsAppendScaledMacroEvents("steps", zero, 0.0, slow), 1001u);
  MnsEventList crawl;
  uint32_t none = 0;
  mnsAppendScaledMacroEvents("steps", none, 1e-300, crawl);
  EXPECT_EQ(timestamps(crawl), (std::vector<int64_t>{0, 2147483647, 2147483647}));
}

}  // namespace
}  // namespace mnstest

bool mnsFuzzEventsOne(const uint8_t* data, size_t size);

namespace mnstest {
namespace {

TEST(MnsEventsFuzz, SeedCorpusReplays) {
  lkvtest::LogCapture quiet;
  EXPECT_GT(lkvtest::replayCorpus(LKV_MNS_CORPUS_DIR, [](const uint8_t* data, size_t size) {
              return mnsFuzzEventsOne(data, size) ? 0 : 1;
            }),
            0u);
}

}  // namespace
}  // namespace mnstest
