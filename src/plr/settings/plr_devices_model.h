// The host speakers, microphones and cameras the user can give the guest: one list model per kind for
// the settings page's combo boxes, each keeping its chosen device applied to the audio and camera
// devices. Row 0 of every list is the system's default device. QML reaches the texts through the role
// names "audio" (role 0) and "camera" (role 1).
//
// The lists are rebuilt on the main thread only: a refresh started on another thread posts the rebuild
// there, so QML never reads a list while it changes.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <mutex>
#include <vector>

// A host camera: its human-readable description and the stable device name the camera device uses.
struct PlrCameraDevice {
  QString description;
  QString deviceName;
};

// Where the device lists come from. The program reads Qt Multimedia's lists; tests script them.
struct PlrDeviceSource {
  // Audio devices (output: speakers, else microphones), named, in the audio module's numbering: the
  // device at position i is the audio module's device id i.
  std::function<QStringList(bool output)> audioDevices;
  std::function<std::vector<PlrCameraDevice>()> cameras;
  std::function<PlrCameraDevice()> defaultCamera;
  // The audio module's device table as getDeviceLineId reads it: the number of devices and the product
  // name of one id (0, or a non-zero failure code).
  std::function<int(bool output)> waveDeviceCount;
  std::function<int(bool output, int id, QString* productName)> waveDeviceName;
};
// Qt Multimedia's lists (the audio module numbers Qt's devices in the same order).
PlrDeviceSource plrQtDeviceSource();
// Replaces the source (tests); an empty member falls back to Qt's.
void plrSetDeviceSource(PlrDeviceSource source);
PlrDeviceSource plrDeviceSource();

// Guards every rebuild of the lists (recursive: a refresh holds it while the rebuild takes it again).
std::recursive_mutex& plrDevicesLock();

// Product names of the audio module's table are cut to this many characters.
inline constexpr int kPlrDeviceProductNameLength = 31;

class PlrDevicesViewModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int selectedIndex READ selectedIndex WRITE setSelectedIndex NOTIFY selectedIndexChanged)
  Q_PROPERTY(int selectedCameraIndex READ selectedCameraIndex WRITE setSelectedCameraIndex NOTIFY
                 selectedCameraIndexChanged)
 public:
  enum Role { AudioRole = 0, CameraRole = 1 };

  explicit PlrDevicesViewModel(QObject* parent = nullptr);
  ~PlrDevicesViewModel() override;

  // Audio entries plus camera entries for the invalid parent; 0 under a valid one.
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // Role 0 or 1 stores the text in that entry (false, nothing emitted, for a row outside its list);
  // every role then emits dataChanged for the index and returns true.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QHash<int, QByteArray> roleNames() const override;

  int selectedIndex() const { return selectedIndex_; }
  // Stores the row and always emits selectedIndexChanged.
  void setSelectedIndex(int row);
  int selectedCameraIndex() const { return selectedCameraIndex_; }
  void setSelectedCameraIndex(int row);
  bool isOutput() const { return isOutput_; }
  QString configuredAudioDevice() const { return configuredAudioDevice_; }
  QString configuredCameraDevice() const { return configuredCameraDevice_; }

  // Rebuilds the audio list from the source: the default entry, then each device name once. Main thread.
  void populateAudioDevices(bool output);
  // Rebuilds the camera list: the default entry with the default camera, then every camera. Main thread.
  void populateCameraDevices();
  // Remembers the configured name and selects its first exact match, or row 0.
  void selectAudioDevice(const QString& name);
  // Remembers the configured device name and selects the first camera other than the default entry
  // with that device name, or row 0.
  void selectCameraDevice(const QString& name);
  // The audio module's device id of a row: -1 for row 0, 0 for row 1, otherwise the first device whose
  // product name (cut to 31 characters) begins the entry's name, ignoring case; -1 when none does.
  Q_INVOKABLE int getDeviceLineId(int row) const;
  // The device name of the camera at the row ("" outside the list).
  Q_INVOKABLE QString getCameraNameFromIndex(int row) const;
  // Rebuild, re-select and apply the selection to the device; from another thread the work is posted to
  // the main thread.
  void refreshAudioDevices();
  void refreshCameraDevices();
  // Renames entry 0 to the translated default text after the translations were reloaded.
  void retranslateAudioDefault();
  void retranslateCameraDefault();

 signals:
  void selectedIndexChanged();
  void selectedCameraIndexChanged();

 private:
  struct AudioEntry {
    QString name;
  };
  struct CameraEntry {
    QString description;
    QString deviceName;
  };
  // Runs fn on the model's thread: at once there, else posted (dropped if the model is gone by then).
  bool onOwnThread(void (PlrDevicesViewModel::*fn)());
  void selectAudioRowByName(const QString& name);
  int audioCount() const;
  int cameraCount() const;

  std::vector<AudioEntry> audioDevices_;
  std::vector<CameraEntry> cameraDevices_;
  int selectedIndex_ = 0;
  int selectedCameraIndex_ = 0;
  QString configuredAudioDevice_;
  QString configuredCameraDevice_;
  bool isOutput_ = true;
};

// The refresh work of a device change: rebuilds a microphone or speaker list when forced or when the
// number of devices no longer matches it, and the camera list always. Runs on the caller's thread (a
// thread of its own); the rebuilds themselves go to the main thread.
void plrRefreshDevicesIfChanged(bool force);
// Deletes the three models and clears them from the context and from QML (tests).
void plrDestroyDevicesViewModels();
