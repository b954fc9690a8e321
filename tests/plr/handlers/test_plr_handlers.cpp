// The guest-call handlers of apps, settings, input state and the shared folder's files, against a
// recording main window and settings window, the fake launcher and the guest-call log.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QVariant>

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <QEventLoop>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>

#include "launcher_notices.h"
#include "appc/appc.h"
#include "conf/conf.h"
#include "gcall/gcall.h"
#include "grm/grm.h"
#include "guest_calls.h"
#include "hcall/hcall.h"
#include "ipc/ipc.h"
#include "ipc_test_util.h"
#include "log_capture.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "plr_shared_folder_test.h"
#include "test_support.h"
#include "utl/utl.h"
#include "stats_recorder.h"

namespace fs = std::filesystem;

// Records the QML functions called on it, as "name(arg, arg)".
class QmlRecorder : public QObject {
  Q_OBJECT
 public:
  QmlRecorder(const QString& name, QObject* parent, std::vector<std::string>* calls) : QObject(parent), calls_(calls) {
    setObjectName(name);
  }
  Q_INVOKABLE void fOpenScreenshotSavedPopup(const QVariant& a) { note("fOpenScreenshotSavedPopup", {a}); }
  Q_INVOKABLE void fVolumeChangedCb(const QVariant& a, const QVariant& b) { note("fVolumeChangedCb", {a, b}); }
  Q_INVOKABLE void fUpdateMacroBtnEnabled(const QVariant& a) { note("fUpdateMacroBtnEnabled", {a}); }
  Q_INVOKABLE void fShowFeedbackPopup(const QVariant& a, const QVariant& b, const QVariant& c) {
    note("fShowFeedbackPopup", {a, b, c});
  }
  Q_INVOKABLE void fDeviceProfileSettingChangedClbk(const QVariant& a) { note("fDeviceProfileSettingChangedClbk", {a}); }

 private:
  void note(const char* name, const QVariantList& args) {
    std::string text = objectName().toStdString() + "." + name + "(";
    for (int k = 0; k < args.size(); ++k) text += (k ? ", " : "") + args[k].toString().toStdString();
    calls_->push_back(text + ")");
  }
  std::vector<std::string>* calls_;
};

// The main window: records its own functions as "main.<name>()".
class RecordingMainWindow : public QQuickWindow {
  Q_OBJECT
 public:
  explicit RecordingMainWindow(std::vector<std::string>* calls) : calls_(calls) {}
  Q_INVOKABLE void fShowInstallApkFailureMsg() { calls_->push_back("main.fShowInstallApkFailureMsg()"); }
  Q_INVOKABLE void fShowImportSuccessPopup() { calls_->push_back("main.fShowImportSuccessPopup()"); }
  Q_INVOKABLE void fShowPartialImportFailedPopup() { calls_->push_back("main.fShowPartialImportFailedPopup()"); }
  Q_INVOKABLE void fShowAllImportFailedPopup() { calls_->push_back("main.fShowAllImportFailedPopup()"); }

 private:
  std::vector<std::string>* calls_;
};

namespace {

using plrtest::guestReady;
using plrtest::settle;

struct HandlersTest : plrtest::SharedFolderTest {
  std::vector<std::string> calls;
  std::unique_ptr<QQuickWindow> mainWindow;
  std::unique_ptr<QObject> settingsWindow;

  void SetUp() override {
    mainWindow = std::make_unique<RecordingMainWindow>(&calls);
    new QmlRecorder("sidebar", mainWindow.get(), &calls);
    new QmlRecorder("topbar", mainWindow.get(), &calls);
    ASSERT_NO_FATAL_FAILURE(startInstance(
        "lkv.instance.Pie64.display_name=\"Pie64\"\nlkv.locale=\"en-US\"\n"
        "lkv.instance.Pie64.device_profile_code=\"abc\"\n",
        mainWindow.get()));
    appcInit("Pie64");
  }
  void TearDown() override {
    SharedFolderTest::TearDown();
    // Notices of handlers a test called without a launcher bridge are not the next test's.
    plrCtx()->launcherNoticesBeforeBridge.clear();
    plrSetChooserForTest(nullptr);
    plrCtx()->settingsWindow = nullptr;
  }
  // The QML functions called so far, once the posted calls have run.
  std::vector<std::string> taken() {
    settle();
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  void openSettingsWithDeviceProfilePage() {
    settingsWindow = std::make_unique<QObject>();
    new QmlRecorder("deviceProfile", settingsWindow.get(), &calls);
    plrCtx()->settingsWindow = settingsWindow.get();
  }
};

// A PNG holding `body`: its signature, a text chunk of the body (which starts at byte 16) and its end chunk.
std::string png(const std::string& body) {
  const uint32_t n = uint32_t(body.size());
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} +
         "tEXt" + body + "CRC!" + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
}

// Waits for the guest-file worker while a manual clock stands in for the process clock, moving it on
// so that the worker's settle waits pass at once.
void waitMovesOnManualClock(XtimeManualClock& clock) {
  auto done = std::async(std::launch::async, [] { plrWaitGuestFileWorkForTest(); });
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.advanceUs(100000);
}

TEST_F(HandlersTest, ScreenshotsMoveToTheMediaFolderUnderNamesNothingHolds) {
  const std::string media = lkvtest::makeTempDir("media") + "/shots";
  confSetString("lkv.media_folder", media);
  fs::create_directories(media);
  lkvtest::writeFile(media + "/shot.png", "the user's own");
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  xtimeSetClock(&clock);
  // The popup names the newest screenshot: each one's is taken before the next.
  std::vector<std::string> popups;
  for (const char* content : {"first", "second"}) {
    lkvtest::writeFile((shared / "shot.png").string(), png(content));
    plrOnScreenshotSavedHcall("/sdcard/Pictures/shot.png");
    waitMovesOnManualClock(clock);
    EXPECT_FALSE(fs::exists(shared / "shot.png"));
    for (const std::string& call : taken()) popups.push_back(call);
  }
  xtimeSetClock(nullptr);
  EXPECT_EQ(lkvtest::readFile(media + "/shot.png"), "the user's own");
  EXPECT_EQ(lkvtest::readFile(media + "/shot_1.png"), png("first"));
  EXPECT_EQ(lkvtest::readFile(media + "/shot_2.png"), png("second"));
  EXPECT_EQ(popups, (std::vector<std::string>{"sidebar.fOpenScreenshotSavedPopup(shot_1.png)",
                                              "sidebar.fOpenScreenshotSavedPopup(shot_2.png)"}));
  // A hidden name, or one without a screenshot's extension, is refused: with a media folder that is
  // the home folder, ~/.ssh or the autostart folder, it would replace or plant the user's files.
  lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_E);
  for (const char* name : {".bashrc", "authorized_keys", "planted.desktop", ".hidden.png", "shot.png.sh"}) {
    SCOPED_TRACE(name);
    lkvtest::writeFile(media + "/" + name, "the user's own");
    lkvtest::writeFile((shared / name).string(), "guest bytes");
    plrOnScreenshotSavedHcall(name);
    EXPECT_EQ(lkvtest::readFile(media + "/" + name), "the user's own");
    EXPECT_TRUE(fs::exists(shared / name));
    EXPECT_TRUE(log.contains(XLOG_E, std::string("refused \"") + name + "\""));
  }
  // A name that is not in the shared folder moves nothing and shows nothing.
  plrOnScreenshotSavedHcall("missing.png");
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(log.contains(XLOG_E, "no file named \"missing.png\""));
}

