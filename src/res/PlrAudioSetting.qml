// The "Devices" page of the settings window.
import QtQuick 2.15

PlrSettingsPage {
    objectName: "PlrAudioSetting"
    pTitle: "Devices"
}
