// Every file the player saves, as docs/files.md lists them: for each row of that list a driver makes
// the product's own writer of the file save it, in processes of its own, and the file is checked after
// a write over the process's file-size limit (a full disk as the system reports it: the write fails),
// after a kill between the write and the rename, after two processes saved at once, and with the
// largest content its import or its reader takes. A row without a driver, or a driver without a row,
// fails: a file added to the list gets its driver here.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDomDocument>
#include <QFile>
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <boost/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "effect/effect.h"
#include "fake_cloud.h"
#include "grm/grm.h"
#include "grm/grm_context.h"
#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
#include "log_capture.h"
#include "mns/mns.h"
#include "mns/mns_context.h"
#include "mns/mns_history.h"
#include "mns/mns_import.h"
#include "mns/mns_macro.h"
#include "mns/mns_metadata.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_schedule.h"
#include "mns/mns_view_model.h"
#include "plr/apps/plr_desktop_shortcuts.h"
#include "plr/apps/plr_apps.h"
#include "plr/plr.h"
#include "plr/plr_onboarding.h"
#include "plr/promotions/plr_cloud_data.h"
#include "test_support.h"
#include "ui/ui_launch_app_window.h"
#include "utl/utl_proc.h"
#include "utl/utl_sec.h"
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "wait_until.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;