// A media folder on another volume (a tmpfs where the machine has one apart from the shared folder's
// volume; the same rules hold on one volume): the copy never replaces what holds the name (a link included),
// a file over the bound stays where it is, and a copy the stop interrupts leaves nothing.
TEST_F(HandlersTest, ScreenshotsCopiedAcrossVolumesReplaceNothingAndLeaveNothingPartial) {
  char shm[] = "/dev/shm/lkv-media-XXXXXX";
  struct stat sharedStat {}, shmStat {};
  const bool crossDevice = ::mkdtemp(shm) && ::stat(shared.c_str(), &sharedStat) == 0 &&
                           ::stat(shm, &shmStat) == 0 && sharedStat.st_dev != shmStat.st_dev;
  const std::string media = crossDevice ? std::string(shm) : lkvtest::makeTempDir("media");
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  struct Cleanup {
    std::string shm;
    ~Cleanup() {
      plrSetGuestFileHooksForTest(nullptr, nullptr);
      xtimeSetClock(nullptr);
      std::error_code ec;
      fs::remove_all(shm, ec);
    }
  } cleanup{shm};
  xtimeSetClock(&clock);
  confSetString("lkv.media_folder", media);
  auto mediaEntries = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(media)) names.insert(entry.path().filename().string());
    return names;
  };
  lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_W);

  const std::string outside = lkvtest::makeTempDir("outside");
  lkvtest::writeFile(outside + "/victim", "keep");
  fs::create_symlink(outside + "/victim", fs::path(media) / "mlink.png");
  lkvtest::writeFile(media + "/taken.png", "the user's own");
  std::vector<std::string> popups;
  for (const char* name : {"mlink.png", "taken.png"}) {
    lkvtest::writeFile((shared / name).string(), png("guest bytes"));
    plrOnScreenshotSavedHcall(name);
    waitMovesOnManualClock(clock);
    EXPECT_FALSE(fs::exists(shared / name));
    for (const std::string& call : taken()) popups.push_back(call);
  }
  EXPECT_EQ(lkvtest::readFile(outside + "/victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(fs::path(media) / "mlink.png"));
  EXPECT_EQ(lkvtest::readFile(media + "/taken.png"), "the user's own");
  EXPECT_EQ(lkvtest::readFile(media + "/mlink_1.png"), png("guest bytes"));
  EXPECT_EQ(lkvtest::readFile(media + "/taken_1.png"), png("guest bytes"));
  EXPECT_EQ(popups, (std::vector<std::string>{"sidebar.fOpenScreenshotSavedPopup(mlink_1.png)",
                                              "sidebar.fOpenScreenshotSavedPopup(taken_1.png)"}));
  fs::remove(fs::path(media) / "mlink_1.png");
  fs::remove(fs::path(media) / "taken_1.png");

  // The guest still writing the file while it is copied (bytes of its body rewritten once the copy
  // read them): the copy is made again once the file has settled, and a file that never settles stays
  // where the guest put it, whole, with nothing of it in the media folder.
  for (const int rewrites : {1, 100}) {
    const fs::path late = shared / "late.png";
    lkvtest::writeFile(late.string(), png("aaaaaaaaaaaaaaaa"));
    const struct timespec old[2] = {{978307200, 0}, {978307200, 0}};  // a time long past: any write differs
    ASSERT_EQ(::utimensat(AT_FDCWD, late.c_str(), old, 0), 0);
    int left = rewrites;
    plrSetGuestFileHooksForTest([&](const std::atomic<bool>&) {
      if (left-- <= 0) return;
      {
        std::fstream f(late, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(16);
        f.write("bb", 2);
      }
      // Each write a time of its own, however fast they come.
      const struct timespec now[2] = {{978307200 + left + 1, 0}, {978307200 + left + 1, 0}};
      ::utimensat(AT_FDCWD, late.c_str(), now, 0);
    }, nullptr);
    plrOnScreenshotSavedHcall("late.png");
    waitMovesOnManualClock(clock);
    plrSetGuestFileHooksForTest(nullptr, nullptr);
    if (rewrites == 1) {
      EXPECT_EQ(lkvtest::readFile(media + "/late.png"), png("bbaaaaaaaaaaaaaa"));
      EXPECT_FALSE(fs::exists(late));
      EXPECT_EQ(taken(), std::vector<std::string>{"sidebar.fOpenScreenshotSavedPopup(late.png)"});
      fs::remove(fs::path(media) / "late.png");
    } else {
      EXPECT_TRUE(log.contains(XLOG_W, "late.png not moved: it was still being written"));
      EXPECT_EQ(lkvtest::readFile(late.string()), png("bbaaaaaaaaaaaaaa"));
      EXPECT_FALSE(fs::exists(fs::path(media) / "late.png"));
      EXPECT_TRUE(taken().empty());
      fs::remove(late);
    }
  }
  // A file that has settled but is not a whole image (cut short) stays where it is.
  lkvtest::writeFile((shared / "cut.png").string(), png("body").substr(0, 14));
  plrOnScreenshotSavedHcall("cut.png");
  waitMovesOnManualClock(clock);
  EXPECT_TRUE(log.contains(XLOG_W, "cut.png not moved"));
  EXPECT_TRUE(fs::exists(shared / "cut.png"));

  // Sparse files: their size costs no disk.
  auto sparse = [&](const char* name, uint64_t size) {
    lkvtest::writeFile((shared / name).string(), "");
    fs::resize_file(shared / name, size);
  };
  sparse("big.png", kPlrScreenshotMaxBytes + 1);
  plrOnScreenshotSavedHcall("big.png");
  waitMovesOnManualClock(clock);
  EXPECT_TRUE(log.contains(XLOG_W, "larger than 67108864 bytes"));
  EXPECT_TRUE(fs::exists(shared / "big.png"));

  sparse("slow.png", 8 * kPlrScreenshotMaxBytes / 64);
  std::promise<void> copying;
  std::atomic<int> chunks{0};
  plrSetGuestFileHooksForTest([&](const std::atomic<bool>& stopping) {
    if (chunks++ == 0) copying.set_value();
    while (!stopping) std::this_thread::yield();  // the copy goes on only once the stop began
  }, nullptr);
  plrOnScreenshotSavedHcall("slow.png");
  auto started = copying.get_future();
  while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock.advanceUs(100000);
  plrFiniScreenshotMoves();
  EXPECT_EQ(chunks, 1);
  EXPECT_TRUE(log.contains(XLOG_W, "not moved: the player is stopping"));
  EXPECT_TRUE(fs::exists(shared / "slow.png"));
  EXPECT_EQ(mediaEntries(), (std::set<std::string>{"mlink.png", "taken.png"}));
  EXPECT_TRUE(taken().empty());
}

// The guest reports its screenshot while it still writes it, pausing between blocks longer than a
// copy takes: what reaches the media folder is the whole image, or nothing, and the guest's file then
// stays whole where it is. Real time: the writer's pauses are real.
TEST_F(HandlersTest, AScreenshotWrittenInPausedBlocksIsCopiedWholeOrKept) {
  const std::string media = lkvtest::makeTempDir("media");
  confSetString("lkv.media_folder", media);
  const std::string block(256 * 1024, 'x');
  const std::string whole = png(block + block + block + block + block + block + block + block + block + block);
  const fs::path file = shared / "paused.png";
  lkvtest::writeFile(file.string(), "");
  std::promise<void> firstBlock;
  std::thread writer([&] {
    std::ofstream out(file, std::ios::binary);
    for (size_t at = 0; at < whole.size(); at += block.size()) {
      out.write(whole.data() + at, std::min(block.size(), whole.size() - at));
      out.flush();
      if (at == 0) firstBlock.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  firstBlock.get_future().wait();
  lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_W);
  plrOnScreenshotSavedHcall("paused.png");
  writer.join();
  plrWaitGuestFileWorkForTest();
  if (fs::exists(file)) {
    EXPECT_EQ(lkvtest::readFile(file.string()), whole);
    EXPECT_TRUE(fs::is_empty(media));
    EXPECT_TRUE(log.contains(XLOG_W, "paused.png not moved"));
  } else {
    EXPECT_EQ(lkvtest::readFile(media + "/paused.png"), whole);
    EXPECT_EQ(taken(), std::vector<std::string>{"sidebar.fOpenScreenshotSavedPopup(paused.png)"});
  }
}

// The guest reports its screenshot two thousand times while it swaps the name between a whole PNG and a
// named pipe (that nobody writes) or a link to a file outside: no call waits, and the media folder, on
// the shared folder's volume, gets only regular files holding the guest's PNG.
TEST_F(HandlersTest, AScreenshotNameSwappedWithAPipeOrALinkTakesOnlyTheGuestsFile) {
  const std::string outside = lkvtest::makeTempDir("outside") + "/secret.png";
  lkvtest::writeFile(outside, png("outside"));
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  xtimeSetClock(&clock);
  for (const bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "pipe" : "link");
    const std::string media = lkvtest::makeTempDir("media");
    confSetString("lkv.media_folder", media);
    std::atomic<bool> stop{false};
    std::thread guest([&] {
      const fs::path name = shared / "shot.png", plain = shared / "plain.tmp", other = shared / "other.tmp";
      for (int k = 0; !stop; ++k) {
        lkvtest::writeFile(plain.string(), png("guest"));
        fs::rename(plain, name);
        if (pipe) ::mkfifo(other.c_str(), 0600);
        else fs::create_symlink(outside, other);
        fs::rename(other, name);
      }
    });
    lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_W);
    for (int k = 0; k < 2000; ++k) plrOnScreenshotSavedHcall("shot.png");
    stop = true;
    guest.join();
    waitMovesOnManualClock(clock);
    for (const auto& e : fs::directory_iterator(media)) {
      EXPECT_TRUE(e.is_regular_file() && !e.is_symlink()) << e.path();
      EXPECT_EQ(lkvtest::readFile(e.path().string()), png("guest")) << e.path();
    }
    EXPECT_TRUE(log.contains(XLOG_E, pipe ? "not a regular file" : "a link") || !fs::is_empty(media));
    fs::remove(shared / "shot.png");
  }
  xtimeSetClock(nullptr);
  EXPECT_EQ(lkvtest::readFile(outside), png("outside"));
}

// The guest reports its screenshot and pauses while writing it: a JPEG after its EXIF thumbnail (whose
// end mark ends the file for now), a PNG before its end chunk, both on the shared folder's volume.
// Nothing reaches the media folder and the file stays until it is whole; then all of it moves.
TEST_F(HandlersTest, AScreenshotStillBeingWrittenIsTakenOnlyWhole) {
  auto seg = [](unsigned char mark, const std::string& body) {
    const size_t n = body.size() + 2;
    return std::string{char(0xff), char(mark), char(n >> 8), char(n & 0xff)} + body;
  };
  const std::string thumb = std::string("\xff\xd8", 2) + seg(0xdb, "q") + std::string("thumb\xff\xd9", 7);
  const std::string jpegHead = std::string("\xff\xd8", 2) + seg(0xe1, std::string("Exif\0\0", 6) + thumb);
  const std::string jpegRest = seg(0xdb, "quant") + seg(0xc0, "frame") + seg(0xda, "scan") + "coded" +
                               std::string("\xff\xd9", 2);
  const std::string whole = png(std::string(100000, 'p'));
  struct Case {
    const char* name;
    std::string head, rest;
  } cases[] = {{"photo.jpg", jpegHead, jpegRest}, {"shot.png", whole.substr(0, 50000), whole.substr(50000)}};
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  xtimeSetClock(&clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string media = lkvtest::makeTempDir("media");
    confSetString("lkv.media_folder", media);
    const fs::path file = shared / c.name;
    lkvtest::writeFile(file.string(), c.head);
    int paused = 0;
    plrSetGuestFileHooksForTest(nullptr, [&] {
      // The worker found the copy not whole: nothing is in the media folder, the guest's file is where
      // it was; the guest then writes the rest.
      ++paused;
      EXPECT_TRUE(fs::is_empty(media));
      EXPECT_TRUE(fs::exists(file));
      std::ofstream(file, std::ios::app | std::ios::binary) << c.rest;
    });
    plrOnScreenshotSavedHcall(c.name);
    waitMovesOnManualClock(clock);
    plrSetGuestFileHooksForTest(nullptr, nullptr);
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(lkvtest::readFile(media + "/" + c.name), c.head + c.rest);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(taken(), std::vector<std::string>{std::string("sidebar.fOpenScreenshotSavedPopup(") + c.name + ")"});
  }
  xtimeSetClock(nullptr);
}

TEST_F(HandlersTest, HostileNamesLeaveEverythingOutsideTheSharedFolderAlone) {
  const std::string outside = lkvtest::makeTempDir("outside");
  lkvtest::writeFile(outside + "/sentinel", "keep");
  lkvtest::writeFile(outside + "/y/sentinel", "keep");
  fs::create_directories(shared / "Lkv-1");
  fs::create_directory_symlink(outside, shared / "Lkv-7");
  fs::create_symlink(outside + "/sentinel", shared / "link.apk");
  const std::string media = lkvtest::makeTempDir("media");
  confSetString("lkv.media_folder", media);
  const std::string up = fs::relative(outside, shared).string();
  lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_E);
  const std::vector<std::string> names = {"../x", "Lkv-1/../../y", up, up + "/sentinel", "Lkv-7", "link.apk", "..", ""};
  for (const std::string& name : names) {
    plrOnImportFilesCompletedHcall(0, name.c_str());
    plrExportFilesToUserFolder(name);
    plrOnScreenshotSavedHcall(name.c_str());
    plrOnInstallApkCompletedHcall(-1, name.c_str(), "", "", "com.example");
  }
  EXPECT_EQ(lkvtest::readFile(outside + "/sentinel"), "keep");
  EXPECT_EQ(lkvtest::readFile(outside + "/y/sentinel"), "keep");
  EXPECT_TRUE(fs::is_symlink(shared / "Lkv-7"));
  EXPECT_TRUE(fs::is_symlink(shared / "link.apk"));
  EXPECT_TRUE(fs::is_directory(shared / "Lkv-1"));
  EXPECT_TRUE(fs::is_empty(media));
  EXPECT_TRUE(log.contains(XLOG_E, "refused \"Lkv-7\""));
  EXPECT_TRUE(log.contains(XLOG_E, "refused \"../x\""));
}

TEST_F(HandlersTest, ExportFoldersAreUniqueWithinOneSecond) {
  static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
  xtimeSetClock(&clock);
  lkvtest::LogCapture log(XLOG_TAG_GCALL, XLOG_I);
  for (int k = 0; k < 3; ++k) {
    guestReady();
    plrOnStartExportFilesClickedHcall();
  }
  xtimeSetClock(nullptr);
  EXPECT_TRUE(fs::is_directory(shared / "Lkv-1700000000"));
  EXPECT_TRUE(fs::is_directory(shared / "Lkv-1700000000_1"));
  EXPECT_TRUE(fs::is_directory(shared / "Lkv-1700000000_2"));
  EXPECT_TRUE(log.contains(XLOG_I, "gcallExportFilesRpc(Lkv-1700000000)"));
  EXPECT_TRUE(log.contains(XLOG_I, "gcallExportFilesRpc(Lkv-1700000000_1)"));
}

// The guest's staging folder reaches the folder the user chooses: its files taken one by one through
// their descriptors, nothing of the user's replaced, links, pipes and hidden names left behind; the
// staging folder goes whatever the user chose.
TEST_F(HandlersTest, ExportCopiesToTheChosenFolderReplacingNothingAndAlwaysRemovesTheSource) {
  const std::string outside = lkvtest::makeTempDir("outside");
  lkvtest::writeFile(outside + "/secret", "secret");
  for (const bool chooses : {true, false}) {
    const fs::path source = shared / "Lkv-42";
    lkvtest::writeFile((source / "a.txt").string(), "a");
    lkvtest::writeFile((source / "sub/b.txt").string(), "b");
    lkvtest::writeFile((source / ".profile").string(), "hidden");
    fs::create_symlink(outside + "/secret", source / "link.txt");
    fs::create_directory_symlink(outside, source / "linkdir");
    ASSERT_EQ(::mkfifo((source / "pipe.txt").c_str(), 0600), 0);
    const std::string target = lkvtest::makeTempDir("export");
    lkvtest::writeFile(target + "/a.txt", "the user's own");
    QString title;
    plrSetChooserForTest([&](const PlrChooserRequest& request) {
      title = request.title;
      EXPECT_EQ(request.kind, PlrChooserRequest::Folder);
      return chooses ? QStringList{QString::fromStdString(target)} : QStringList();
    });
    plrExportFilesHcall("Lkv-42");
    while (fs::exists(source)) settle();  // the chooser runs on this (main) thread, the copy on the worker
    plrWaitGuestFileWorkForTest();
    EXPECT_EQ(title, "Choose a Folder");
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(target))
      names.insert(fs::relative(e.path(), target).string());
    if (chooses) {
      EXPECT_EQ(names, (std::set<std::string>{"a.txt", "a_1.txt", "sub", "sub/b.txt"}));
      EXPECT_EQ(lkvtest::readFile(target + "/a.txt"), "the user's own");
      EXPECT_EQ(lkvtest::readFile(target + "/a_1.txt"), "a");
    } else {
      EXPECT_EQ(names, std::set<std::string>{"a.txt"});
    }
  }
  EXPECT_EQ(lkvtest::readFile(outside + "/secret"), "secret");
}

