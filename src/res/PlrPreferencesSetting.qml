// The "Preferences" page of the settings window.
import QtQuick 2.15

PlrSettingsPage {
    objectName: "PlrPreferencesSetting"
    pTitle: "Preferences"
}