namespace {

// What a row is checked for.
enum Check : unsigned {
  kFullDisk = 1,   // a write over the file-size limit keeps the old file and is reported
  kKill = 2,       // a kill before the rename keeps the old file and leaves nothing a reader takes
  kBothKept = 4,   // two processes saving at once: both changes are in the file
  kOneWhole = 8,   // two processes saving at once: the file is one of the two saves, whole
  kLargest = 16,   // the largest content accepted is written and read back
};

// A save's report: saved, a failure the caller was told of, or nothing returned (the E line is the
// report).
enum Saved { kSaved, kFailed, kUntold };

struct Driver {
  std::string file;  // the row's "File" text
  unsigned checks;
  std::function<std::string()> path;  // the file the checks look at
  // In the child, before any save: the module as the player starts it.
  std::function<void()> setUp;
  // In the child: saves content `change` (0 the first, 1 and 2 each a different, larger one) through the
  // product's writer; `read` is called once the copy the change is made on was read.
  std::function<Saved(int change, const std::function<void()>& read)> save;
  // In the child: the product's reader reads the file and finds `change` in it.
  std::function<bool(int change)> holds;
  // In the child: the largest content accepted written by the writer and read back by the reader.
  std::function<bool()> largest;
  // Where content 1 goes when not to the same file (a file that is never replaced).
  std::function<std::string()> written = {};
  // In the test, before content 0 is saved: no file (or the file a start finds).
  std::function<void()> reset = {};
  // The save's entry empties the file's folder before it writes (a cache that holds only the latest
  // card's pictures): a save that fails or is killed leaves no file rather than the old one.
  bool renewsFolder = false;
};

const std::string& dataDir() {
  static const std::string dir = [] {
    const std::string d = lkvtest::makeTempDir("data");
    xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", d);
    return d;
  }();
  return dir;
}

std::string confFile() { return dataDir() + "/larkvale.conf"; }

void writeConf() {
  lkvtest::writeFile(confFile(), "lkv.instance.Pie64.display_name=\"Pie64\"\nlkv.instance.Pie64_1.display_name=\"Farm 1\"\n");
}

// ---- In a child

std::vector<std::function<void()>>& atChildEnd() {
  static std::vector<std::function<void()>> v;
  return v;
}

QGuiApplication& app() {
  static QGuiApplication* a = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "test_files";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  return *a;
}

void startConf() {
  app();
  if (confInit(confFile(), false, false) != 0 || confSetCurrentInstance("Pie64") != 0) ::_exit(90);
  appcInit("Pie64");
}

// Runs `body` in a child process that ignores SIGXFSZ (as the player does); its wait status.
int inChild(const std::function<int()>& body, pid_t* started = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 98;
    }
    for (const auto& end : atChildEnd()) end();
    ::_exit(rc);
  }
  if (started) {
    *started = pid;
    return 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Bounded: a partner that died never makes it, and the check then fails on what was saved.
void waitForFile(const std::string& path) {
  lkvtest::waitUntil([&] { return fs::exists(path); }, 60000);
}

// ---- The drivers

// Text that makes content `change` longer than content 0.
std::string padding(int change) { return std::string(size_t(20 * change), char('a' + change)); }

// The macro module as the player has it: the configuration, the list read from the file.
void startMacros() {
  startConf();
  MnsContext& ctx = mnsCtx();
  ctx.instanceName = "Pie64";
  mnsServices().instanceStates = [] { return std::vector<std::pair<std::string, uint32_t>>{}; };
  xfileMkdirRecursive(mnsMacroFolder(), 0755);
}

MnsMacro macroOf(size_t events) {
  MnsMacro macro;
  for (size_t k = 0; k < events; ++k) {
    auto e = std::make_unique<MnsKeyEvent>();
    e->keyCode = uiKeyCodeFromName("Z");
    e->timestamp = static_cast<int64_t>(k);
    macro.events.push_back(std::move(e));
  }
  return macro;
}

bool listHolds(const QString& name) {
  mnsCreateMacroList();
  for (const auto& row : mnsCtx().macroViewModel->rows())
    if (row->name == name) return true;
  return false;
}

QString folderName(int change) { return QString("Folder %1").arg(change); }

// A package's schemes: "S0" selected, then `count` more of `taps` taps each.
std::string schemesText(int count, int taps) {
  std::string controls = "[";
  for (int t = 0; t < taps; ++t) controls += std::string(t ? "," : "") + R"({"Type": "Tap", "X": 1, "Y": 2, "Key": "A"})";
  controls += "]";
  boost::json::value file = boost::json::parse(lkvtest::schemeFileText(controls, "[]", "S0"));
  boost::json::array& schemes = file.at("ControlSchemes").as_array();
  const boost::json::value first = schemes[0];
  for (int i = 1; i <= count; ++i) {
    boost::json::value s = first;
    s.as_object()["Name"] = "S" + std::to_string(i);
    s.as_object()["Selected"] = false;
    schemes.push_back(std::move(s));
  }
  return boost::json::serialize(file);
}

const char kPackage[] = "com.example.files";
// The scheme files' reader limit and the import's.
constexpr size_t kSchemeFileBytes = 8u << 20;

std::string schemeName(int change) { return "Change " + std::to_string(change); }

bool cfgHolds(const KmmCfg& cfg, const std::string& name) {
  for (const KmmScheme& s : cfg.ControlSchemes)
    if (s.Name.toStdString() == name) return true;
  return false;
}

// A copy of the selected scheme named for `change`, added to `cfg`.
void addScheme(KmmCfg& cfg, int change) {
  KmmScheme added = kmmCfgActiveScheme(cfg);
  added.Name = QString::fromStdString(schemeName(change));
  added.Selected = false;
  cfg.ControlSchemes.push_back(std::move(added));
}

QJsonDocument grmFixture(const std::string& name) {
  std::ifstream in(std::string(LKV_GRM_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return QJsonDocument::fromJson(QByteArray::fromStdString(text.str()));
}

// The requirements fixture with `extra` more packages (the first entry copied).
QJsonDocument requirementsWith(int extra) {
  QJsonArray entries = grmFixture("requirements_v1.json").array();
  const QJsonObject first = entries.first().toObject();
  for (int i = 0; i < extra; ++i) {
    QJsonObject copy = first;
    copy.insert("pkgName", QString("com.example.rule%1").arg(i));
    entries.append(copy);
  }
  return QJsonDocument(entries);
}

bool grmInstalled(const std::string& package) {
  std::lock_guard<std::recursive_mutex> lock(grmCtx().mutex);
  return grmCtx().currentData && grmCtx().currentData->requirements.count(package) != 0;
}

std::string onboardingId(int change) { return "onboarding" + std::to_string(change); }

std::string promotionId(int change) { return "promotion" + std::to_string(change) + padding(change); }

std::string macroLogsPath() { return mnsMacroFolder() + "/MacroLogs.json"; }

std::string exportFolder() { return dataDir() + "/Exported"; }

std::string iconPath() { return dataDir() + "/Desktop/Pie64 Game.ico"; }

std::string cardPicturePath() {
  return (UiLaunchAppWindow::cacheFolder("Pie64") / "com.example.card_iconurl.png").string();
}

// A picture `16 << change` pixels wide.
QImage pictureOf(int change) {
  QImage picture(16 << change, 16 << change, QImage::Format_ARGB32);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgba(x * 7, y * 13, x ^ y, 255));
  return picture;
}

// The picture of `change` in the form the cloud sends it.
std::string cardPicture(int change) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  pictureOf(change).save(&buffer, "PNG");
  return bytes.toStdString();
}

std::string downloadPath() { return dataDir() + "/Downloads/app.apk"; }

std::string machineFile() { return dataDir() + "/Engine/Pie64_5/Pie64_5.lkvr"; }

// The name the machine file gives its machine; "" for a file that does not parse.
std::string machineName() {
  QFile file(QString::fromStdString(machineFile()));
  QDomDocument doc;
  if (!file.open(QIODevice::ReadOnly) || !doc.setContent(&file)) return {};
  return doc.elementsByTagName("Machine").at(0).toElement().attribute("name").toStdString();
}

std::string sharedFolder() { return dataDir() + "/Engine/UserData/SharedFolder"; }

// The app image preferences as the cloud answers them: one group of another image whose app is named
// after the change.
std::string imagePrefPackage(int change) { return "com.pref.game" + padding(change); }
std::string imagePrefAnswer(int change) {
  return R"([{"supported_android_images":[{"android_image":"Rvc64"}],"allowed_apps":[{"app_package":")" +
         imagePrefPackage(change) + R"(","app_name":"Game"}]}])";
}
// The preferences loaded at the start, then the cloud's answer `change` (none: -1), given on this thread.
void loadImagePrefs(int change, const std::function<void()>& read) {
  auto pending = std::make_shared<CldResponseCallback>();
  cldSetGetHandlerForTest([pending](const std::string&, CldResponseCallback callback) { *pending = std::move(callback); });
  plrLoadAppImagePreference("Pie64", 2);
  read();
  if (change >= 0 && *pending) (*pending)(0, imagePrefAnswer(change));
  cldSetGetHandlerForTest(nullptr);
}

std::string appCachePackage(int change) { return "com.cache.game" + padding(change); }

std::string launcherPath() { return dataDir() + "/Desktop/Pie64 Farm.desktop"; }

