// The "Shortcuts" page of the settings window.
import QtQuick 2.15

PlrSettingsPage {
    objectName: "PlrShortcutsSetting"
    pTitle: "Shortcuts"
}
