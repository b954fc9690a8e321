#include "plr/settings/plr_devices_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QThread>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aud/aud.h"
#include "conf/conf.h"
#include "core_app.h"
#include "log_capture.h"
#include "plr/plr.h"
#include "plr/windows/plr_callbacks.h"
#include "plr_test_data.h"

namespace {

using Tester = QAbstractItemModelTester;

// The host's devices as the test scripts them; read by the refresh threads too.
struct Script {
  std::mutex mutex;
  QStringList outputs, inputs;
  QStringList waveOut, waveIn;  // the audio module's table; empty: the same as the lists
  std::vector<PlrCameraDevice> cameras;
  PlrCameraDevice defaultCamera;
  int waveFailAt = -1;  // the id whose product name cannot be read
  int waveCalls = 0;

  QStringList wave(bool output) {
    const QStringList& table = output ? waveOut : waveIn;
    return table.isEmpty() ? (output ? outputs : inputs) : table;
  }
};
Script& script() {
  static Script* s = new Script;
  return *s;
}

void installScript() {
  PlrDeviceSource s;
  s.audioDevices = [](bool output) {
    std::lock_guard<std::mutex> lock(script().mutex);
    return output ? script().outputs : script().inputs;
  };
  s.cameras = [] {
    std::lock_guard<std::mutex> lock(script().mutex);
    return script().cameras;
  };
  s.defaultCamera = [] {
    std::lock_guard<std::mutex> lock(script().mutex);
    return script().defaultCamera;
  };
  s.waveDeviceCount = [](bool output) {
    std::lock_guard<std::mutex> lock(script().mutex);
    ++script().waveCalls;
    return static_cast<int>(script().wave(output).size());
  };
  s.waveDeviceName = [](bool output, int id, QString* name) {
    std::lock_guard<std::mutex> lock(script().mutex);
    ++script().waveCalls;
    if (id == script().waveFailAt) return 2;
    *name = script().wave(output).value(id);
    return 0;
  };
  plrSetDeviceSource(s);
}

void setLists(const QStringList& outputs, const QStringList& inputs) {
  std::lock_guard<std::mutex> lock(script().mutex);
  script().outputs = outputs;
  script().inputs = inputs;
}

// The settings window, which hands the call to its devices page.
class FakeSettingsWindow : public QObject {
  Q_OBJECT
 public:
  std::vector<bool> calls;
  Q_INVOKABLE void fRefreshAudioSettingModels(QVariant isOutput) { calls.push_back(isOutput.toBool()); }
};

struct DevicesTest : ::testing::Test {
  std::string dataDir;

  void SetUp() override {
    lkvtest::coreApp();
    {
      std::lock_guard<std::mutex> lock(script().mutex);
      script().outputs = QStringList{"Speakers", "Headphones"};
      script().inputs = QStringList{"Microphone"};
      script().waveOut.clear();
      script().waveIn.clear();
      script().cameras = {{"Front Camera", "/dev/video0"}, {"USB Camera", "/dev/video2"}};
      script().defaultCamera = {"Front Camera", "/dev/video0"};
      script().waveFailAt = -1;
      script().waveCalls = 0;
    }
    installScript();
  }
  void TearDown() override {
    plrDestroyDevicesViewModels();
    QCoreApplication::sendPostedEvents();
    plrSetDeviceSource(plrQtDeviceSource());
  }
  // Loads a configuration of instance Pie64 with these extra lines and builds the three lists.
  void init(const std::string& confLines = "") {
    ASSERT_NO_FATAL_FAILURE(plrtest::makeDataDir("lkv.instance.Pie64.display_name=\"Pie64\"\n" + confLines, &dataDir));
    ASSERT_EQ(confSetCurrentInstance("Pie64"), 0);
    plrInitDevicesViewModels();
    ASSERT_NE(speakers(), nullptr);
  }
  static PlrDevicesViewModel* speakers() { return plrCtx()->outputDevicesModel; }
  static PlrDevicesViewModel* microphones() { return plrCtx()->inputDevicesModel; }
  static PlrDevicesViewModel* cameras() { return plrCtx()->cameraDevicesModel; }
  static QStringList texts(PlrDevicesViewModel* m, int role) {
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r)
      if (m->data(m->index(r), role).isValid()) out << m->data(m->index(r), role).toString();
    return out;
  }
};

