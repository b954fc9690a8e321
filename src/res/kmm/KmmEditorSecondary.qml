// The base of a control's further point (look-around, shoot, cancel area, hero): an item dragged on
// its own point properties, with an optional key field. Its delete button switches its flag off
// (`pSwitch`, which makes the owner drop it) or, without a flag, sets its point to `pUnsetValue`.
// A point that is not set (-1) shows beside its control, marked so, and is set by a drag: what the
// item shows is what the scheme holds.
import QtQuick 2.15
import "KmmControlSettings.js" as Settings

KmmEditorItem {
    id: iPoint

    property string pKeyProperty: ""
    property string pSwitch: ""
    property string pLabel: ""
    readonly property bool pUnset: pKmmControl !== null && (pKmmControl[pXProperty] < 0 || pKmmControl[pYProperty] < 0)
    // A word under the face (a point that is not set); the face keeps its size, so the point under
    // the pointer stays there while it is dragged.
    property string pNote: pUnset ? qsTr("not set") : ""
    property real pUnsetValue: 0
    // How far above (or, near the top, below) its control an unset point waits, in percent of the height.
    readonly property real pUnsetGap: Settings.pointGap
    pSettingsComponent: null
    pLayer: -0.5
    opacity: pUnset ? 0.7 : 1

    // Read from the control, not from pUnset: a change handler may run before that binding follows.
    function fShownPoint() {
        var c = pKmmControl
        var px = Number(c[pXProperty]), py = Number(c[pYProperty])
        if (px >= 0 && py >= 0)
            return { x: px, y: py }
        return Settings.besideSpot(c, pXProperty)
    }
    // Set, unset or moved from elsewhere (the settings panel, its control dragged): it stands anew.
    Connections {
        target: iPoint.pKmmControl
        ignoreUnknownSignals: true
        function onXChanged() { iPoint.fLoadControlProp(iPoint.pGamepad) }
        function onYChanged() { iPoint.fLoadControlProp(iPoint.pGamepad) }
        function onOriginXChanged() { iPoint.fLoadControlProp(iPoint.pGamepad) }
        function onOriginYChanged() { iPoint.fLoadControlProp(iPoint.pGamepad) }
        function onCancelXChanged() { iPoint.fLoadControlProp(iPoint.pGamepad) }
        function onCancelYChanged() { iPoint.fLoadControlProp(iPoint.pGamepad) }
        function onLookAroundXChanged() { iPoint.fLoadControlProp(iPoint.pGamepad) }
        function onLookAroundYChanged() { iPoint.fLoadControlProp(iPoint.pGamepad) }
        function onLButtonXChanged() { iPoint.fLoadControlProp(iPoint.pGamepad) }
        function onLButtonYChanged() { iPoint.fLoadControlProp(iPoint.pGamepad) }
    }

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
