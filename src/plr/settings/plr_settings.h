// Inside the settings pages' actions: what they ask of the audio and camera device lists. Not part of
// the module's interface.
#pragma once

#include "plr/plr.h"

// ---- Settings page actions ----
// What the actions ask of a device list (null when the list is not made): select by name, the
// audio device id of a row (row 0 the default device -1, row 1 the first device 0), the camera name
// of a row.
void plrDeviceListSelectAudio(PlrDevicesViewModel* model, const QString& name);
int plrDeviceListLineId(PlrDevicesViewModel* model, int row);
void plrDeviceListSelectCamera(PlrDevicesViewModel* model, const QString& name);
QString plrDeviceListCameraName(PlrDevicesViewModel* model, int row);