// The user's export while the guest's queue is full and its worker busy: the export has its own
// worker and still reaches the chosen folder, leaving behind a second name of a file of the user's and
// a file past the export's size bound.
TEST_F(HandlersTest, AnExportIsNotHeldOrDroppedByTheGuestsQueueAndIsBounded) {
  const std::string outside = lkvtest::makeTempDir("outside");
  lkvtest::writeFile(outside + "/secret", "secret");
  ::chmod((outside + "/secret").c_str(), 0600);
  confSetString("lkv.media_folder", lkvtest::makeTempDir("media"));
  std::atomic<const std::atomic<bool>*> guestStop{nullptr};
  std::atomic<bool> hold{true};
  std::promise<void> guestBusy;
  plrSetGuestFileHooksForTest([&](const std::atomic<bool>& stopping) {
    const std::atomic<bool>* none = nullptr;
    if (guestStop.compare_exchange_strong(none, &stopping)) guestBusy.set_value();
    if (guestStop == &stopping)
      while (hold && !stopping) std::this_thread::yield();
  }, nullptr);
  struct Cleanup {
    ~Cleanup() { plrSetGuestFileHooksForTest(nullptr, nullptr); }
  } cleanup;
  lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_W);
  for (int k = 0; k <= int(kPlrGuestFileQueueMax); ++k) {
    const std::string name = "s" + std::to_string(k) + ".png";
    lkvtest::writeFile((shared / name).string(), png(name));
    plrOnScreenshotSavedHcall(name.c_str());
    if (k == 0) guestBusy.get_future().wait();  // the first is being copied, the others wait
  }
  const fs::path source = shared / "Lkv-43";
  lkvtest::writeFile((source / "a.txt").string(), "a");
  fs::create_hard_link(outside + "/secret", source / "hard.txt");
  lkvtest::writeFile((source / "big.bin").string(), "");
  fs::resize_file(source / "big.bin", kPlrExportMaxBytes + 1);  // sparse: costs no disk
  const std::string target = lkvtest::makeTempDir("export");
  plrSetChooserForTest([&](const PlrChooserRequest&) { return QStringList{QString::fromStdString(target)}; });
  plrExportFilesHcall("Lkv-43");
  while (fs::exists(source)) settle();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"a.txt"});
  EXPECT_TRUE(log.contains(XLOG_W, "hard.txt not exported: a file with more than one name"));
  EXPECT_TRUE(log.contains(XLOG_W, "big.bin not exported: larger than"));
  EXPECT_FALSE(log.contains(XLOG_W, "export of Lkv-43 given up"));
  hold = false;
  plrWaitGuestFileWorkForTest();
  EXPECT_EQ(lkvtest::readFile(outside + "/secret"), "secret");
}

