// The "Game settings" page of the settings window.
import QtQuick 2.15

PlrSettingsPage {
    objectName: "PlrGameSetting"
    pTitle: "Game settings"
}
