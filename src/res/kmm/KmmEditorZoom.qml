// A Zoom: two fingers pinch in or out between its two points; the item stands on the first with the
// in and out keys, the second is a handle of its own.
import QtQuick 2.15

KmmEditorItem {
    id: iZoom
    pXProperty: "x1"
    pYProperty: "y1"

    // How far a new Zoom's second point stands from its first, in percent of the width: two fingers on
    // one point pinch nothing.
    readonly property real pNewSpan: 15

    // A new Zoom's second point stands beside the first, to its right or, near the right edge, its left.
    function fPlaceNew(px, py) {
        var c = pKmmControl
        if (!c)
            return
        c.x1 = px
        c.y1 = py
        c.x2 = px + pNewSpan <= 100 ? px + pNewSpan : px - pNewSpan
        c.y2 = py
        fMoveTo(px, py)
    }
    // The second point moves with the first, at its offset: at an edge the Zoom stops as a whole.
    function fMoveTo(px, py) {
        var c = pKmmControl
        if (!c)
            return
        var dx = c.x2 - c.x1, dy = c.y2 - c.y1
        var p = fKeepWhole(px, py, [{ dx: dx, dy: dy }])
        pPosX = p.x
        pPosY = p.y
        c.x1 = p.x
        c.y1 = p.y
        c.x2 = p.x + dx
        c.y2 = p.y + dy
    }
    pKeepFaceInside: true

    Rectangle {
        objectName: "zoomFace"
        width: iKeys.width + 16
        height: iKeys.height + 16
        radius: 12
        color: Qt.rgba(0.03, 0.04, 0.12, 0.75)
        border.color: UiTheme.colors.accentNormal
        border.width: 2
        Column {
            id: iKeys
            anchors.centerIn: parent
            spacing: 4
            Row {
                spacing: 4
                Text { text: "+"; width: 12; color: UiTheme.colors.primary10; font: UiTheme.fonts.buttonMedium; anchors.verticalCenter: parent.verticalCenter }
                KmmKeyField { pControl: iZoom.pKmmControl; pKeyProperty: "keyIn"; pGamepad: iZoom.pGamepad }
            }
            Row {
                spacing: 4
                Text { text: "\u2212"; width: 12; color: UiTheme.colors.primary10; font: UiTheme.fonts.buttonMedium; anchors.verticalCenter: parent.verticalCenter }
                KmmKeyField { pControl: iZoom.pKmmControl; pKeyProperty: "keyOut"; pGamepad: iZoom.pGamepad }
            }
        }
    }
    KmmEditorHandle {
        objectName: "zoomSecondPoint"
        pItem: iZoom
        pControl: iZoom.pKmmControl
        pXProperty: "x2"
        pYProperty: "y2"
        pText: "2"
    }
}