std::vector<Driver> drivers() {
  std::vector<Driver> d;
  // Content 0 and 1 name this instance, 2 another one.
  const auto confKey = [](int change) {
    return std::string(change == 2 ? "lkv.instance.Pie64_1" : "lkv.instance.Pie64") + ".display_name";
  };
  const auto confValue = [](int change) { return "Name " + std::to_string(change) + padding(change); };
  d.push_back({"`larkvale.conf`", kFullDisk | kBothKept, confFile, startConf,
               [=](int change, const std::function<void()>& read) {
                 read();
                 if (confSetString(confKey(change), confValue(change)) != 0) return kFailed;
                 return confCommitKeys({confKey(change)}) == 0 ? kSaved : kFailed;
               },
               [=](int change) { return confGetString(confKey(change)) == confValue(change); }, {}, {}, writeConf});
  d.push_back({"`Engine/UserData/InputMapper/UserScripts/MetaData.json`", kFullDisk | kKill | kBothKept, mnsMetaDataPath, startMacros,
               [](int change, const std::function<void()>& read) {
                 mnsCreateMacroList();
                 read();
                 auto row = std::make_shared<MnsMacroInfo>();
                 row->name = folderName(change);
                 row->isFolder = true;
                 row->id = -1;
                 mnsCtx().macroViewModel->insertMacro(row);
                 mnsSaveToMacroMetaData(nullptr);
                 mnsWriteMacroMetaData();
                 return mnsIsMetaDataWritePending() ? kFailed : kSaved;
               },
               [](int change) { return listHolds(folderName(change)); }, {}});
  d.push_back({"`Engine/UserData/InputMapper/UserScripts/MacroLogs.json`", kFullDisk | kKill | kBothKept, macroLogsPath, startMacros,
               [](int change, const std::function<void()>& read) {
                 read();
                 mnsLogMacroEvent(xtimeUtcUs(), "Activity " + std::to_string(change) + padding(change), "Pie64", 0, true);
                 return mnsFlushMacroLogs(10000) ? kSaved : kFailed;
               },
               [](int change) {
                 MnsMacroLogsFile object;
                 std::vector<MnsMacroHistoryInfo> entries;
                 if (!mnsParseMacroLogs(QByteArray::fromStdString(lkvtest::readFile(macroLogsPath())), object, entries))
                   return false;
                 for (const MnsMacroHistoryInfo& e : entries)
                   if (e.activity.toStdString() == "Activity " + std::to_string(change) + padding(change)) return true;
                 return false;
               },
               {}});
  d.push_back({"`Engine/UserData/InputMapper/UserScripts/<macro>.json`", kFullDisk | kKill | kLargest,
               [] { return mnsMacroFilePath("Farm"); }, startMacros,
               [](int change, const std::function<void()>& read) {
                 read();
                 return mnsSaveMacroToFile(macroOf(size_t(1 + 50 * change)), "Farm") ? kSaved : kFailed;
               },
               [](int change) { return mnsLoadMacroEvents("Farm").size() == size_t(1 + 50 * change); },
               [] {
                 // The largest macro file the import takes (16 MiB, compact), imported: stored so that
                 // it reads back whole.
                 const auto importFile = [](size_t count) {
                   QJsonObject object = QJsonDocument::fromJson(R"({"MacroSchemaVersion": 3, "CreationTime": "20240102T030405",
                       "LoopType": "UntilStopped", "LoopIterations": 1, "LoopDuration": 0, "LoopInterval": 0, "Acceleration": 1.0,
                       "DoNotShowWindowOnFinish": false, "RestartPlayer": false, "RestartPlayerAfterMinutes": 60, "Shortcut": "",
                       "MergeConfigurations": []})").object();
                   QJsonArray events;
                   for (const auto& event : macroOf(count).events) events.append(event->toJson());
                   object.insert("Events", events);
                   return QJsonDocument(object).toJson(QJsonDocument::Compact);
                 };
                 size_t count = size_t(1000.0 * double(kMnsMaxImportFileBytes) / double(importFile(1000).size()));
                 QByteArray bytes = importFile(count);
                 while (bytes.size() > kMnsMaxImportFileBytes) bytes = importFile(count = count * 995 / 1000);
                 const std::string path = lkvtest::makeTempDir("import") + "/Big.json";
                 lkvtest::writeFile(path, bytes.toStdString());
                 mnsCtx().macroViewModel = std::make_shared<MnsMacroViewModel>();
                 MnsImportListing listing = mnsListImportFiles({QUrl::fromLocalFile(QString::fromStdString(path))}, mnsTakeImportSnapshot());
                 MnsImportMacroViewModel rename, valid, invalid;
                 rename.setRows(std::move(listing.rename));
                 valid.setRows(std::move(listing.valid));
                 invalid.setRows(std::move(listing.invalid));
                 return valid.rows().size() == 1 && mnsImportMacros({&rename, &valid, &invalid}) == 1 &&
                        mnsLoadMacroEvents("Big").size() == count;
               }});
  d.push_back({"`Engine/UserData/InputMapper/UserScripts/<instance>_scheduleMacro.json`", kFullDisk | kKill,
               [] { return mnsScheduleMacroFilePath("Pie64"); },
               [] {
                 startMacros();
                 mnsCreateScheduleList("Pie64");
               },
               [](int change, const std::function<void()>& read) {
                 read();
                 std::vector<MnsScheduleMacroPtr> rows;
                 std::string text = "[";
                 for (int i = 0; i <= 3 * change; ++i)
                   text += std::string(i ? "," : "") + R"({"ScheduleMacroId": )" + std::to_string(i) +
                           R"(, "MacroName": "Farm", "MSecsFromEpochUTCStartTime": "4102444800000", "MSecsRepeatTime": "600000"})";
                 if (!mnsParseScheduleMacros(text + "]", rows)) return kFailed;
                 while (!mnsSchedule().model->rows().empty()) mnsSchedule().model->deleteRow(0);
                 for (const MnsScheduleMacroPtr& row : rows) mnsSchedule().model->appendScheduleMacro(row);
                 mnsSaveScheduleMacroTofile();
                 return kUntold;
               },
               [](int change) {
                 std::vector<MnsScheduleMacroPtr> rows;
                 return mnsParseScheduleMacros(lkvtest::readFile(mnsScheduleMacroFilePath("Pie64")), rows) &&
                        rows.size() == size_t(1 + 3 * change);
               },
               {}});
  d.push_back({"`Engine/UserData/InputMapper/UserFiles/<package>.cfg`", kFullDisk | kKill | kBothKept | kLargest,
               [] { return kmmUserFilePath(kPackage).string(); },
               [] {
                 startConf();
                 if (!fs::exists(kmmBaseFilePath(kPackage))) lkvtest::writeFile(kmmBaseFilePath(kPackage), schemesText(0, 1));
               },
               [](int change, const std::function<void()>& read) {
                 KmmCfg cfg = kmmCfgLoadForPackage(kPackage);
                 read();
                 if (change) addScheme(cfg, change);
                 return kmmCfgSaveForPackage(cfg, kPackage) == 0 ? kSaved : kFailed;
               },
               [](int change) { return change == 0 || cfgHolds(kmmCfgLoadForPackage(kPackage), schemeName(change)); },
               [] {
                 // As many schemes as the reader takes back (8 MiB) in the form the writer writes them
                 // (each control with all its fields: several times the size of a terse file).
                 const auto written = [](int count) {
                   return boost::json::serialize(kmmCfgToJson(kmmCfgFromJson("p", boost::json::parse(schemesText(count, 20))))).size();
                 };
                 const int count = int(double(kSchemeFileBytes) * 0.95 / double(written(11) - written(1)) * 10);
                 const std::string text = schemesText(count, 20);
                 lkvtest::writeFile(kmmBaseFilePath("com.example.largest").string(), text);
                 KmmCfg cfg = kmmCfgLoadForPackage("com.example.largest");
                 if (cfg.ControlSchemes.size() != size_t(count + 1)) return false;
                 if (kmmCfgSaveForPackage(cfg, "com.example.largest") != 0) return false;
                 // The user copy alone: an unreadable one would leave the base file to stand in.
                 fs::remove(kmmBaseFilePath("com.example.largest"));
                 return kmmCfgLoadForPackage("com.example.largest").ControlSchemes.size() == size_t(count + 1);
               }});
  d.push_back({"`Engine/UserData/InputMapper/<package>.cfg`", kFullDisk | kKill | kOneWhole,
               [] { return kmmBaseFilePath("com.example.cloud").string(); }, startConf,
               [](int change, const std::function<void()>& read) {
                 KmmCfg cfg = kmmCfgFromJson("com.example.cloud", boost::json::parse(schemesText(change, 1 + 10 * change)));
                 read();
                 return kmmCfgSaveInSchemeFolder(cfg, kmmBaseFilePath("com.example.cloud"), false) == 0 ? kSaved : kFailed;
               },
               [](int change) { return kmmCfgLoadForPackage("com.example.cloud").ControlSchemes.size() == size_t(change + 1); },
               {}});
  d.push_back({"`Engine/translations.json`, `Engine/requirements.json`", kFullDisk | kKill | kOneWhole | kLargest,
               [] { return dataDir() + "/Engine/requirements.json"; },
               [] {
                 startConf();
                 std::lock_guard<std::recursive_mutex> lock(grmCtx().mutex);
                 grmCtx().instanceName = "Pie64";
               },
               [](int change, const std::function<void()>& read) {
                 const QJsonDocument translations = grmFixture("translations.json");
                 const QJsonDocument requirements = requirementsWith(20 * change);
                 read();
                 return grmSaveDataToFile(&translations, &requirements) ? kSaved : kFailed;
               },
               [](int change) {
                 // Exactly the packages of content `change`.
                 return grmLoadFromFile() == 0 && grmInstalled("com.example.rule" + std::to_string(20 * change - 1)) == (change > 0) &&
                        !grmInstalled("com.example.rule" + std::to_string(20 * change));
               },
               [] {
                 // The largest rule file the reader takes (8 MiB), compact.
                 const qint64 one = requirementsWith(1).toJson(QJsonDocument::Compact).size() -
                                    requirementsWith(0).toJson(QJsonDocument::Compact).size();
                 const int count = int(double(kGrmMaxFileBytes) * 0.95 / double(one));
                 const QJsonDocument requirements = requirementsWith(count);
                 const QJsonDocument translations = grmFixture("translations.json");
                 return requirements.toJson(QJsonDocument::Compact).size() <= kGrmMaxFileBytes &&
                        grmSaveDataToFile(&translations, &requirements) && grmLoadFromFile() == 0 &&
                        grmInstalled("com.example.rule" + std::to_string(count - 1));
               }});
  d.push_back({"grm metadata record", kFullDisk | kKill | kOneWhole, [] { return dataDir() + "/Engine/grm_metadata.json"; },
               [] {
                 startConf();
                 std::lock_guard<std::recursive_mutex> lock(grmCtx().mutex);
                 grmCtx().instanceName = "Pie64";
               },
               [](int change, const std::function<void()>& read) {
                 read();
                 return grmSaveMetadata("https://t" + std::to_string(change) + padding(change), "https://r") ? kSaved : kFailed;
               },
               [](int change) {
                 std::string t, r;
                 grmReadFromMetadata(t, r);
                 return t == "https://t" + std::to_string(change) + padding(change) && r == "https://r";
               },
               {}});
  d.push_back({"`Onboardings.json`", kFullDisk | kKill | kBothKept, [] { return dataDir() + "/Engine/UserData/Onboardings.json"; },
               [] {
                 startConf();
                 plrOnboardingInit("Pie64");
               },
               [](int change, const std::function<void()>& read) {
                 read();
                 plrOnboardingCountShow(onboardingId(change), "com.example.game");
                 return kUntold;
               },
               [](int change) {
                 std::string problem;
                 for (const auto& r : plrOnboardingParseRecords(lkvtest::readFile(dataDir() + "/Engine/UserData/Onboardings.json"), &problem))
                   if (r->onboardingId == onboardingId(change)) return problem.empty();
                 return false;
               },
               {}});
  d.push_back({"promotions file and pictures", kFullDisk | kKill | kOneWhole,
               [] { return dataDir() + "/Engine/Pie64/Promotions/Promotions.json"; },
               [] {
                 startConf();
                 plrPromotionsResetForTest("Pie64");
               },
               [](int change, const std::function<void()>& read) {
                 read();
                 PlrBootPromotionBundle bundle;
                 bundle.id = promotionId(change);
                 bundle.displayTimeMs = 3000;
                 plrSavePromotionBundleToFile(bundle);
                 return kUntold;
               },
               [](int change) {
                 const auto bundle = plrLoadPromotionBundleFromFile();
                 return bundle && bundle->id == promotionId(change);
               },
               {}});
  d.push_back({"exported macro files (a folder the user chose)", kFullDisk | kKill,
               [] { return exportFolder() + "/Farm.json"; },
               [] {
                 startMacros();
                 if (!mnsSaveMacroToFile(macroOf(600), "Farm")) ::_exit(91);
                 // The macro in the list, as the manager shows it.
                 mnsCtx().macroViewModel = std::make_shared<MnsMacroViewModel>();
                 auto row = std::make_shared<MnsMacroInfo>();
                 row->name = "Farm";
                 row->id = 1;
                 mnsCtx().macroViewModel->insertMacro(row);
               },
               [](int change, const std::function<void()>& read) {
                 // The macro is exported first as Farm.json; a later export, of a longer macro, goes
                 // beside it and never replaces it.
                 if (change == 0) {
                   fs::remove_all(exportFolder());
                   fs::create_directories(exportFolder());
                   if (!mnsSaveMacroToFile(macroOf(300), "Farm")) return kFailed;
                 }
                 read();
                 mnsExportMacros(QUrl::fromLocalFile(QString::fromStdString(exportFolder())), {"Farm"});
                 return kUntold;
               },
               [](int change) {
                 const auto macro =
                     mnsConvertAllMacroFileVersions(exportFolder() + (change ? "/Farm_1.json" : "/Farm.json"), {});
                 return macro && macro->events.size() == (change ? 600u : 300u);
               },
               {}, [] { return exportFolder() + "/Farm_1.json"; }});
  d.push_back({"app pictures cache, desktop shortcut icons, engine machine files, data-disk machine files",
               kFullDisk | kKill, cardPicturePath, startConf,
               [](int change, const std::function<void()>& read) {
                 // The store card of a package, its icon fetched into the cache as the popup does it.
                 read();
                 const std::string picture = cardPicture(change);
                 cldSetGetHandlerForTest([picture](const std::string& url, CldResponseCallback answer) {
                   answer(0, url.find("/app/info") != std::string::npos
                                 ? R"({"app_info": {"title": "Card", "icon_url": "https://cloud.larkvale.invalid/card.png"}})"
                                 : picture);
                 });
                 UiLaunchAppWindow window;
                 window.loadWindow("com.example.card", "Pie64");
                 for (int k = 0; k < 10; ++k) QCoreApplication::processEvents();
                 cldSetGetHandlerForTest(nullptr);
                 return window.appIconImage().isEmpty() ? kFailed : kSaved;
               },
               [](int change) { return QImage(QString::fromStdString(cardPicturePath()), "PNG").width() == (16 << change); },
               {}, {}, {}, true});
  d.push_back({"app pictures cache, desktop shortcut icons, engine machine files, data-disk machine files",
               kFullDisk | kKill, iconPath, [] { app(); },
               [](int change, const std::function<void()>& read) {
                 read();
                 fs::create_directories(fs::path(iconPath()).parent_path());
                 return plrWriteIconFile({pictureOf(change)}, QString::fromStdString(iconPath())) ? kSaved : kFailed;
               },
               [](int change) { return QImage(QString::fromStdString(iconPath()), "ICO").width() == (16 << change); }, {}});
  d.push_back({"app pictures cache, desktop shortcut icons, engine machine files, data-disk machine files",
               kFullDisk | kKill, machineFile, [] { app(); },
               [](int change, const std::function<void()>& read) {
                 // A machine made from another's file, under a name as long as the change.
                 const std::string source = dataDir() + "/Engine/Pie64/Pie64.lkvr";
                 lkvtest::writeFile(source, "<LkvrMachine><Machine uuid=\"{old}\" name=\"Pie64\"><Hardware/></Machine></LkvrMachine>");
                 fs::create_directories(fs::path(machineFile()).parent_path());
                 read();
                 editVmFile(("Pie64_5" + padding(change)).c_str(), source.c_str(), machineFile().c_str(), "{new}");
                 return kUntold;
               },
               [](int change) { return machineName() == "Pie64_5" + padding(change); }, {}});
  d.push_back({"`Engine/<instance>/AppCache/AppCache.json`", kFullDisk | kKill,
               [] { return dataDir() + "/Engine/Pie64/AppCache/AppCache.json"; }, startConf,
               [](int change, const std::function<void()>& read) {
                 read();
                 return appcGetInstance()->addPackage(appCachePackage(change), "Main", "Game", 1, "1.0", "", false, false) == 0
                            ? kSaved
                            : kFailed;
               },
               [](int change) {
                 appcInit("Pie64");
                 AppcAppInfo info;
                 return appcGetInstance()->getApp(appCachePackage(change), info) == 0;
               }});
  // The app image preferences, written by the cloud's answer: the player's own list and the guest's.
  const auto startConfWithCloud = [] {
    startConf();
    confSetString("lkv.larkvale_cloud_url", "https://cloud.larkvale.invalid");
  };
  const auto saveImagePrefs = [](int change, const std::function<void()>& read) {
    loadImagePrefs(change, read);
    return kUntold;
  };
  d.push_back({"`Engine/AppImagePreference.json`", kFullDisk | kKill | kOneWhole,
               [] { return dataDir() + "/Engine/AppImagePreference.json"; },
               startConfWithCloud, saveImagePrefs,
               [](int change) {
                 loadImagePrefs(-1, [] {});
                 return plrFindAppImagePreference(imagePrefPackage(change)) != nullptr;
               }});
  d.push_back({"`Engine/UserData/SharedFolder/.package_image_pref.json`", kFullDisk | kKill | kOneWhole,
               [] { return sharedFolder() + "/.package_image_pref.json"; },
               startConfWithCloud, saveImagePrefs,
               [](int change) {
                 // The guest reads it: a JSON list of the packages.
                 const std::string text = lkvtest::readFile(sharedFolder() + "/.package_image_pref.json");
                 boost::system::error_code ec;
                 const boost::json::value list = boost::json::parse(text, ec);
                 return !ec && list.is_array() && list.as_array().size() == 1 &&
                        list.as_array()[0] == boost::json::value(imagePrefPackage(change));
               }});
  d.push_back({"`Engine/UserData/SharedFolder/cs_user.cfg`, `Effects/UserFiles/<package>/effects.cfg`, `Effects/UserFiles/Resources/<effect>/desc.cfg` below it",
               kFullDisk | kKill | kOneWhole,
               [] { return sharedFolder() + "/cs_user.cfg"; }, startConf,
               [](int change, const std::function<void()>& read) {
                 read();
                 fs::create_directories(sharedFolder());
                 effectCheckUpdate("uid" + padding(change), "token");
                 return kUntold;
               },
               [](int change) {
                 // The guest reads it: a JSON object of the account.
                 boost::system::error_code ec;
                 const boost::json::value account =
                     boost::json::parse(lkvtest::readFile(sharedFolder() + "/cs_user.cfg"), ec);
                 return !ec && account.is_object() && account.as_object().if_contains("uid") &&
                        account.as_object().at("uid") == boost::json::value("uid" + padding(change)) &&
                        (fs::status(sharedFolder() + "/cs_user.cfg").permissions() & fs::perms::all) ==
                            (fs::perms::owner_read | fs::perms::owner_write);
               }});
  d.push_back({"registry (`<system root>/registry/<hive>.json`)", kFullDisk | kKill | kBothKept,
               [] { return xplSysRoot() + "/registry/HKCU.json"; }, [] {},
               [](int change, const std::function<void()>& read) {
                 read();
                 return xregSetString(HKEY_CURRENT_USER, "Software\\Files", "v" + std::to_string(change),
                                      "value" + padding(change))
                            ? kSaved
                            : kFailed;
               },
               [](int change) {
                 return xregGetString(HKEY_CURRENT_USER, "Software\\Files", "v" + std::to_string(change), "") ==
                        "value" + padding(change);
               }});
  d.push_back({"desktop launchers (the user's desktop folder)", kFullDisk | kKill, launcherPath, [] {},
               [](int change, const std::function<void()>& read) {
                 read();
                 return utlCreateShortcut("/opt/larkvale/player", launcherPath(), {"--instance", "Pie64" + padding(change)}, "") == 0
                            ? kSaved
                            : kFailed;
               },
               [](int change) {
                 const std::vector<std::string> args = utlGetShortcutArguments(launcherPath());
                 return args.size() == 2 && args[1] == "Pie64" + padding(change) && ::access(launcherPath().c_str(), X_OK) == 0;
               }});
  d.push_back({"downloads (APKs, programs, pictures)", kFullDisk, downloadPath,
               [] {
                 app();
                 startConf();
                 auto* cloud = new lkvtest::FakeCloud(false);
                 atChildEnd().push_back([cloud] { delete cloud; });
                 for (int change = 0; change <= 2; ++change)
                   cloud->answer("GET", "/app" + std::to_string(change), 200, std::string(size_t(1000 + 100000 * change), 'p'));
                 setenv("LKV_TEST_CLOUD", cloud->url().c_str(), 1);
                 cldInit("Pie64", false);
               },
               [](int change, const std::function<void()>& read) {
                 read();
                 fs::create_directories(fs::path(downloadPath()).parent_path());
                 // Shared with the cloud thread, which may call back after a wait that gave up.
                 const auto result = std::make_shared<std::atomic<int>>(1);
                 cldDownloadToFileAsync(std::string(getenv("LKV_TEST_CLOUD")) + "/app" + std::to_string(change), downloadPath(),
                                        [result](int status, int64_t, int64_t) {
                                          if (status != 115) *result = status == 0 ? 0 : -1;
                                          return 0;
                                        });
                 lkvtest::waitUntil([&] { return *result != 1; }, 30000);
                 return *result == 0 ? kSaved : kFailed;
               },
               [](int change) { return fs::file_size(downloadPath()) == uintmax_t(1000 + 100000 * change); }, {}});
  return d;
}

