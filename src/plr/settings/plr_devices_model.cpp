// The speaker, microphone and camera lists of the settings page and the device choice they keep applied.
#include "plr/settings/plr_devices_model.h"

#include <QAudioDeviceInfo>
#include <QCameraInfo>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QThread>

#include <string>
#include <utility>

#include "aud/aud.h"
#include "cam/cam.h"
#include "conf/conf.h"
#include "plr/plr.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

// Fills the lists of host audio devices and cameras that QML shows and turns the selected row into
// the device id or name that the audio and camera devices are set to. Start-up and refresh follow
// the same order: fill the list from the replaceable device source, select a row by name, then
// resolve that row and apply it. The selection searches the filled list, so it cannot come first.
// A refresh called on another thread posts itself to the model's thread. One recursive lock,
// shared by the three models and the source, covers the rebuilds and the replacing of the source.
static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// Each key serves twice: start-up reads the configured name from it, and a refresh asks whether it
// holds a change that is not saved yet.
const char* const kSpeakerKey = "lkv.speaker_device";
const char* const kMicrophoneKey = "lkv.microphone_device";

// The names, the count and the lookup by id all go through this one call, so position i in the
// names and id i mean the same device as long as the host's list stays the same.
QList<QAudioDeviceInfo> qtAudioDevices(bool output) {
  return QAudioDeviceInfo::availableDevices(output ? QAudio::AudioOutput : QAudio::AudioInput);
}

PlrCameraDevice cameraOf(const QCameraInfo& info) { return {info.description(), info.deviceName()}; }

// Allocated once and never deleted, so it stays valid for code that still runs while the program
// exits. Callers hold plrDevicesLock().
PlrDeviceSource& sourceSlot() {
  static PlrDeviceSource* s = new PlrDeviceSource(plrQtDeviceSource());
  return *s;
}

// Without a QML engine this does nothing, so the models can also be built and destroyed when no
// interface is loaded.
void publish(const char* name, QObject* model) {
  if (uiGetQmlEngine()) uiSetContextProperty(QString::fromLatin1(name), model);
}

// Tells the settings window, when one is open, that a list was rebuilt (queued: it hears of it after
// the new selection). The window hands the call to its devices page.
void notifySettingsWindow(bool isOutput) {
  // Outputs and inputs are posted under different keys. The window is looked up when the posted
  // call runs, not when it is posted, so a window closed in between is simply skipped.
  plrPostToMainKeyed(isOutput ? "audio outputs listed" : "audio inputs listed", [isOutput] {
    if (QObject* window = plrCtx()->settingsWindow)
      QMetaObject::invokeMethod(window, "fRefreshAudioSettingModels", Q_ARG(QVariant, QVariant(isOutput)));
  });
}

// The text of the default entry of every list.
QString defaultEntryText() { return PlrDevicesViewModel::tr("System default"); }

}  // namespace

// ---- Source -----------------------------------------------------------------------------------------

PlrDeviceSource plrQtDeviceSource() {
  // The functions keep no state: each call asks Qt again, so devices plugged in later appear
  // without replacing the source.
  PlrDeviceSource s;
  s.audioDevices = [](bool output) {
    QStringList names;
    for (const QAudioDeviceInfo& info : qtAudioDevices(output)) names << info.deviceName();
    return names;
  };
  s.cameras = [] {
    std::vector<PlrCameraDevice> out;
    for (const QCameraInfo& info : QCameraInfo::availableCameras()) out.push_back(cameraOf(info));
    return out;
  };
  s.defaultCamera = [] { return cameraOf(QCameraInfo::defaultCamera()); };
  s.waveDeviceCount = [](bool output) { return static_cast<int>(qtAudioDevices(output).size()); };
  s.waveDeviceName = [](bool output, int id, QString* productName) {
    const QList<QAudioDeviceInfo> devices = qtAudioDevices(output);
    // The list is read anew for each id and may have shrunk since the caller took the count, so an
    // id past its end is answered with an error code instead of being indexed.
    if (id < 0 || id >= devices.size()) return static_cast<int>(AUD_WAVE_BADDEVICEID);
    *productName = devices.at(id).deviceName().left(kPlrDeviceProductNameLength);
    return 0;
  };
  return s;
}

