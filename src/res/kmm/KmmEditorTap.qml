// A Tap: one finger on a point while its key is held.
import QtQuick 2.15

KmmEditorItem {
    id: iTap

    Rectangle {
        objectName: "tapFace"
        width: Math.max(40, iKey.width + 14)
        height: 40
        radius: height / 2
        color: Qt.rgba(0.03, 0.04, 0.12, 0.75)
        border.color: UiTheme.colors.accentNormal
        border.width: 2
        KmmKeyField {
            id: iKey
            anchors.centerIn: parent
            pControl: iTap.pKmmControl
            pGamepad: iTap.pGamepad
            onLeftEmpty: if (iTap.pRemoveIfEmpty) iTap.fDelete()
        }
    }
}