// ---- The list

struct Row {
  std::string file;
  std::string writers;
};

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '|') {
      const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      out.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return out;
}

std::vector<Row> listedFiles() {
  std::ifstream in(LKV_FILES_DOC);
  std::vector<Row> rows;
  std::string line;
  bool inList = false;
  std::vector<std::string> header;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inList = line == "## The list";
    if (!inList || line.rfind("| ", 0) != 0) continue;
    const std::vector<std::string> c = cells(line);
    if (header.empty()) {
      header = c;
      continue;
    }
    if (c.empty() || c[0].rfind("---", 0) == 0) continue;
    rows.push_back({c[0], c.size() > 2 ? c[2] : ""});
  }
  EXPECT_FALSE(header.empty()) << "no table under \"## The list\" in " << LKV_FILES_DOC;
  if (header.size() > 2) {
    EXPECT_EQ(header[0], "File");
    EXPECT_EQ(header[2], "Writers");
  }
  return rows;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Removes what a killed save left beside its target (the test's tidying, not the product's).
void removeLeftovers(const std::string& dir, const std::set<std::string>& keep) {
  for (const std::string& name : namesIn(dir))
    if (!keep.count(name)) fs::remove_all(dir + "/" + name);
}

// The file the checks start from: content 0 saved by a process of its own.
std::string seed(const Driver& d) {
  if (d.reset) {
    d.reset();
  } else {
    std::error_code ec;
    fs::remove(d.path(), ec);
  }
  const int status = inChild([&] {
    d.setUp();
    return d.save(0, [] {}) == kFailed ? 1 : 0;
  });
  EXPECT_TRUE(exitedWith(status, 0)) << "the first save: " << statusText(status);
  return lkvtest::readFile(d.path());
}

