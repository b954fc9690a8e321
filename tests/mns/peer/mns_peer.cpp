// Another running player for the tests between instances: the macro module without windows, its
// player server handing 2018 and 2021 to the module, the instance monitor over the configuration, its
// status mutex held; at start it makes the shared-memory marker afresh, as the player does before the
// macro module starts. It talks with the test through files in a work folder:
//   <own>.ready          written once the module is up and the monitor has a notice from every other
//                        peer (at once with --alone)
//   go, <own>.go         created by the test: the random operations and the log entries start (all
//                        peers, or this one)
//   <own>.cmd            created by the test: "add" adds one default-named macro now, "folder" makes a
//                        new folder as the manager's button does, "record" records two key events and
//                        stops the recording (then removed)
//   <own>.ops            one line per operation: "<steady ns> add|remove|change|move <name>", for a
//                        folder "<steady ns> folder|rmdir #<id> <name>" (a new folder's id as its write
//                        left it in the list); a folder's deletion logs "remove" for each macro it held,
//                        then "rmdir"; a recording stopped logs "stopped -"
//   <own>.done           written after the random operations
//   <own>.list           the list as it stands, rewritten whenever it changed: one line a row in tree
//                        order, "name loops" for a macro and "name / #id" for a folder, indented by
//                        two blanks a nesting level
//   <own>.faults         the tree's broken invariants with the list, appended whenever the list breaks
//                        one
//   <own>.queued         written once every log entry is queued ("<own> #<i>", one a tick)
//   <own>.logged         written once they are all on disk
//   <own>.history        the Logs tab's activities as they stand, one a line
//   <own>.waiting        written when the log's writer first finds the log's lock taken
//   <own>.holding        written when the log's writer first holds the log's lock
//   inside               made with O_EXCL while a writer holds the log's lock; a writer that finds it
//                        there appends its name to "overlap"
//   mns_peer <configuration file> <own instance> <work folder> <seed> <operations>
//            [--log <entries>] [--hold] [--alone]
//   --hold: the first write holds the log's lock until <own>.release exists
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "conf/conf.h"
#include "csm/csm.h"
#include "ipc/ipc.h"
#include "mns/mns.h"
#include "mns/mns_context.h"
#include "mns/mns_history.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_view_model.h"
#include "utl/utl.h"
#include "xpl/xpl.h"
#include "../mns_tree_faults.h"

