// The "About" page of the settings window.
import QtQuick 2.15

PlrSettingsPage {
    objectName: "PlrAboutSetting"
    pTitle: "About"
}