void checkFullDisk(const Driver& d) {
  SCOPED_TRACE("a write over the file-size limit");
  const std::string old = seed(d);
  ASSERT_FALSE(old.empty());
  const std::string dir = fs::path(d.path()).parent_path().string();
  const std::set<std::string> before = namesIn(dir);
  const int status = inChild([&] {
    d.setUp();
    lkvtest::LogCapture log;
    // Below anything content 1 is written as; the old file is as large as the limit.
    const rlimit limit{rlim_t(old.size()), rlim_t(old.size())};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    const Saved saved = d.save(1, [] {});
    const std::string name = fs::path(d.path()).filename().string();
    bool told = false;
    for (const lkvtest::LogEntry& e : log.entries())
      told = told || (e.level == XLOG_E && e.text.find(name) != std::string::npos);
    if (saved == kSaved) return 1;
    return told ? 0 : 2;
  });
  EXPECT_TRUE(exitedWith(status, 0)) << statusText(status) << " (1: reported saved, 2: no E line naming the file)";
  std::set<std::string> expected = before;
  if (d.renewsFolder) {
    EXPECT_FALSE(fs::exists(d.path())) << "the folder was emptied before the write: no file, none half written";
    expected.erase(fs::path(d.path()).filename().string());
  } else {
    EXPECT_EQ(lkvtest::readFile(d.path()), old) << "the old file byte for byte";
  }
  EXPECT_EQ(namesIn(dir), expected) << "no file left beside it";
  // Without the limit the same save is larger than the old file: the limit was below it.
  const int unlimited = inChild([&] {
    d.setUp();
    return d.save(1, [] {}) == kFailed ? 1 : 0;
  });
  EXPECT_TRUE(exitedWith(unlimited, 0)) << statusText(unlimited);
  EXPECT_GT(lkvtest::readFile(d.written ? d.written() : d.path()).size(), old.size());
}