TEST_F(DevicesTest, ListsStartWithTheDefaultEntryAndPublishTheirRoles) {
  init();
  EXPECT_EQ(texts(speakers(), 0), (QStringList{"System default", "Speakers", "Headphones"}));
  EXPECT_EQ(texts(microphones(), 0), (QStringList{"System default", "Microphone"}));
  EXPECT_EQ(texts(cameras(), 1), (QStringList{"System default", "Front Camera", "USB Camera"}));
  EXPECT_TRUE(texts(cameras(), 0).isEmpty());
  EXPECT_EQ(speakers()->roleNames(), (QHash<int, QByteArray>{{0, "audio"}, {1, "camera"}}));
  EXPECT_EQ(speakers()->rowCount(speakers()->index(0)), 0);
  EXPECT_FALSE(speakers()->data(speakers()->index(0), 2).isValid());

  // QML writes of the selection always announce themselves, also with the same value.
  QSignalSpy selected(speakers(), &PlrDevicesViewModel::selectedIndexChanged);
  speakers()->setProperty("selectedIndex", 0);
  speakers()->setProperty("selectedIndex", 0);
  EXPECT_EQ(selected.count(), 2);

  QSignalSpy changed(speakers(), &QAbstractItemModel::dataChanged);
  EXPECT_TRUE(speakers()->setData(speakers()->index(0), "Standard", 0));
  speakers()->retranslateAudioDefault();
  EXPECT_EQ(speakers()->data(speakers()->index(0), 0).toString(), "System default");
  EXPECT_EQ(changed.count(), 2);
  EXPECT_FALSE(speakers()->setData(speakers()->index(1), "x", 1));  // no camera row 1 in a speaker list
}

