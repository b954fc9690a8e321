// The "Advanced" page of the settings window.
import QtQuick 2.15

PlrSettingsPage {
    objectName: "PlrAdvancedSetting"
    pTitle: "Advanced"
}
