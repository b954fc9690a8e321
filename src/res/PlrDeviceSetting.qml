// The "Phone" page of the settings window.
import QtQuick 2.15

PlrSettingsPage {
    objectName: "PlrDeviceSetting"
    pTitle: "Phone"
}