// An export of more files and folders than one export makes: the first ones land, the rest stays
// behind with a W line, whatever the folders they are in.
TEST_F(HandlersTest, AnExportMakesABoundedNumberOfEntries) {
  const fs::path source = shared / "Lkv-44";
  for (int folder = 0; folder < 4; ++folder) {
    fs::create_directories(source / ("d" + std::to_string(folder)) / "deeper");
    for (int k = 0; k < kPlrExportMaxEntries / 3; ++k)
      lkvtest::writeFile((source / ("d" + std::to_string(folder)) / "deeper" / ("f" + std::to_string(k))).string(), "");
  }
  const std::string target = lkvtest::makeTempDir("export");
  plrSetChooserForTest([&](const PlrChooserRequest&) { return QStringList{QString::fromStdString(target)}; });
  lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_W);
  plrExportFilesHcall("Lkv-44");
  while (fs::exists(source)) settle();
  plrWaitGuestFileWorkForTest();
  size_t made = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(target)) ++made;
  EXPECT_EQ(made, size_t(kPlrExportMaxEntries));
  EXPECT_TRUE(log.contains(XLOG_W, "entries of Lkv-44 were not copied"));
}

// Counts the threads of this process.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A chooser that stays open, running the main thread's events inside (as a modal dialog does), until
// the calls of a test are all in; it counts the choosers open at once and in all.
struct ModalChooser {
  std::atomic<bool> close{false};
  int open = 0, mostOpen = 0, opened = 0;
  QStringList answer;
  ModalChooser() {
    plrSetChooserForTest([this](const PlrChooserRequest&) {
      ++opened;
      mostOpen = std::max(mostOpen, ++open);
      while (!close) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      --open;
      return answer;
    });
  }
  // Makes `count` calls on a thread of their own, as the guest-call worker does, while this (main)
  // thread runs its events; the chooser closes once they are all in. The most threads of the process
  // seen after any call, over those before the first.
  size_t during(int count, const std::function<void(int)>& call) {
    close = false;
    size_t before = 0, most = 0;
    std::atomic<bool> done{false};
    std::thread guest([&] {
      before = most = threadCount();
      for (int k = 0; k < count; ++k) {
        call(k);
        most = std::max(most, threadCount());
      }
      close = true;
      done = true;
    });
    while (!done) settle();
    guest.join();
    while (!opened) settle();  // the calls may all be in before the first chooser had its turn
    return most - before;
  }
};

