// The "Gamepad" page of the settings window.
import QtQuick 2.15

PlrSettingsPage {
    objectName: "PlrGamepadSetting"
    pTitle: "Gamepad"
}
