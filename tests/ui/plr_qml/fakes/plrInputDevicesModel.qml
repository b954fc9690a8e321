// The player's audio device list for tests: row 0 is the default device.
import QtQuick 2.15

ListModel {
    property int selectedIndex: 0
    ListElement { audio: "System default" }
    ListElement { audio: "Microphone (Built-in)" }
}