// A guest repeating its file calls: a thousand export starts leave a few staging folders; a thousand
// exports and two hundred imports each open one chooser, answer the others busy and start no thread
// per call; every staging folder named goes.
TEST_F(HandlersTest, RepeatedFileCallsStayWithinTheirBudgets) {
  for (int k = 0; k < 1000; ++k) {
    guestReady();
    plrOnStartExportFilesClickedHcall();
  }
  size_t staging = 0;
  for (const auto& e : fs::directory_iterator(shared)) staging += plrIsExchangeFolderName(e.path().filename().string());
  EXPECT_LE(staging, kPlrPendingExportFoldersMax);
  fs::remove_all(shared);
  fs::create_directories(shared);

  const std::string target = lkvtest::makeTempDir("export");
  for (int k = 0; k < 1000; ++k)
    lkvtest::writeFile((shared / ("Lkv-" + std::to_string(k)) / "f.txt").string(), std::to_string(k));
  lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_W);
  {
    ModalChooser chooser;
    chooser.answer = QStringList{QString::fromStdString(target)};
    const size_t threads = chooser.during(1000, [](int k) { plrExportFilesHcall(("Lkv-" + std::to_string(k)).c_str()); });
    while (fs::exists(shared / "Lkv-0")) settle();
    plrWaitGuestFileWorkForTest();
    EXPECT_EQ(chooser.opened, 1);
    EXPECT_EQ(chooser.mostOpen, 1);
    EXPECT_LE(threads, 1u);
    EXPECT_EQ(log.count(XLOG_W, "a file chooser is open already: answered busy"), 999u);
    EXPECT_TRUE(fs::is_empty(shared)) << "every staging folder is removed";
    std::set<std::string> exported;
    for (const auto& e : fs::directory_iterator(target)) exported.insert(e.path().filename().string());
    EXPECT_EQ(exported, std::set<std::string>{"f.txt"});
    EXPECT_EQ(lkvtest::readFile(target + "/f.txt"), "0");
  }
  {
    plrCtx()->hidden = false;  // a hidden player keeps the chooser until it is shown
    ModalChooser chooser;
    const size_t threads = chooser.during(200, [](int) { plrOnStartImportFilesClickedHcall("image/png", false); });
    EXPECT_EQ(chooser.opened, 1);
    EXPECT_EQ(chooser.mostOpen, 1);
    // The busy answers go from the main thread, whose calls wait for the guest on one sender thread.
    EXPECT_LE(threads, 1u);
    EXPECT_EQ(log.count(XLOG_W, "a file chooser is open already: answered busy"), 999u + 199u);
  }
}

TEST_F(HandlersTest, ImportFiltersFollowTheMimeType) {
  EXPECT_EQ(plrImportNameFilter(""), "All Files (*)");
  EXPECT_EQ(plrImportNameFilter("*/*"), "All Files (*)");
  EXPECT_TRUE(plrImportNameFilter("image/png").split(' ').contains("*.png"));
  const QStringList images = plrImportNameFilter("image/*").split(' ');
  EXPECT_TRUE(images.contains("*.png"));
  EXPECT_TRUE(images.contains("*.jpg"));
  EXPECT_TRUE(images.contains("*.gif"));
  EXPECT_FALSE(images.contains("*.txt"));
  EXPECT_EQ(plrImportNameFilter("no/such-type"), "");
}

TEST_F(HandlersTest, ImportStagesTheChosenFilesWhenTwiceTheirSizeIsFree) {
  plrCtx()->hidden = true;  // dialogs are logged
  const std::string picked = lkvtest::makeTempDir("picked");
  lkvtest::writeFile(picked + "/a.bin", std::string(6 * 1000 * 1000, 'a'));
  lkvtest::writeFile(picked + "/b.bin", std::string(4 * 1000 * 1000, 'b'));
  plrSetChooserForTest([&](const PlrChooserRequest& request) {
    EXPECT_EQ(request.kind, PlrChooserRequest::Files);
    EXPECT_EQ(request.title, "Choose File(s)");
    EXPECT_EQ(request.nameFilter, "All Files (*)");
    return QStringList{QString::fromStdString(picked + "/a.bin"), QString::fromStdString(picked + "/b.bin")};
  });
  static XtimeManualClock clock(xtimeSecToUs(1700000100), 0);
  xtimeSetClock(&clock);
  struct Case {
    long long free;
    const char* answer;
  } cases[] = {{19900000, "gcallImportFilesRpc()"}, {20000000, "gcallImportFilesRpc(Lkv-0)"}};
  for (const Case& c : cases) {
    plrSetFreeSpaceQueryForTest([&c] { return c.free; });
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_I);
    guestReady();
    plrChooseAndCopyImportFiles("*/*", true);
    settle();  // the dialog is shown on the main thread
    EXPECT_TRUE(log.contains(XLOG_I, c.answer)) << c.free;
    EXPECT_EQ(log.contains(XLOG_I, "Dialog (not shown, player hidden): Low disk space"), c.free < 20000000) << c.free;
  }
  xtimeSetClock(nullptr);
  EXPECT_EQ(fs::file_size(shared / "Lkv-0" / "a.bin"), 6000000u);
  EXPECT_EQ(fs::file_size(shared / "Lkv-0" / "b.bin"), 4000000u);
  // Nothing chosen, or a type nobody knows: the guest is told that nothing comes.
  plrSetChooserForTest([](const PlrChooserRequest&) { return QStringList(); });
  for (const char* type : {"image/png", "no/such-type"}) {
    lkvtest::LogCapture log(XLOG_TAG_GCALL, XLOG_I);
    guestReady();
    plrChooseAndCopyImportFiles(type, false);
    EXPECT_TRUE(log.contains(XLOG_I, "gcallImportFilesRpc()")) << type;
  }
}

TEST_F(HandlersTest, ImportCompletionShowsItsPopupAndRemovesTheStagingFolder) {
  struct Case {
    int status;
    const char* popup;
  } cases[] = {{0, "main.fShowImportSuccessPopup()"},
               {11, "main.fShowPartialImportFailedPopup()"},
               {5, "main.fShowAllImportFailedPopup()"}};
  for (const Case& c : cases) {
    lkvtest::writeFile((shared / "Lkv-5_2" / "f.txt").string(), "x");
    plrOnImportFilesCompletedHcall(c.status, "Lkv-5_2");
    EXPECT_EQ(taken(), std::vector<std::string>{c.popup});
    EXPECT_FALSE(fs::exists(shared / "Lkv-5_2"));
  }
}

TEST_F(HandlersTest, InstallCompletionNotifiesTheLauncherAndShowsWhatTheStatusAsks) {
  const std::string out = lkvtest::makeTempDir("launcher") + "/notices.jsonl";
  ipctest::Child launcher({LKV_FAKE_LAUNCHER, out});
  ASSERT_TRUE(ipctest::waitFor(
      [] { return fs::exists(ipcGetSocketPath(utlGetObjectName("launcher_bridge"))); }));
  IpcClient client;
  ASSERT_EQ(ipcClientInit(&client, utlGetObjectName("launcher_bridge")), 0);
  plrCtx()->bridgeClient = &client;
  plrSetFreeSpaceQueryForTest([] { return 123456LL; });
  struct Case {
    int status;
    const char* guestName;  // as the guest gives it
    bool pending, fromBridge;
    const char* error;
    std::vector<std::string> qml;
    const char* logged;  // a line the case must log
  } cases[] = {
      {0, "/data/app.apk", true, false, "", {}, "com.example, 0, , , , apk_install_success, , att-1, success, 0, app.apk, "},
      {0, "app.apk", true, true, "done", {}, "com.example, 0, , , , apk_install_success, , att-1, done, 0, app.apk, "},
      {-113, "app.apk", true, true, "abi", {}, "Dialog (not shown, player without screen): Cannot install APK"},
      {-1, "app.apk", true, true, "x", {}, "com.example, 0, , , , apk_install_failed, , att-1, x, -1, app.apk, , , 123456, "},
      {-1, "app.apk", true, false, "x", {"main.fShowInstallApkFailureMsg()"}, "apk_install_failed"},
      {-1, "other.apk", false, false, "x", {"main.fShowInstallApkFailureMsg()"}, "apk_install_failed"},
  };
  std::vector<std::string> expectedPaths;
  for (const Case& c : cases) {
    const std::string base = fs::path(c.guestName).filename().string();
    lkvtest::writeFile((shared / base).string(), "apk");
    if (c.pending) plrCtx()->pendingApkInstalls[base] = {"/home/user/" + base, c.fromBridge};
    lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
    lkvtest::StatsRecorder stats;
    plrOnInstallApkCompletedHcall(c.status, c.guestName, c.error, "att-1", "com.example");
    EXPECT_EQ(taken(), c.qml) << c.status << c.guestName;
    EXPECT_TRUE(log.contains(c.logged)) << c.status << " " << c.logged;
    EXPECT_FALSE(fs::exists(shared / base));
    EXPECT_TRUE(plrCtx()->pendingApkInstalls.empty());
    expectedPaths.push_back(c.pending ? "/home/user/" + base : c.guestName);
  }
  ASSERT_TRUE(ipctest::waitFor([&] { return lkvtest::readLauncherNotices(out).size() == std::size(cases); }));
  const auto notices = lkvtest::readLauncherNotices(out);
  for (size_t k = 0; k < notices.size(); ++k) {
    const auto& args = notices[k].at("args").as_array();
    EXPECT_EQ(notices[k].at("opcode"), 3002);
    EXPECT_EQ(args.at(1), cases[k].status);
    EXPECT_EQ(args.at(2), boost::json::value(expectedPaths[k])) << k;
  }
  plrtest::dropLauncherBridge();
}

