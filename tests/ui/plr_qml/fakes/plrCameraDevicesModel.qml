// The player's camera list for tests: row 0 is the default device.
import QtQuick 2.15

ListModel {
    property int selectedCameraIndex: 0
    ListElement { camera: "System default" }
    ListElement { camera: "Front Camera" }
    ListElement { camera: "USB Camera" }
}
