// Lies over the game picture while the script editor is open, so that the pointer there is reported
// (the modal script editor blocks the player's own windows). Clear under a compositing manager;
// without one it shows the editor's still picture of the game. It never takes the focus.
import QtQuick 2.15
import QtQuick.Window 2.15

Window {
    property string pStillGrab: ""

    objectName: "scriptPickSurface"
    title: qsTr("Pick a point")
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowDoesNotAcceptFocus
    color: pStillGrab !== "" ? "black" : "transparent"

    Image {
        objectName: "stillGrab"
        anchors.fill: parent
        source: pStillGrab
        cache: false
        fillMode: Image.Stretch
    }
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.color: UiTheme.colors.accentNormal
        border.width: 1
    }
}
