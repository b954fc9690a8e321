// A repeated Tap: taps on a point again and again while its key is held.
import QtQuick 2.15

KmmEditorItem {
    id: iTap

    Rectangle {
        objectName: "tapRepeatFace"
        width: Math.max(44, iKey.width + 14)
        height: 44
        radius: height / 2
        color: Qt.rgba(0.03, 0.04, 0.12, 0.75)
        border.color: UiTheme.colors.accentNormal
        border.width: 2
        Rectangle {
            anchors.fill: parent
            anchors.margins: 4
            radius: height / 2
            color: "transparent"
            border.color: UiTheme.colors.accentHover
            border.width: 1
        }
        KmmKeyField {
            id: iKey
            anchors.centerIn: parent
            pControl: iTap.pKmmControl
            pGamepad: iTap.pGamepad
        }
    }
}