// A guest repeating an install failure that asks for a dialog gets one dialog at a time.
TEST_F(HandlersTest, RepeatedIncompatibleInstallsShowOneDialogAtATime) {
  plrCtx()->hidden = true;  // dialogs are logged
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_I);
  for (int k = 0; k < 1000; ++k) plrOnInstallApkCompletedHcall(-113, "app.apk", "abi", "t", "com.example");
  settle();  // the player is hidden: the dialog is logged, then handled as closed
  EXPECT_EQ(log.count(XLOG_I, "Dialog (not shown, player hidden): Cannot install APK"), 1u);
  plrOnInstallApkCompletedHcall(-113, "app.apk", "abi", "t", "com.example");
  settle();
  EXPECT_EQ(log.count(XLOG_I, "Dialog (not shown, player hidden): Cannot install APK"), 2u) << "shown again once closed";
  plrCtx()->launcherNoticesBeforeBridge.clear();
}

// The machine starts before the player makes its launcher bridge, so the guest may report an app or an
// install before there is one: those notices reach the launcher, in their order, once it is made, and
// before any later notice.
TEST_F(HandlersTest, NoticesOfGuestCallsBeforeTheLauncherBridgeFollowOnceItIsMade) {
  const std::string out = lkvtest::makeTempDir("launcher") + "/notices.jsonl";
  // The socket an earlier test's launcher left would count as this one's listening.
  const std::string socket = ipcGetSocketPath(utlGetObjectName("launcher_bridge"));
  fs::remove(socket);
  ipctest::Child launcher({LKV_FAKE_LAUNCHER, out});
  ASSERT_TRUE(ipctest::waitFor([&] { return fs::exists(socket); }));
  ASSERT_EQ(plrCtx()->bridgeClient, nullptr);
  plrOnAppInstalledHcall("com.example.game", "com.example.game.Main", "Game", 3, "1.0", "", "store", false, false, "t1");
  plrOnAppUninstalledHcall("com.example.gone");
  plrOnInstallApkCompletedHcall(-113, "game.apk", "abi", "t2", "com.example.abi");
  IpcClient client;
  ASSERT_EQ(ipcClientInit(&client, utlGetObjectName("launcher_bridge")), 0);
  const auto opcodes = [&] {
    std::vector<int64_t> seen;
    for (const boost::json::value& n : lkvtest::readLauncherNotices(out)) seen.push_back(n.at("opcode").to_number<int64_t>());
    return seen;
  };
  EXPECT_EQ(opcodes(), std::vector<int64_t>{});
  {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    plrCtx()->bridgeClient = &client;
  }
  // A notice made once the bridge is there, before the start-up sent the kept ones, still comes after them.
  plrOnAppUninstalledHcall("com.example.game");
  plrSendKeptLauncherNotices();
  const std::vector<int64_t> expected{3000, 3001, 3002, 3001};
  EXPECT_TRUE(ipctest::waitFor([&] { return opcodes().size() >= expected.size(); }));
  EXPECT_EQ(opcodes(), expected);
  const auto notices = lkvtest::readLauncherNotices(out);
  ASSERT_EQ(notices.size(), expected.size());
  EXPECT_EQ(notices[0].at("args").at(1), "com.example.game");
  EXPECT_EQ(notices[1].at("args").at(1), "com.example.gone");
  EXPECT_EQ(notices[3].at("args").at(1), "com.example.game");
  plrtest::dropLauncherBridge();
}

TEST_F(HandlersTest, GuestUnmuteClearsTheSharedMuteAloneAndACommitKeepsOtherEdits) {
  const std::string file = dataDir + "/larkvale.conf";
  confSetBool("lkv.mute_all_instances", true);
  confCommit();
  confSetString("lkv.locale", "de-DE");  // a settings page's unsaved edit
  plrOnVolumeChangedHcall(true, 3);
  EXPECT_TRUE(confGetBool("lkv.mute_all_instances"));
  plrOnVolumeChangedHcall(false, 5);
  EXPECT_EQ(taken(), (std::vector<std::string>{"sidebar.fVolumeChangedCb(true, 3)", "sidebar.fVolumeChangedCb(false, 5)"}));
  EXPECT_FALSE(confGetBool("lkv.mute_all_instances"));
  EXPECT_NE(lkvtest::readFile(file).find("lkv.mute_all_instances=\"0\""), std::string::npos);
  EXPECT_EQ(lkvtest::readFile(file).find("de-DE"), std::string::npos);
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  EXPECT_EQ(plrCtx()->volume, 5);
  EXPECT_FALSE(plrCtx()->muted);
}

TEST_F(HandlersTest, DeviceProfileResultGoesToTheOpenPageOrCommitsOnlyItsKeys) {
  const std::string file = dataDir + "/larkvale.conf";
  confSetString("lkv.locale", "de-DE");
  confSetInstanceString("device_profile_code", "xyz");
  plrOnSetDeviceProfileCompletedHcall(0);
  settle();
  EXPECT_NE(lkvtest::readFile(file).find("device_profile_code=\"xyz\""), std::string::npos);
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  confSetInstanceString("device_profile_code", "bad");
  plrOnSetDeviceProfileCompletedHcall(7);
  settle();
  EXPECT_EQ(confGetInstanceString("device_profile_code"), "xyz");
  EXPECT_TRUE(confIsPropModified("lkv.locale"));
  // With the page open, the page decides.
  openSettingsWithDeviceProfilePage();
  confSetInstanceString("device_profile_code", "open");
  plrOnSetDeviceProfileCompletedHcall(0);
  EXPECT_EQ(taken(), std::vector<std::string>{"deviceProfile.fDeviceProfileSettingChangedClbk(0)"});
  EXPECT_TRUE(confIsInstancePropModified("device_profile_code"));
}

