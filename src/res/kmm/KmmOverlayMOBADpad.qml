// The movement pad of click-to-move games: one picture, 65 units square.
import QtQuick 2.15

Image {
    property real controlOpacity: 1.0
    property real pScreenWidth: 1920
    property real pScalingFactor: 1.0
    readonly property real pUnit: pScreenWidth / (pScalingFactor * 1920)

    source: "qrc:/qrcAssets/Imap_MOBADpad.png"
    width: 65 * pUnit
    height: 65 * pUnit
    sourceSize: Qt.size(width, height)
    opacity: controlOpacity
}