TEST_F(DevicesTest, TwoOutputsOfOneNameShowOnceAndAnUnforcedRefreshRebuildsAgain) {
  setLists({"Speakers", "Speakers"}, {"Microphone"});
  init();
  EXPECT_EQ(speakers()->rowCount(), 2);
  EXPECT_EQ(texts(speakers(), 0), (QStringList{"System default", "Speakers"}));
  Tester tester(speakers(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy speakerResets(speakers(), &QAbstractItemModel::modelReset);
  QSignalSpy micResets(microphones(), &QAbstractItemModel::modelReset);

  // Two devices plus the default entry never equal the two rows shown: every refresh rebuilds.
  plrRefreshDevicesIfChanged(false);
  plrRefreshDevicesIfChanged(false);
  EXPECT_EQ(speakerResets.count(), 2);
  EXPECT_EQ(micResets.count(), 0);  // one device, two rows: unchanged
  plrRefreshDevicesIfChanged(true);
  EXPECT_EQ(micResets.count(), 1);
  EXPECT_EQ(speakers()->rowCount(), 2);
}

TEST_F(DevicesTest, RowsMapToTheAudioModulesDeviceIds) {
  const QString longName = "Speakers (High Definition Audio Devices)";  // 40 characters
  ASSERT_EQ(longName.size(), 40);
  setLists({"USB Headset", "Lautsprecher", longName, "Unknown Device"}, {"Mic A", "Mic A", "Mic B"});
  {
    std::lock_guard<std::mutex> lock(script().mutex);
    script().waveOut = QStringList{"usb headset", "LAUTSPRECHER", longName.left(31), "Other"};
  }
  init();
  ASSERT_EQ(speakers()->rowCount(), 5);
  script().waveCalls = 0;
  EXPECT_EQ(speakers()->getDeviceLineId(0), -1);
  EXPECT_EQ(speakers()->getDeviceLineId(1), 0);
  EXPECT_EQ(script().waveCalls, 0);  // neither asks the device table

  struct Case {
    int row;
    int id;
  };
  for (const Case c : {Case{2, 1}, Case{3, 2}, Case{4, -1}, Case{5, -1}, Case{-1, -1}}) {
    EXPECT_EQ(speakers()->getDeviceLineId(c.row), c.id) << "row " << c.row;
  }

  // An unreadable device stops the search with -1 and a log line.
  script().waveFailAt = 1;
  lkvtest::LogCapture log;
  EXPECT_EQ(speakers()->getDeviceLineId(3), -1);
  EXPECT_EQ(microphones()->getDeviceLineId(2), -1);
  EXPECT_TRUE(log.contains(XLOG_E, "waveOutGetDevCaps failed: mmr = 2"));
  EXPECT_TRUE(log.contains(XLOG_E, "waveInGetDevCaps failed: mmr = 2"));
}

TEST_F(DevicesTest, TheConfiguredMicrophoneIsTheDeviceUsed) {
  // Mic A is listed once, so the row of Mic B is not its device id plus one.
  setLists({"Speakers"}, {"Mic A", "Mic A", "Mic B"});
  init("lkv.microphone_device=\"Mic B\"\nlkv.speaker_device=\"Speakers\"\n");
  EXPECT_EQ(microphones()->selectedIndex(), 2);
  EXPECT_EQ(audCaptureGetDeviceId(), 2);
  EXPECT_EQ(speakers()->selectedIndex(), 1);
  EXPECT_EQ(audPlaybackGetDeviceId(), 0);

  // A configured name that is gone selects the default entry and leaves the configuration alone.
  setLists({"Speakers"}, {"Mic A"});
  plrRefreshDevicesIfChanged(false);
  EXPECT_EQ(microphones()->selectedIndex(), 0);
  EXPECT_EQ(audCaptureGetDeviceId(), -1);
  EXPECT_EQ(confGetString("lkv.microphone_device"), "Mic B");
}

TEST_F(DevicesTest, AnUnsavedSpeakerPickSurvivesARefreshOtherwiseTheConfiguredOneIsChosen) {
  setLists({"A", "B", "C"}, {"Microphone"});
  init("lkv.speaker_device=\"B\"\n");
  ASSERT_EQ(speakers()->selectedIndex(), 2);

  // The page's pick: C, not saved yet.
  speakers()->setSelectedIndex(3);
  confSetString("lkv.speaker_device", "C");
  setLists({"New", "A", "B", "C"}, {"Microphone"});
  plrRefreshDevicesIfChanged(false);
  EXPECT_EQ(speakers()->data(speakers()->index(speakers()->selectedIndex()), 0).toString(), "C");
  EXPECT_EQ(audPlaybackGetDeviceId(), 3);

  // Without the pending change the configured device is chosen again.
  confDiscard();
  plrRefreshDevicesIfChanged(true);
  EXPECT_EQ(speakers()->data(speakers()->index(speakers()->selectedIndex()), 0).toString(), "B");
  EXPECT_EQ(audPlaybackGetDeviceId(), 2);
}

TEST_F(DevicesTest, CameraSelectionAtStartAndAfterARefresh) {
  struct Case {
    std::string configured;
    int atStart;
    int afterRefresh;
  };
  // The default camera's own row at start; after a refresh the default entry, which has its name.
  for (const Case& c : {Case{"/dev/video0", 1, 0}, Case{"/dev/video2", 2, 2}, Case{"/dev/gone", 0, 0}, Case{"", 0, 0}}) {
    SCOPED_TRACE(c.configured);
    init("lkv.instance.Pie64.camera_device=\"" + c.configured + "\"\n");
    EXPECT_EQ(cameras()->selectedCameraIndex(), c.atStart);
    const QString atStart = cameras()->getCameraNameFromIndex(cameras()->selectedCameraIndex());
    plrRefreshDevicesIfChanged(false);
    EXPECT_EQ(cameras()->selectedCameraIndex(), c.afterRefresh);
    EXPECT_EQ(cameras()->getCameraNameFromIndex(cameras()->selectedCameraIndex()), atStart);
    plrDestroyDevicesViewModels();
  }
}

TEST_F(DevicesTest, ARefreshOffTheMainThreadChangesTheListsOnlyThere) {
  init();
  FakeSettingsWindow window;
  plrCtx()->settingsWindow = &window;

  Tester tester(speakers(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::vector<QThread*> resetThreads;
  QObject::connect(speakers(), &QAbstractItemModel::modelAboutToBeReset,
                   [&] { resetThreads.push_back(QThread::currentThread()); });

  setLists({"Speakers", "Headphones", "HDMI"}, {"Microphone"});
  std::thread worker([] { plrRefreshDevicesIfChanged(false); });
  worker.join();
  EXPECT_EQ(speakers()->rowCount(), 3);  // posted, not done
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents();  // the page is told after the rebuild
  EXPECT_EQ(speakers()->rowCount(), 4);
  EXPECT_EQ(window.calls, (std::vector<bool>{true, true}));  // speakers, then cameras (an output model)

  // The device-change callback runs the same refresh on a thread of its own.
  setLists({"Speakers"}, {"Microphone"});
  plrOnDeviceChange();
  QDeadlineTimer deadline(5000);
  while (speakers()->rowCount() != 2 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(speakers()->rowCount(), 2);
  ASSERT_EQ(resetThreads.size(), 2u);
  for (QThread* t : resetThreads) EXPECT_EQ(t, QCoreApplication::instance()->thread());
  plrCtx()->settingsWindow = nullptr;
  QCoreApplication::sendPostedEvents();
}

}  // namespace

#include "test_plr_devices.moc"