void checkKill(const Driver& d) {
  SCOPED_TRACE("a kill before the rename");
  const std::string old = seed(d);
  const std::string dir = fs::path(d.path()).parent_path().string();
  const std::set<std::string> before = namesIn(dir);
  const int status = inChild([&] {
    d.setUp();
    xfileSetSaveHook([](const std::string&, int step) {
      if (step == XFILE_SAVE_RENAME) ::raise(SIGKILL);
      return 0;
    });
    d.save(1, [] {});
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << statusText(status);
  if (d.renewsFolder)
    EXPECT_FALSE(fs::exists(d.path())) << "the folder was emptied before the write: no file, none half written";
  else
    EXPECT_EQ(lkvtest::readFile(d.path()), old) << "the old file whole";
  const std::string extension = fs::path(d.path()).extension().string();
  for (const std::string& name : namesIn(dir))
    if (!before.count(name)) EXPECT_NE(fs::path(name).extension().string(), extension) << name << " would be read";
  const int reads = inChild([&] {
    d.setUp();
    return d.holds(0) != d.renewsFolder ? 0 : 1;
  });
  EXPECT_TRUE(exitedWith(reads, 0)) << (d.renewsFolder ? "nothing reads: " : "the old content reads: ") << statusText(reads);
  removeLeftovers(dir, before);
}

void checkTwoWriters(const Driver& d, bool both) {
  SCOPED_TRACE(both ? "two processes saving at once: both changes kept" : "two processes saving at once: one whole file");
  seed(d);
  const std::string work = lkvtest::makeTempDir("two");
  pid_t pids[2] = {0, 0};
  for (int change = 1; change <= 2; ++change)
    inChild(
        [&, change] {
          d.setUp();
          // Both copies are read before either is written: what one saves, the other never read.
          const auto read = [&] {
            lkvtest::writeFile(work + "/read" + std::to_string(change), "");
            waitForFile(work + "/read" + std::to_string(3 - change));
          };
          return d.save(change, read) == kFailed ? 1 : 0;
        },
        &pids[change - 1]);
  for (const pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(exitedWith(status, 0)) << statusText(status);
  }
  const int reads = inChild([&] {
    d.setUp();
    const bool one = d.holds(1), two = d.holds(2);
    return (both ? one && two : one != two) ? 0 : (one ? 0 : 1) + (two ? 0 : 2) + 10;
  });
  EXPECT_TRUE(exitedWith(reads, 0)) << statusText(reads) << " (11: the first change missing, 12: the second, 13: both)";
}

void checkLargest(const Driver& d) {
  SCOPED_TRACE("the largest content accepted");
  const int status = inChild([&] {
    d.setUp();
    return d.largest() ? 0 : 1;
  });
  EXPECT_TRUE(exitedWith(status, 0)) << statusText(status);
}

}  // namespace

TEST(FilesThePlayerWrites, EachListedFileSurvivesAFullDiskAKillAndTwoWritersAndReadsBack) {
  dataDir();
  writeConf();
  const std::vector<Row> rows = listedFiles();
  ASSERT_FALSE(rows.empty());
  const std::vector<Driver> all = drivers();
  // A row of several writers has a driver for each.
  std::multimap<std::string, const Driver*> byFile;
  for (const Driver& d : all) byFile.emplace(d.file, &d);
  std::set<std::string> listed;
  const char* only = std::getenv("LKV_FILES_ROW");  // one row, when looking into it
  for (const Row& row : rows) {
    listed.insert(row.file);
    SCOPED_TRACE(row.file);
    const auto [first, end] = byFile.equal_range(row.file);
    if (first == end) {
      ADD_FAILURE() << "no driver for the listed file " << row.file;
      continue;
    }
    if (only && row.file.find(only) == std::string::npos) continue;
    for (auto it = first; it != end; ++it) {
      const Driver& d = *it->second;
      SCOPED_TRACE(d.path());
      // A file every instance writes is checked with two writers.
      if (row.writers.rfind("all", 0) == 0) EXPECT_TRUE(d.checks & (kBothKept | kOneWhole)) << "written by " << row.writers;
      if (d.checks & kFullDisk) checkFullDisk(d);
      if (d.checks & kKill) checkKill(d);
      if (d.checks & (kBothKept | kOneWhole)) checkTwoWriters(d, d.checks & kBothKept);
      if (d.checks & kLargest) checkLargest(d);
    }
  }
  for (const Driver& d : all) EXPECT_TRUE(listed.count(d.file)) << "a driver for a file docs/files.md does not list: " << d.file;
}

// The service table's state, outside the list (its content is the service's one state): a start whose
// new state the disk refuses at any step fails and leaves the old state whole.
TEST(FilesThePlayerWrites, AServiceStartOnAFullDiskFailsAndKeepsTheOldState) {
  const std::string file = xplSysRoot() + "/services/lkvfiles";
  fs::create_directories(fs::path(file).parent_path());
  for (const int step : {XFILE_SAVE_OPEN, XFILE_SAVE_WRITE, XFILE_SAVE_FLUSH, XFILE_SAVE_RENAME}) {
    SCOPED_TRACE(step);
    lkvtest::writeFile(file, "stopped\n");
    static int failAt;
    failAt = step;
    xfileSetSaveHook([](const std::string&, int at) { return at == failAt ? XERR_NOSPC : 0; });
    const int result = utlLoadDriver("lkvfiles");
    xfileSetSaveHook(nullptr);
    EXPECT_NE(result, 0);
    EXPECT_EQ(lkvtest::readFile(file), "stopped\n");
    EXPECT_EQ(namesIn(fs::path(file).parent_path().string()), std::set<std::string>{"lkvfiles"});
  }
  EXPECT_EQ(utlLoadDriver("lkvfiles"), 0);
  EXPECT_EQ(lkvtest::readFile(file), "running\n");
}