void plrSetDeviceSource(PlrDeviceSource source) {
  // Filling every gap before the source is stored lets readers call its members without testing
  // them, since calling an empty std::function throws.
  const PlrDeviceSource qt = plrQtDeviceSource();
  if (!source.audioDevices) source.audioDevices = qt.audioDevices;
  if (!source.cameras) source.cameras = qt.cameras;
  if (!source.defaultCamera) source.defaultCamera = qt.defaultCamera;
  if (!source.waveDeviceCount) source.waveDeviceCount = qt.waveDeviceCount;
  if (!source.waveDeviceName) source.waveDeviceName = qt.waveDeviceName;
  std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());
  sourceSlot() = std::move(source);
}

PlrDeviceSource plrDeviceSource() {
  // Hands out a copy, so a caller can go on using its functions after the lock is released, even
  // if the source is replaced meanwhile.
  std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());
  return sourceSlot();
}

std::recursive_mutex& plrDevicesLock() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

// ---- Model ------------------------------------------------------------------------------------------

PlrDevicesViewModel::PlrDevicesViewModel(QObject* parent) : QAbstractListModel(parent) {}

PlrDevicesViewModel::~PlrDevicesViewModel() = default;

int PlrDevicesViewModel::audioCount() const { return static_cast<int>(audioDevices_.size()); }
int PlrDevicesViewModel::cameraCount() const { return static_cast<int>(cameraDevices_.size()); }

int PlrDevicesViewModel::rowCount(const QModelIndex& parent) const {
  // The list is flat, so an entry has no children. The models made here fill only one of their two
  // lists, which makes the sum the length of that list, default entry included.
  if (parent.isValid()) return 0;
  std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());  // the refresh thread counts rows too
  return audioCount() + cameraCount();
}

QVariant PlrDevicesViewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int row = index.row();
  // The role picks the list and the row counts from 0 in that list; camera rows are not offset by
  // the audio entries.
  if (role == AudioRole && row >= 0 && row < audioCount()) return audioDevices_[row].name;
  if (role == CameraRole && row >= 0 && row < cameraCount()) return cameraDevices_[row].description;
  return {};
}

bool PlrDevicesViewModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  const int row = index.row();
  if (role == AudioRole || role == CameraRole) {
    const bool inList = row >= 0 && row < (role == AudioRole ? audioCount() : cameraCount());
    if (!index.isValid() || !inList) return false;
    if (role == AudioRole) audioDevices_[row].name = value.toString();
    else cameraDevices_[row].description = value.toString();
  }
  emit dataChanged(index, index, {role});
  return true;
}

QHash<int, QByteArray> PlrDevicesViewModel::roleNames() const { return {{AudioRole, "audio"}, {CameraRole, "camera"}}; }

void PlrDevicesViewModel::setSelectedIndex(int row) {
  // The row is stored unchecked; refreshAudioDevices treats one outside the list as no pick.
  selectedIndex_ = row;
  emit selectedIndexChanged();
}

void PlrDevicesViewModel::setSelectedCameraIndex(int row) {
  selectedCameraIndex_ = row;
  emit selectedCameraIndexChanged();
}

void PlrDevicesViewModel::populateAudioDevices(bool output) {
  // Leaves selectedIndex_ alone, so the caller has to select again afterwards: the old row may now
  // be another device or past the end.
  const QStringList names = plrDeviceSource().audioDevices(output);
  std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());
  beginResetModel();
  audioDevices_.clear();
  isOutput_ = output;
  audioDevices_.push_back({defaultEntryText()});
  for (const QString& name : names) {
    bool listed = false;
    // The scan includes the default entry. Names A, A, B give the rows default, A, B: B is in row
    // 2 but has device id 2, not 1, so a row cannot be turned into an id by subtracting one.
    for (const AudioEntry& e : audioDevices_) listed = listed || e.name == name;
    if (!listed) audioDevices_.push_back({name});
  }
  endResetModel();
}

void PlrDevicesViewModel::populateCameraDevices() {
  const PlrDeviceSource source = plrDeviceSource();
  const PlrCameraDevice defaultCamera = source.defaultCamera();
  const std::vector<PlrCameraDevice> cameras = source.cameras();
  std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());
  beginResetModel();
  cameraDevices_.clear();
  // Row 0 carries the default camera's real device name, so choosing the default entry still
  // yields a name to apply.
  cameraDevices_.push_back({defaultEntryText(), defaultCamera.deviceName});
  for (const PlrCameraDevice& c : cameras) {
    XLOGF_I("Camera Name: {}: Device name: {}", c.description.toStdString(), c.deviceName.toStdString());
    cameraDevices_.push_back({c.description, c.deviceName});
  }
  endResetModel();
}

