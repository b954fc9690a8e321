// A further point of an item's control, drawn where it stands on the canvas and dragged on its own
// properties (clamped to the canvas). It leaves its item's face, so the item stays centred on its
// main point.
import QtQuick 2.15
import QtQuick.Window 2.15

Rectangle {
    id: iHandle

    property Item pItem: null
    property QtObject pControl: null
    property string pXProperty: ""
    property string pYProperty: ""
    property real pPosX: pControl ? Number(pControl[pXProperty]) : 0
    property real pPosY: pControl ? Number(pControl[pYProperty]) : 0
    property alias pText: iLabel.text
    // Part of what its control draws: the control's settings window leaves it in view.
    readonly property bool pFurtherPoint: true

    function fBindPosition() {
        x = Qt.binding(function() { return iHandle.pItem ? iHandle.pItem.pCanvas.x + iHandle.pItem.pCanvas.width * iHandle.pPosX / 100 - iHandle.pItem.x - iHandle.width / 2 : 0 })
        y = Qt.binding(function() { return iHandle.pItem ? iHandle.pItem.pCanvas.y + iHandle.pItem.pCanvas.height * iHandle.pPosY / 100 - iHandle.pItem.y - iHandle.height / 2 : 0 })
    }
    function fStorePoint() {
        var c = pItem ? pItem.pCanvas : null
        if (!pControl || !c || c.width <= 0 || c.height <= 0)
            return
        pControl[pXProperty] = Math.max(0, Math.min(100, (pItem.x + x + width / 2 - c.x) * 100 / c.width))
        pControl[pYProperty] = Math.max(0, Math.min(100, (pItem.y + y + height / 2 - c.y) * 100 / c.height))
        pPosX = Qt.binding(function() { return iHandle.pControl ? Number(iHandle.pControl[iHandle.pXProperty]) : 0 })
        pPosY = Qt.binding(function() { return iHandle.pControl ? Number(iHandle.pControl[iHandle.pYProperty]) : 0 })
    }

    Component.onCompleted: {
        if (pItem)
            parent = pItem
        fBindPosition()
    }
    width: Math.max(24, iLabel.implicitWidth + 10)
    height: 24
    radius: 12
    color: Qt.rgba(0.03, 0.04, 0.12, 0.75)
    border.color: UiTheme.colors.accentHover
    border.width: 2
    Text {
        id: iLabel
        anchors.centerIn: parent
        color: UiTheme.colors.primary10
        font: UiTheme.fonts.buttonSmall
    }
    MouseArea {
        id: iHandleMouse
        anchors.fill: parent
        drag.target: iHandle.pDragAborted ? null : iHandle
        drag.threshold: 2
        // Not smoothed: the move below the threshold counts too, so the grabbed point stays under the
        // pointer (smoothed, the item lagged by the threshold's step).
        drag.smoothed: false
        // The point follows the handle while it is dragged; a drag cut short (Escape, the grab taken
        // away, the window losing the focus) puts it back where it began.
        onPositionChanged: if (drag.active && !iHandle.pDragAborted) iHandle.fStorePoint()
        onPressed: iHandle.pDragAborted = false
        onReleased: {
            if (iHandle.pDragAborted) {
                iHandle.pDragAborted = false
                iHandle.fBindPosition()
                return
            }
            fEndDrag()
        }
        onCanceled: {
            iHandle.pDragAborted = false
            iHandle.fCancelDrag()
        }
        function fEndDrag() {
            iHandle.pDragStart = null
            iHandle.fStorePoint()
            iHandle.fBindPosition()
        }
    }
    property var pDragStart: null
    Connections {
        target: iHandleMouse.drag
        function onActiveChanged() {
            if (iHandleMouse.drag.active && iHandle.pControl) {
                iHandle.pDragStart = { x: iHandle.pControl[iHandle.pXProperty], y: iHandle.pControl[iHandle.pYProperty] }
                iHandle.forceActiveFocus()
            }
        }
    }
    function fCancelDrag() {
        var start = pDragStart
        pDragStart = null
        if (start && pControl) {
            pControl[pXProperty] = start.x
            pControl[pYProperty] = start.y
            pPosX = Qt.binding(function() { return iHandle.pControl ? Number(iHandle.pControl[iHandle.pXProperty]) : 0 })
            pPosY = Qt.binding(function() { return iHandle.pControl ? Number(iHandle.pControl[iHandle.pYProperty]) : 0 })
        }
        fBindPosition()
    }
    // Escape while dragging: the drag is undone, and the press held on moves nothing more.
    property bool pDragAborted: false
    function fAbortDrag() {
        if (pDragStart === null)
            return false
        pDragAborted = iHandleMouse.pressed
        fCancelDrag()
        return true
    }
    Keys.onEscapePressed: event.accepted = fAbortDrag()
    Connections {
        target: iHandle.Window.window
        function onActiveChanged() {
            if (iHandle.Window.window && !iHandle.Window.window.active)
                iHandle.fAbortDrag()
        }
    }
}
