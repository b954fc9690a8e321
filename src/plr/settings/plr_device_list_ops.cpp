// What the settings actions ask of the audio and camera device lists; before the lists are made (null)
// row 0 is the default device (-1) and row 1 the first device (0), and nothing is selected.
#include "plr/plr.h"
#include "plr/settings/plr_devices_model.h"
#include "plr/settings/plr_settings.h"

void plrDeviceListSelectAudio(PlrDevicesViewModel* model, const QString& name) {
  if (model) model->selectAudioDevice(name);
}

int plrDeviceListLineId(PlrDevicesViewModel* model, int row) {
  if (model) return model->getDeviceLineId(row);
  return row == 1 ? 0 : -1;
}

void plrDeviceListSelectCamera(PlrDevicesViewModel* model, const QString& name) {
  if (model) model->selectCameraDevice(name);
}

QString plrDeviceListCameraName(PlrDevicesViewModel* model, int row) {
  return model ? model->getCameraNameFromIndex(row) : QString();
}