void PlrDevicesViewModel::selectAudioRowByName(const QString& name) {
  int row = 0;
  if (!name.isEmpty()) {
    for (int i = 0; i < audioCount(); ++i) {
      if (audioDevices_[i].name == name) {
        row = i;
        break;
      }
    }
  }
  setSelectedIndex(row);
}

void PlrDevicesViewModel::selectAudioDevice(const QString& name) {
  // The name is kept even when no entry matches and row 0 is selected. A configured headset that
  // is unplugged at start-up is thus found again by the refresh after it is plugged in.
  configuredAudioDevice_ = name;
  selectAudioRowByName(name);
}

void PlrDevicesViewModel::selectCameraDevice(const QString& name) {
  configuredCameraDevice_ = name;
  int row = 0;
  if (!name.isEmpty() && !cameraDevices_.empty()) {
    // The default entry shares its device name with the default camera: the start-up selection names
    // the camera's own row.
    for (int i = 0; i < cameraCount(); ++i) {
      // Row 0 is compared with its own description here and so never matches.
      if (cameraDevices_[i].description != cameraDevices_[0].description && cameraDevices_[i].deviceName == name) {
        row = i;
        break;
      }
    }
  }
  setSelectedCameraIndex(row);
}

int PlrDevicesViewModel::getDeviceLineId(int row) const {
  // Rows 0 and 1 are answered without looking at the list, so row 1 gives 0 even before any device
  // is listed.
  if (row == 0) return -1;
  if (row == 1) return 0;
  QString name;
  bool output = true;
  {
    // Only the name and the direction are copied under this lock; the device table is queried
    // after the block.
    std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());
    if (row < 0 || row >= audioCount()) return -1;
    name = audioDevices_[row].name;
    output = isOutput_;
  }
  const PlrDeviceSource source = plrDeviceSource();
  const int count = source.waveDeviceCount(output);
  for (int id = 0; id < count; ++id) {
    QString product;
    const int mmr = source.waveDeviceName(output, id, &product);
    if (mmr != 0) {
      if (output) XLOG_E("waveOutGetDevCaps failed: mmr = %d", mmr);
      else XLOG_E("waveInGetDevCaps failed: mmr = %d", mmr);
      // One failing id ends the search with the default device; later ids are not tried.
      return -1;
    }
    // A replaced source may return a longer name, so the cut is repeated here. A 40-character
    // entry is matched by its first 31 characters, which is why the test is for a prefix and not
    // for equality.
    product = product.left(kPlrDeviceProductNameLength);
    // An unnamed device would match every entry.
    if (!product.isEmpty() && name.startsWith(product, Qt::CaseInsensitive)) return id;
  }
  return -1;
}

QString PlrDevicesViewModel::getCameraNameFromIndex(int row) const {
  QString name;
  {
    std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());
    if (row >= 0 && row < cameraCount()) name = cameraDevices_[row].deviceName;
  }
  XLOGF_D("GetCameraNameFromIndex: index: {}, name: {}", row, name.toStdString());
  return name;
}

bool PlrDevicesViewModel::onOwnThread(void (PlrDevicesViewModel::*fn)()) {
  // True tells the caller to carry on; false means the call was queued and the caller must return.
  // When the queued call runs, it is on the model's thread, gets true here and does the work.
  if (QThread::currentThread() == thread()) return true;
  QMetaObject::invokeMethod(this, [this, fn] { (this->*fn)(); }, Qt::QueuedConnection);
  return false;
}

void PlrDevicesViewModel::refreshAudioDevices() {
  if (!onOwnThread(&PlrDevicesViewModel::refreshAudioDevices)) return;
  std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());
  // The pick is remembered by name, before the rebuild, because rows shift: with default, A, B and
  // B selected, removing A moves B from row 2 to row 1. Row 0 is remembered as an empty name,
  // which selects row 0 again. The selection below goes through selectAudioRowByName, so an
  // unsaved pick does not overwrite the configured name.
  const QString remembered = selectedIndex_ > 0 && selectedIndex_ < audioCount() ? audioDevices_[selectedIndex_].name
                                                                                  : QString();
  populateAudioDevices(isOutput_);
  notifySettingsWindow(isOutput_);
  // A pick the user has not saved yet stays; otherwise the configured device is chosen again.
  selectAudioRowByName(confIsPropModified(isOutput_ ? kSpeakerKey : kMicrophoneKey) ? remembered
                                                                                      : configuredAudioDevice_);
  // Applied even when the same device stays selected, because its id may have changed: in the
  // example above B goes from id 1 to id 0.
  plrSetAudioDeviceId(getDeviceLineId(selectedIndex_), isOutput_);
}