// The settings window makes its pages with a repeater of loaders: a page is no child object of the
// window, and the window names it (fPageNamed). A cloud or guest answer still reaches the open page.
TEST_F(HandlersTest, AnswersReachAPageTheWindowMadeThroughARepeater) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
import QtQuick 2.15
Item {
    property var pPages: []
    function fPageNamed(name) {
        for (var i = 0; i < pPages.length; ++i)
            if (pPages[i].objectName === name)
                return pPages[i]
        return null
    }
    Repeater {
        model: 1
        Loader {
            sourceComponent: Item {
                objectName: "deviceProfile"
                property var pCalls: []
                function fDeviceProfileSettingChangedClbk(status) { pCalls = pCalls.concat(["profile " + status]) }
                function fDeviceProfileReceiveFailed() { pCalls = pCalls.concat(["list failed"]) }
            }
            onLoaded: parent.pPages = parent.pPages.concat([item])
        }
    }
})", QUrl("qrc:/settings-test.qml"));
  std::unique_ptr<QObject> window(component.create());
  ASSERT_TRUE(window) << component.errorString().toStdString();
  plrCtx()->settingsWindow = window.get();
  QObject* page = plrFindSettingsItem("deviceProfile");
  ASSERT_NE(page, nullptr);
  plrOnSetDeviceProfileCompletedHcall(0);
  plrHandlersCallSettingsItem("deviceProfile", "fDeviceProfileReceiveFailed", {}, nullptr);
  settle();
  EXPECT_EQ(page->property("pCalls").toStringList(), (QStringList{"profile 0", "list failed"}));
  EXPECT_EQ(plrFindSettingsItem("aboutSettings"), nullptr);
  plrCtx()->settingsWindow = nullptr;
}

TEST_F(HandlersTest, InputStateHandlers) {
  struct Ime {
    const char* name;
    bool stock;
  } imes[] = {{"com.android.inputmethod.latin", true},
              {"com.android.inputmethod.latin/.LatinIME", true},
              {"com.android.inputmethod.lati", false},
              {"org.other.LatinIME", false},
              {"", false}};
  for (const Ime& c : imes) {
    plrOnImeChangedHcall(c.name);
    EXPECT_EQ(plrCtx()->stockLatinIme, c.stock) << c.name;
  }
  plrOnTextEditModeChangedHcall(true);
  EXPECT_FALSE(plrCtx()->textEditMode) << "another input method edits the text itself";
  plrOnImeChangedHcall("com.android.inputmethod.latin");
  plrOnTextEditModeChangedHcall(true);
  EXPECT_TRUE(plrCtx()->textEditMode);

  // The cursor style follows the app unless the cursor is hidden.
  plrCtx()->appCursorType = "arrow";
  plrSetAppConfigDbParamsHcall("com.example", true, true, "crosshair", false);
  EXPECT_EQ(plrCtx()->appCursorType, "crosshair");
  EXPECT_EQ(plrCtx()->appConfigValue, "crosshair");
  plrCtx()->appCursorType = "blank";
  plrSetAppConfigDbParamsHcall("com.example", false, false, "hand", true);
  EXPECT_EQ(plrCtx()->appCursorType, "blank");
  EXPECT_EQ(plrCtx()->appConfigValue, "crosshair");
  EXPECT_TRUE(plrCtx()->nativeGamepadMode);
  EXPECT_EQ(taken(), (std::vector<std::string>{"sidebar.fUpdateMacroBtnEnabled(false)",
                                               "topbar.fShowFeedbackPopup(com.example, , true)",
                                               "sidebar.fUpdateMacroBtnEnabled(true)",
                                               "topbar.fShowFeedbackPopup(com.example, , false)"}));
}

TEST_F(HandlersTest, LaunchPermissionRecordsTheRequestAndGivesBackTheHeldUnit) {
  plrAcquirePackageSemaphore("com.example.held");
  ASSERT_EQ(plrHeldPackageSemaphore(), "com.example.held");
  EXPECT_TRUE(plrIsAppLaunchAllowed("com.example.next", true));
  EXPECT_EQ(plrCtx()->lastLaunchRequestPackage, "com.example.next");
  EXPECT_TRUE(plrCtx()->lastLaunchFromRecentApps);
  EXPECT_EQ(plrHeldPackageSemaphore(), "") << "without game rules the new package takes no unit";
}

// The rule look-ups a test sets for the duration of a scope.
struct RuleLookups {
  RuleLookups(std::shared_ptr<GrmMessageWindow> window, bool hasRules) {
    grmSetRuleLookupsForTest({[window](const std::string&, const std::string& point) {
                                return point == "0" ? window : nullptr;
                              },
                              [hasRules](const std::string&) { return hasRules; }});
  }
  ~RuleLookups() { grmSetRuleLookupsForTest({}); }
};

TEST_F(HandlersTest, RuleWindowsRefuseLaunchesAndAllowedLaunchesOfRuledPackagesTakeAUnit) {
  plrCtx()->hidden = true;  // dialogs are logged
  struct Case {
    const char* name;
    bool window, runningCount, fromRecentApps, hasRules;
    bool allowed, dialog, unitTaken;
  } cases[] = {
      {"a window refuses a launch", true, false, false, true, false, true, false},
      {"a recent-apps launch passes a window without a running count", true, false, true, true, true, false, true},
      {"a running-count window refuses a recent-apps launch", true, true, true, true, false, true, false},
      {"no window, a ruled package takes its unit", false, false, false, true, true, false, true},
      {"no window, no rules: no unit", false, false, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = std::make_shared<GrmMessageWindow>();
    window->runningCountRuleMatched = c.runningCount;
    RuleLookups rules(c.window ? window : nullptr, c.hasRules);
    lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_W);
    EXPECT_EQ(plrIsAppLaunchAllowed("com.example.ruled", c.fromRecentApps), c.allowed);
    // The player is hidden here, so a requested dialog shows as its W line.
    EXPECT_EQ(log.contains(XLOG_W, "Not showing grm popup"), c.dialog);
    EXPECT_EQ(plrHeldPackageSemaphore(), c.unitTaken ? "com.example.ruled" : "");
    plrReleasePackageSemaphore();
  }
}

