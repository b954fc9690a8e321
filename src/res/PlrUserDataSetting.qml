// The "User data" page of the settings window.
import QtQuick 2.15

PlrSettingsPage {
    objectName: "PlrUserDataSetting"
    pTitle: "User data"
}