void PlrDevicesViewModel::refreshCameraDevices() {
  if (!onOwnThread(&PlrDevicesViewModel::refreshCameraDevices)) return;
  std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());
  populateCameraDevices();
  notifySettingsWindow(isOutput_);
  int row = 0;
  for (int i = 0; i < cameraCount(); ++i) {
    // Row 0 can match here, unlike in selectCameraDevice: a configured camera that is also the
    // default one lands on the default entry. The device name applied below is the same either
    // way.
    if (cameraDevices_[i].deviceName == configuredCameraDevice_) {
      row = i;
      break;
    }
  }
  setSelectedCameraIndex(row);
  plrSetCameraName(getCameraNameFromIndex(selectedCameraIndex_));
}

void PlrDevicesViewModel::retranslateAudioDefault() {
  if (audioDevices_.empty()) return;
  // Only the text changes, so dataChanged is enough; a model reset is not needed and the selected
  // row stays.
  audioDevices_[0].name = defaultEntryText();
  emit dataChanged(index(0), index(0), {AudioRole});
}

void PlrDevicesViewModel::retranslateCameraDefault() {
  if (cameraDevices_.empty()) return;
  cameraDevices_[0].description = defaultEntryText();
  emit dataChanged(index(0), index(0), {CameraRole});
}

// ---- Module functions -------------------------------------------------------------------------------

void plrInitDevicesViewModels() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());
  // A second call changes nothing. The models belong to the thread that creates them, and
  // refreshes are posted to that thread, so this has to run on the main thread.
  if (ctx->outputDevicesModel) return;

  auto* speakers = new PlrDevicesViewModel();
  speakers->populateAudioDevices(true);
  publish("plrOutputDevicesModel", speakers);
  speakers->selectAudioDevice(QString::fromStdString(confGetString(kSpeakerKey)));
  audPlaybackSetDeviceId(speakers->getDeviceLineId(speakers->selectedIndex()));
  ctx->outputDevicesModel = speakers;

  auto* microphones = new PlrDevicesViewModel();
  microphones->populateAudioDevices(false);
  publish("plrInputDevicesModel", microphones);
  microphones->selectAudioDevice(QString::fromStdString(confGetString(kMicrophoneKey)));
  audCaptureSetDeviceId(microphones->getDeviceLineId(microphones->selectedIndex()));
  ctx->inputDevicesModel = microphones;

  auto* cameras = new PlrDevicesViewModel();
  cameras->populateCameraDevices();
  publish("plrCameraDevicesModel", cameras);
  cameras->selectCameraDevice(QString::fromStdString(confGetInstanceString("camera_device")));
  plrSetCameraName(cameras->getCameraNameFromIndex(cameras->selectedCameraIndex()));
  ctx->cameraDevicesModel = cameras;
  // Device changes reach the lists through the input framework's device-change callback; there is no
  // separate default-endpoint notice on this system.
}

void plrRefreshDevicesIfChanged(bool force) {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());
  const PlrDeviceSource source = plrDeviceSource();
  for (PlrDevicesViewModel* model : {ctx->inputDevicesModel, ctx->outputDevicesModel}) {
    if (!model) continue;
    // The extra one is the default entry: two devices make three rows. Only counts are compared,
    // so swapping one device for another goes unnoticed unless force is set, while two devices
    // sharing a name fill one row and cause a rebuild each time.
    if (force || source.audioDevices(model->isOutput()).size() + 1 != model->rowCount()) model->refreshAudioDevices();
  }
  if (PlrDevicesViewModel* cameras = ctx->cameraDevicesModel) {
    XLOG_I("Attach/detach for camera");
    cameras->refreshCameraDevices();
  }
}

void plrDestroyDevicesViewModels() {
  PlrContext* ctx = plrCtx();
  std::lock_guard<std::recursive_mutex> lock(plrDevicesLock());
  // The names must be the ones plrInitDevicesViewModels published. Pointers to the context's
  // fields let the loop reset them, and a null outputDevicesModel lets the models be created
  // again.
  const std::pair<const char*, PlrDevicesViewModel**> models[] = {{"plrOutputDevicesModel", &ctx->outputDevicesModel},
                                                                  {"plrInputDevicesModel", &ctx->inputDevicesModel},
                                                                  {"plrCameraDevicesModel", &ctx->cameraDevicesModel}};
  for (const auto& [name, model] : models) {
    if (!*model) continue;
    // QML has to let go of the model before it is deleted, or its bindings would be left with a
    // destroyed object.
    publish(name, nullptr);
    delete *model;
    *model = nullptr;
  }
}