TEST_F(HandlersTest, TheGuestsLaunchQuestionLeavesTheStopOfAnAppOverItsCountToTheWorker) {
  // Another player holds the package's only unit.
  fs::create_directories(lkvtest::sysRoot() + "/shm");
  const std::string unit = lkvtest::sysRoot() + "/shm/plr_com.example.ruled_launch.0";
  const int other = open(unit.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  RuleLookups rules(nullptr, true);
  // No guest request is posted: a stop sent from the asking thread would wait here for ever.
  auto answer = std::async(std::launch::async, [] { return plrIsAppLaunchAllowedHcall("com.example.ruled", false); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the VM thread waits on the guest";
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(plrHeldPackageSemaphore(), "");
  // The worker sends the stop once the guest takes calls again.
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_W);
  const std::vector<std::string> sent = lkvtest::guestCallsDuring(log, [] {
    std::promise<void> drained;
    hcallQueueTask([&drained] { drained.set_value(); });
    drained.get_future().wait();
  });
  EXPECT_EQ(sent, std::vector<std::string>{"1032(com.example.ruled)"});
  close(other);
}

TEST_F(HandlersTest, ConsoleModeTogglesFullScreenOnlyWhenTheyDiffer) {
  struct Case {
    bool fullScreen, on, toggles;
  } cases[] = {{false, true, true}, {true, false, true}, {true, true, false}};
  plrCtx()->hidden = false;  // shown: the window follows
  for (const Case& c : cases) {
    plrCtx()->fullScreen = c.fullScreen;
    lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_D);
    plrOnConsoleModeStateChangedHcall(c.on);
    EXPECT_EQ(plrCtx()->consoleMode, c.on);
    settle();  // the window's state changes on the main thread
    EXPECT_EQ(log.contains("plrToggleFullScreen: full screen"), c.toggles) << c.fullScreen << c.on;
    EXPECT_EQ(plrCtx()->fullScreen, c.on);
  }
}

// A hidden or minimized player stays so whatever the guest asks of its window: console mode's full
// screen, a file chooser and the screenshot popup wait for the user to show the player (or restore it),
// and are done then, after the show.
TEST_F(HandlersTest, AHiddenOrMinimizedPlayerTakesTheGuestsWindowRequestsWhenTheUserShowsIt) {
  const std::string media = lkvtest::makeTempDir("media") + "/shots";
  confSetString("lkv.media_folder", media);
  fs::create_directories(media);
  int opened = 0;
  plrSetChooserForTest([&opened](const PlrChooserRequest&) {
    ++opened;
    return QStringList{};
  });
  for (const bool minimized : {false, true}) {
    SCOPED_TRACE(minimized ? "minimized" : "hidden");
    opened = 0;
    plrCtx()->fullScreen = false;
    if (minimized)
      plrSetMinimized(true);
    else
      plrCtx()->hidden = true;
    lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_D);
    plrOnConsoleModeStateChangedHcall(true);
    plrOnStartImportFilesClickedHcall("image/png", false);
    plrOnStartImportFilesClickedHcall("image/png", false);  // the kept chooser holds the one chooser
    const std::string shot = minimized ? "small.png" : "hid.png";
    lkvtest::writeFile((shared / shot).string(), png("bytes"));
    static XtimeManualClock clock(xtimeSecToUs(1700000000), 0);
    xtimeSetClock(&clock);
    plrOnScreenshotSavedHcall(shot.c_str());
    waitMovesOnManualClock(clock);
    xtimeSetClock(nullptr);
    for (int k = 0; k < 20; ++k) settle();
    EXPECT_TRUE(plrCtx()->consoleMode);
    EXPECT_FALSE(plrCtx()->fullScreen);
    EXPECT_FALSE(log.contains("plrToggleFullScreen: full screen"));
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(log.contains(XLOG_W, "a file chooser is open already: answered busy"));
    EXPECT_EQ(taken(), std::vector<std::string>{}) << "nothing reaches the window";
    EXPECT_TRUE(plrCtx()->hidden.load() != minimized);

    if (minimized) {
      plrSetMinimized(false);
    } else {
      // The show itself is the window's (run at once on this thread): this test's window stands in for
      // QML and is not shown. What was kept follows it, queued.
      QQuickWindow* const window = plrCtx()->mainWindow;
      plrCtx()->mainWindow = nullptr;
      plrShowMainWindow(false);
      plrCtx()->mainWindow = window;
    }
    for (int k = 0; k < 200 && opened == 0; ++k) settle();
    EXPECT_FALSE(plrCtx()->hidden.load());
    EXPECT_TRUE(plrCtx()->fullScreen);
    EXPECT_TRUE(log.contains("plrToggleFullScreen: full screen on"));
    EXPECT_EQ(opened, 1);
    const std::string popup = "sidebar.fOpenScreenshotSavedPopup(" + shot + ")";
    const std::vector<std::string> calls = taken();
    EXPECT_NE(std::find(calls.begin(), calls.end(), popup), calls.end()) << "the popup once shown";
    plrOnConsoleModeStateChangedHcall(false);
    settle();
  }
  plrSetChooserForTest(nullptr);
}

// The guest's requests taken on its worker while the player is shown, and the user minimizes or hides
// it before the main thread gets to them: they wait for the user's show as if they had come after.
TEST_F(HandlersTest, AGuestsWindowRequestTakenJustBeforeTheUserLeavesWaitsForTheShow) {
  int opened = 0;
  plrSetChooserForTest([&opened](const PlrChooserRequest&) {
    ++opened;
    return QStringList{};
  });
  for (const bool minimized : {true, false}) {
    SCOPED_TRACE(minimized ? "minimized" : "hidden");
    opened = 0;
    plrCtx()->fullScreen = false;
    plrCtx()->hidden = false;
    lkvtest::LogCapture log(XLOG_TAG_PLR, XLOG_D);
    std::thread([] {
      plrOnConsoleModeStateChangedHcall(true);
      plrOnStartImportFilesClickedHcall("image/png", false);
    }).join();
    // The user leaves before the main thread runs anything the worker handed it.
    if (minimized)
      plrSetMinimized(true);
    else
      plrCtx()->hidden = true;
    for (int k = 0; k < 20; ++k) settle();
    EXPECT_FALSE(plrCtx()->fullScreen);
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(log.contains(std::string("plrRunWhenShown: chooser asked while the player is ") +
                             (minimized ? "minimized" : "hidden")));

    if (minimized) {
      plrSetMinimized(false);
    } else {
      QQuickWindow* const window = plrCtx()->mainWindow;
      plrCtx()->mainWindow = nullptr;
      plrShowMainWindow(false);
      plrCtx()->mainWindow = window;
    }
    for (int k = 0; k < 200 && opened == 0; ++k) settle();
    EXPECT_TRUE(plrCtx()->fullScreen);
    EXPECT_EQ(opened, 1);
    plrOnConsoleModeStateChangedHcall(false);
    settle();
  }
}

TEST_F(HandlersTest, AppsReachTheCacheAndOrientationJsonIsReadToItsLastElement) {
  lkvtest::LogCapture log(lkvtest::kLogAnyTag, XLOG_D);
  plrOnAppInstalledHcall("com.example.game", "com.example.game.Main", "Game", 7, "1.0", "", "store", false, false, "a1");
  AppcAppInfo info;
  ASSERT_EQ(appcGetInstance()->getApp("com.example.game", info), 0);
  // The key-mapping runtime asks the cloud for the new app's scheme file, quietly and whatever its age.
  EXPECT_TRUE(log.contains("kmmFetchCfgForPackage: package=com.example.game silent=true lastUpdate=0"));
  const std::string installDate = info.installDate;
  plrOnAppInstalledHcall("com.example.game", "com.example.game.Main", "Game", 8, "1.1", "", "store", true, false, "a2");
  ASSERT_EQ(appcGetInstance()->getApp("com.example.game", info), 0);
  EXPECT_EQ(info.versionCode, 8);
  EXPECT_EQ(info.installDate, installDate);

  struct Case {
    const char* json;
    const char* package;
    const char* orientation;
    bool relaunch, error;
  } cases[] = {
      {R"([{"packageName":"com.other","orientation":"portrait"},{"packageName":"com.example.game","orientation":"landscape"}])",
       "com.example.game", "landscape", true, false},
      {"[]", "", "", false, false},
      {R"({"packageName":"com.example.game","orientation":"portrait"})", "", "", false, true},
      {"not json", "", "", false, true},
  };
  for (const Case& c : cases) {
    lkvtest::LogCapture caseLog(lkvtest::kLogAnyTag, XLOG_D);
    guestReady();
    plrOnCustomAppOrientationCompletedHcall(c.json);
    EXPECT_EQ(caseLog.contains("failed to parse package from CustomAppOrientationCompletedHcall"), c.error) << c.json;
    EXPECT_EQ(caseLog.contains("gcallLaunchActivityRpc(com.example.game, com.example.game.Main, )"), c.relaunch) << c.json;
  }
  ASSERT_EQ(appcGetInstance()->getApp("com.example.game", info), 0);
  EXPECT_EQ(info.orientation, "landscape");

  // An uncached package is still reported, with an empty label and version code -1.
  lkvtest::LogCapture uninstall(lkvtest::kLogAnyTag, XLOG_D);
  plrOnAppUninstalledHcall("com.never.cached");
  EXPECT_TRUE(uninstall.contains(XLOG_I, "Sending App Uninstall Stats app_name :  app_pkg : com.never.cached version_code : -1"));
  plrOnAppUninstalledHcall("com.example.game");
  EXPECT_NE(appcGetInstance()->getApp("com.example.game", info), 0);
}

}  // namespace

#include "test_plr_handlers.moc"