namespace {

std::string gDir, gOwn;
std::mt19937 gRandom;
int gOpsLeft = 0;
std::string gLastList;
size_t gPeers = 0;
bool gReady = false;
bool gAlone = false, gHold = false;
int gLogTotal = 0, gLogged = 0;
bool gQueuedWritten = false, gLoggedWritten = false;
std::string gLastHistory;

int64_t steadyNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void writeWhole(const std::string& path, const std::string& text) {
  QSaveFile file(QString::fromStdString(path));
  if (file.open(QIODevice::WriteOnly)) {
    file.write(text.data(), static_cast<qint64>(text.size()));
    file.commit();
  }
}

// A folder's operations name its id too: a folder is the one of its id, whatever its name.
void logOp(const char* op, const std::string& name, int32_t folderId = -1, int64_t time = steadyNs()) {
  FILE* f = std::fopen((gDir + "/" + gOwn + ".ops").c_str(), "a");
  if (!f) return;
  if (folderId >= 0)
    std::fprintf(f, "%lld %s #%d %s\n", static_cast<long long>(time), op, static_cast<int>(folderId), name.c_str());
  else
    std::fprintf(f, "%lld %s %s\n", static_cast<long long>(time), op, name.c_str());
  std::fclose(f);
}

bool exists(const std::string& path) { return QFile::exists(QString::fromStdString(path)); }

void touchOnce(const std::string& what, std::atomic<bool>& done) {
  if (!done.exchange(true)) writeWhole(gDir + "/" + gOwn + what, "1\n");
}

// The player's start makes the marker afresh (removed, created with four zero bytes); it is no lock.
void remakeMarker() {
  const std::string dir = xplSysRoot() + "/shm";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/LkvShm_" LKV_VERSION "_" LKV_EDITION;
  std::filesystem::remove(path);
  writeWhole(path, std::string(4, '\0'));
}

void setLogHooks() {
  static std::atomic<bool> waited{false}, held{false};
  MnsMacroLogsTestHooks hooks;
  hooks.waiting = [] { touchOnce(".waiting", waited); };
  hooks.locked = [] {
    const std::string inside = gDir + "/inside";
    const int fd = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
    } else {
      FILE* f = std::fopen((gDir + "/overlap").c_str(), "a");
      if (f) {
        std::fprintf(f, "%s\n", gOwn.c_str());
        std::fclose(f);
      }
    }
    touchOnce(".holding", held);
    // Bounded: a test that never releases kills this peer.
    for (int i = 0; gHold && i < 120000 && !exists(gDir + "/" + gOwn + ".release"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  hooks.unlocking = [] { std::filesystem::remove(gDir + "/inside"); };
  mnsSetMacroLogsTestHooks(std::move(hooks));
}

void logEntries() {
  if (gLogged < gLogTotal) {
    const std::string activity = gOwn + " #" + std::to_string(gLogged);
    mnsLogMacroEvent(xtimeUtcUs(), activity, gOwn, gLogged % 5, true);
    if (++gLogged == gLogTotal) {
      gQueuedWritten = true;
      writeWhole(gDir + "/" + gOwn + ".queued", "1\n");
    }
  }
  if (gQueuedWritten && !gLoggedWritten && mnsFlushMacroLogs(0)) {
    gLoggedWritten = true;
    writeWhole(gDir + "/" + gOwn + ".logged", "1\n");
  }
}

void writeHistory() {
  const auto& model = mnsCtx().historyViewModel;
  if (!model) return;
  std::string text;
  for (const auto& entry : model->entries()) text += entry->activity.toStdString() + "\n";
  if (text == gLastHistory) return;
  gLastHistory = text;
  writeWhole(gDir + "/" + gOwn + ".history", text);
}

bool decode(QLocalSocket* socket, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength) {
  uint32_t opcode = 0;
  if (length >= 4) std::memcpy(&opcode, data, 4);
  if (opcode == 2018) {
    mnsOnMetaDataModified(nullptr);
    return true;
  }
  if (opcode == 2021) {
    mnsOnMacroLogsChanged();
    return true;
  }
  return csmDecode(socket, data, length, reply, replyLength);
}

MnsMacroViewModel& list() { return *mnsCtx().macroViewModel; }

void addMacro() {
  MnsContext& ctx = mnsCtx();
  const int32_t number = ctx.nextMacroId.load();
  std::string name;
  if (mnsClaimMacroName("Macro (" + std::to_string(number) + ")", true, false, nullptr, &name) != 0) return;
  const int32_t used = std::stoi(name.substr(name.rfind('(') + 1));
  if (ctx.nextMacroId.load() <= used) ctx.nextMacroId = used + 1;
  logOp("add", name);
  auto record = std::make_shared<MnsMacroInfo>();
  record->name = QString::fromStdString(name);
  record->id = -1;
  record->creationTime = QDateTime::currentDateTime();
  list().insertMacro(record);
  mnsSaveToMacroMetaData(record);
}

// New folders whose write was asked for: the time and the name. The id a folder has in the list once
// written is its id in the file (a merged write gives a new row another id when another instance took
// it meanwhile, and the list is made again from what was written).
std::vector<std::pair<int64_t, std::string>> gNewFolders;

void logNewFolders() {
  for (const auto& [time, name] : gNewFolders) {
    const int row = list().rowOfMacro(name);
    // Gone from the list already: another peer removed it, and logged its id.
    if (row < list().rowCount()) logOp("folder", name, list().rows()[static_cast<size_t>(row)]->id, time);
  }
  gNewFolders.clear();
}

// A new folder as the manager's button makes it: "New folder" or the next free "New folder (n)" of
// all instances. Logged with the time it was made: no other peer can remove it earlier.
void addFolder() {
  mnsAddNewFolder([](const std::shared_ptr<MnsMacroInfo>& folder) {
    gNewFolders.emplace_back(steadyNs(), folder->name.toStdString());
  });
  logNewFolders();
}

// A recording of two key events, stopped at once; the macro appears once its name is claimed.
void recordAndStop() {
  mnsStartRecording();
  mnsOnKeyEvent(nullptr, 1, 30, 0);
  mnsOnKeyEvent(nullptr, 2, 30, 0);
  logOp("stopped", "-");
  mnsOnMacroStop();
}

std::shared_ptr<MnsMacroInfo> randomRow(bool folder) {
  std::vector<std::shared_ptr<MnsMacroInfo>> rows;
  for (const auto& row : list().rows())
    if (row->isFolder == folder) rows.push_back(row);
  if (rows.empty()) return nullptr;
  return rows[std::uniform_int_distribution<size_t>(0, rows.size() - 1)(gRandom)];
}

// The nearest visible row above `row`, or -1.
int visibleAbove(const MnsMacroViewModel& model, int row) {
  while (--row >= 0 && !model.rows()[static_cast<size_t>(row)]->isVisible) {
  }
  return row;
}

// As the manager window drags: a folder closes first, the lifted row enters the visible rows one after
// another, and the release ends the drag where it stands. With `into`, the row goes up or down until
// the folder is the visible row right above it (it joins that folder); else 1 to 4 rows either way.
void dragRow(const std::shared_ptr<MnsMacroInfo>& row, const std::shared_ptr<MnsMacroInfo>& into) {
  MnsMacroViewModel& model = list();
  const int pressed = model.rowOfMacro(row->name.toStdString());
  if (pressed >= model.rowCount() || !row->isVisible || (into && !into->isVisible)) return;
  int at = pressed;
  const bool wasOpen = row->isFolder && row->folderOpen && row->anyChild;
  if (row->isFolder) model.closeFolder(row->id, true);
  bool down = std::uniform_int_distribution<int>(0, 1)(gRandom) == 1;
  const int steps = into ? model.rowCount() : std::uniform_int_distribution<int>(1, 4)(gRandom);
  int moved = 0;
  for (int step = 0; step < steps; ++step) {
    if (into) {
      const int folder = model.rowOfMacro(into->name.toStdString());
      if (folder >= model.rowCount() || folder == at || visibleAbove(model, at) == folder) break;
      down = at < folder;
    }
    int next = at;
    do next += down ? 1 : -1;
    while (next >= 0 && next < model.rowCount() && !model.rows()[static_cast<size_t>(next)]->isVisible);
    if (next < 0 || next >= model.rowCount()) break;
    model.moveRow(at, next);
    at = model.rowOfMacro(row->name.toStdString());
    ++moved;
  }
  logOp("move", row->name.toStdString());
  model.dragComplete(pressed, at, wasOpen, moved > 0);
}

// The folder and everything under it; its macros are logged removed before anything goes.
void removeFolder(const std::shared_ptr<MnsMacroInfo>& folder) {
  MnsMacroViewModel& model = list();
  const int first = model.rowOfMacro(folder->name.toStdString());
  int count = 0;
  model.countSubtree(folder->id, count);
  for (int row = first + 1; row < first + count && row < model.rowCount(); ++row) {
    const MnsMacroInfo& r = *model.rows()[static_cast<size_t>(row)];
    logOp(r.isFolder ? "rmdir" : "remove", r.name.toStdString(), r.isFolder ? r.id : -1);
  }
  logOp("rmdir", folder->name.toStdString(), folder->id);
  model.removeMacroRow(folder->name.toStdString());
}

void randomOperation() {
  const int kind = std::uniform_int_distribution<int>(0, 15)(gRandom);
  if (kind >= 10) {
    const std::shared_ptr<MnsMacroInfo> folder = randomRow(true);
    const std::shared_ptr<MnsMacroInfo> macro = randomRow(false);
    if (kind < 12 || !folder) addFolder();
    else if (kind == 12 || !macro) dragRow(folder, nullptr);
    else if (kind < 15) dragRow(macro, kind == 14 ? folder : nullptr);
    else removeFolder(folder);
    return;
  }
  std::shared_ptr<MnsMacroInfo> macro = kind >= 5 ? randomRow(false) : nullptr;
  if (!macro) {
    addMacro();
  } else if (kind < 8) {
    macro->loopNumber = std::uniform_int_distribution<int>(1, 1000)(gRandom);
    logOp("change", macro->name.toStdString());
    mnsSaveToMacroMetaData(nullptr);
  } else {
    const std::string name = macro->name.toStdString();
    // Logged before the file goes: a later claim of the name by another peer logs a later time.
    logOp("remove", name);
    list().removeMacroRow(name);
  }
}

void writeList() {
  std::string text;
  std::map<int, int> levels;  // by id, from the parent chain (rows stand in tree order)
  for (const auto& row : list().rows()) {
    const auto parent = levels.find(row->parentFolder);
    const int level = parent == levels.end() ? 0 : parent->second + 1;
    levels[row->id] = level;
    text += std::string(static_cast<size_t>(2 * level), ' ') + row->name.toStdString() + " " +
            (row->isFolder ? "/ #" + std::to_string(row->id) : std::to_string(row->loopNumber)) + "\n";
  }
  if (text == gLastList) return;
  gLastList = text;
  writeWhole(gDir + "/" + gOwn + ".list", text);
  if (const std::string faults = mnstest::treeFaults(list()); !faults.empty()) {
    FILE* f = std::fopen((gDir + "/" + gOwn + ".faults").c_str(), "a");
    if (!f) return;
    std::fprintf(f, "%s\n%s\n", faults.c_str(), text.c_str());
    std::fclose(f);
  }
}

void tick() {
  // A folder made on the timer (another instance held the lock) was written since the last tick.
  logNewFolders();
  if (!gReady) {
    // A peer is told of changes once its notice has come: it starts (1) or runs (2).
    const auto states = csmGetInstanceStates();
    size_t told = 0;
    for (const auto& [name, state] : states) told += state == 1 || state == 2 ? 1 : 0;
    if (!gAlone && told + 1 < gPeers) return;
    gReady = true;
    writeWhole(gDir + "/" + gOwn + ".ready", "ready\n");
  }
  const bool go = exists(gDir + "/go") || exists(gDir + "/" + gOwn + ".go");
  bool opsDone = false;
  if (gOpsLeft > 0 && go) {
    randomOperation();
    opsDone = --gOpsLeft == 0;
  }
  if (go) logEntries();
  writeHistory();
  const QString command = QString::fromStdString(gDir + "/" + gOwn + ".cmd");
  if (QFile::exists(command)) {
    QFile file(command);
    const QByteArray what = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    file.close();
    QFile::remove(command);
    if (what == "folder") addFolder();
    else if (what == "record") recordAndStop();
    else addMacro();
  }
  writeList();
  // Only after the list that holds the last operation: a test that sees "done" never reads an older one.
  if (opsDone) writeWhole(gDir + "/" + gOwn + ".done", "done\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  QCoreApplication app(argc, argv);
  gOwn = argv[2];
  gDir = argv[3];
  gRandom.seed(static_cast<unsigned>(std::stoul(argv[4])));
  gOpsLeft = std::stoi(argv[5]);
  for (int i = 6; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--log" && i + 1 < argc) gLogTotal = std::stoi(argv[++i]);
    else if (option == "--hold") gHold = true;
    else if (option == "--alone") gAlone = true;
    else return 2;
  }
  xlogGetLogger()->isEnabled = [](int, int level) { return level <= XLOG_W ? 1 : 0; };
  if (confInit(argv[1], false, false) != 0) return 3;
  if (confSetCurrentInstance(gOwn) != 0) return 4;
  XmutexNamed status;
  if (status.init(utlGetGlobalObjectName("plr_" + gOwn + "_status")) != 0) return 5;
  status.lock();
  remakeMarker();
  setLogHooks();
  IpcServerThread* server = nullptr;
  ipcServerInit(&server, utlGetObjectName("plr_" + gOwn), &decode);
  csmInit(gOwn);
  mnsInit(gOwn, nullptr);
  // No input mapping runtime here: recorded keys go nowhere else.
  mnsServices().imapHandleKeyEvent = [](uint32_t, uint32_t, uint16_t) { return 0; };
  gPeers = confGetInstanceNames().size();
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, &tick);
  timer.start(std::uniform_int_distribution<int>(5, 15)(gRandom));
  return app.exec();
}
