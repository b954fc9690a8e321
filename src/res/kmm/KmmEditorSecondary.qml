// The base of a control's further point (look-around, shoot, cancel area, hero): an item dragged on
// its own point properties, with an optional key field. Its delete button switches its flag off
// (`pSwitch`, which makes the owner drop it) or, without a flag, sets its point to `pUnsetValue`.
import QtQuick 2.15

KmmEditorItem {
    id: iPoint

    property string pKeyProperty: ""
    property string pSwitch: ""
    property string pLabel: ""
    // A word under the face (a point that is not set); the face keeps its size, so the point under
    // the pointer stays there while it is dragged.
    property string pNote: ""
    property real pUnsetValue: 0
    pSettingsComponent: null
    pLayer: -0.5

    function fDelete() {
        if (!pKmmControl)
            return
        if (pSwitch !== "") {
            pKmmControl[pSwitch] = false
        } else {
            pKmmControl[pXProperty] = pUnsetValue
            pKmmControl[pYProperty] = pUnsetValue
        }
    }

    Rectangle {
        objectName: "secondaryFace"
        width: Math.max(36, iRow.width + 12)
        height: 36
        radius: 18
        color: Qt.rgba(0.03, 0.04, 0.12, 0.6)
        border.color: UiTheme.colors.accentHover
        border.width: 2
        Text {
            objectName: "secondaryNote"
            visible: iPoint.pNote !== ""
            text: iPoint.pNote
            anchors.horizontalCenter: parent.horizontalCenter
            y: parent.height + 2
            color: UiTheme.colors.primary10
            font: UiTheme.fonts.bodySmall
            style: Text.Outline
            styleColor: Qt.rgba(0.03, 0.04, 0.12, 0.8)
        }
        Row {
            id: iRow
            anchors.centerIn: parent
            spacing: 4
            Text {
                text: iPoint.pLabel
                visible: text !== ""
                anchors.verticalCenter: parent.verticalCenter
                color: UiTheme.colors.primary10
                font: UiTheme.fonts.buttonSmall
            }
            KmmKeyField {
                visible: iPoint.pKeyProperty !== ""
                pControl: visible ? iPoint.pKmmControl : null
                pKeyProperty: iPoint.pKeyProperty !== "" ? iPoint.pKeyProperty : "key"
                pGamepad: iPoint.pGamepad
            }
        }
    }
}
