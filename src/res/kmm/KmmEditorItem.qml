// The base of the editor's visual items: stands centred on its control's point (percent of the
// editor's canvas), is dragged to move the point, and has delete and settings buttons. A type gives
// its face (the children) and, when its point is not "x"/"y", the names of the point's properties.
import QtQuick 2.15
import QtQuick.Window 2.15

Item {
    id: iItem

    property QtObject pKmmControl: null
    // The control that holds the point (a Swipe group gives one of its four).
    property QtObject pPointControl: pKmmControl
    property string pXProperty: "x"
    property string pYProperty: "y"
    property bool pGamepad: false
    // The settings window its settings button opens (none on a further point's item).
    property Component pSettingsComponent: Component { KmmControlSettingsWindow {} }
    // Whether its delete button shows (a point its control cannot be without has none).
    property bool pDeletable: true
    // A Tap made by a click on the canvas goes again when it is left without keys.
    property bool pRemoveIfEmpty: false
    property real pPosX: 0
    property real pPosY: 0
    readonly property rect pCanvas: Window.window && Window.window.pCanvasRect !== undefined ? Window.window.pCanvasRect
                                                                                             : Qt.rect(0, 0, 0, 0)
    default property alias pFace: iFace.data
    readonly property alias pDragging: iDrag.drag.active

    // The key field of the item that has the focus: it takes the gamepad combinations held.
    property Item pFocusedKeyField: null

    signal loaded()

    function fAssignGamepadKey(text) {
        if (pFocusedKeyField)
            pFocusedKeyField.fWrite(text, 1)
    }

    // The view reads its control again (keyboard or gamepad bindings).
    function fLoadControlProp(gamepadTabSelected) {
        pGamepad = gamepadTabSelected === true
        if (pPointControl) {
            var p = fShownPoint()
            pPosX = p.x
            pPosY = p.y
        }
        loaded()
    }
    // Where the item stands (percent of the canvas): its control's point; a point that may be unset
    // shows its item elsewhere while it is.
    function fShownPoint() {
        return { x: Number(pPointControl[pXProperty]), y: Number(pPointControl[pYProperty]) }
    }
    // The canvas point (percent, clamped to the canvas) under the item's centre; null without a canvas.
    function fCanvasPoint() {
        if (pCanvas.width <= 0 || pCanvas.height <= 0)
            return null
        return { x: Math.max(0, Math.min(100, (x + width / 2 - pCanvas.x) * 100 / pCanvas.width)),
                 y: Math.max(0, Math.min(100, (y + height / 2 - pCanvas.y) * 100 / pCanvas.height)) }
    }
    // Puts the item's point at (px, py) percent of the canvas (a type with several controls moves them
    // all); with pKeepFaceInside, where its whole face stays on the picture.
    function fMoveTo(px, py) {
        if (!pPointControl)
            return
        var p = fKeepWhole(px, py, [])
        pPosX = p.x
        pPosY = p.y
        pPointControl[pXProperty] = p.x
        pPointControl[pYProperty] = p.y
    }
    // A type whose face holds fields and buttons around its point (a ring, a Swipe's cross, a Zoom)
    // keeps the whole face on the canvas, in reach and clear of the side panel: dropped, dragged, or
    // grown by a larger radius. A plain point (a Tap, a hero) may stand right at the picture's edge.
    property bool pKeepFaceInside: false
    function fKeepFaceOnPicture() {
        if (!pPointControl || pDragging || iItem.pUnset === true)
            return
        var p = fKeepWhole(pPosX, pPosY, [])
        if (Math.abs(p.x - pPosX) > 1e-9 || Math.abs(p.y - pPosY) > 1e-9)
            fMoveTo(pPosX, pPosY)
    }
    // Its face follows the radius: raised in the settings, the face may reach past the picture's edge.
    Connections {
        target: iItem.pKmmControl
        ignoreUnknownSignals: true
        function onRadiusChanged() { Qt.callLater(iItem.fKeepFaceOnPicture) }
    }
    // Where (px, py) may stand so that the item moves as a whole: every further point at its offset
    // ({dx, dy}, percent) stays on the picture, and the face too with pKeepFaceInside. An edge no place
    // satisfies is left to the picture's own bounds.
    function fKeepWhole(px, py, offsets) {
        var mx = 0, my = 0
        // The delete and settings buttons stand 6 pixels out of the face's top corners.
        if (pKeepFaceInside && pCanvas.width > 0 && pCanvas.height > 0) {
            mx = (width / 2 + 6) * 100 / pCanvas.width
            my = (height / 2 + 6) * 100 / pCanvas.height
        }
        var lowX = 0, highX = 100, lowY = 0, highY = 100
        for (var k = 0; k < offsets.length; ++k) {
            lowX = Math.max(lowX, -offsets[k].dx)
            highX = Math.min(highX, 100 - offsets[k].dx)
            lowY = Math.max(lowY, -offsets[k].dy)
            highY = Math.min(highY, 100 - offsets[k].dy)
        }
        if (Math.max(lowX, mx) <= Math.min(highX, 100 - mx)) {
            lowX = Math.max(lowX, mx)
            highX = Math.min(highX, 100 - mx)
        }
        if (Math.max(lowY, my) <= Math.min(highY, 100 - my)) {
            lowY = Math.max(lowY, my)
            highY = Math.min(highY, 100 - my)
        }
        return { x: lowX <= highX ? Math.max(lowX, Math.min(highX, px)) : px,
                 y: lowY <= highY ? Math.max(lowY, Math.min(highY, py)) : py }
    }
    // A control just made for the item stands at (px, py); a type whose further points start apart
    // from the first places them here.
    function fPlaceNew(px, py) {
        fMoveTo(px, py)
    }
    // Writes the point the item stands on back into its control.
    function fStorePoint() {
        var p = fCanvasPoint()
        if (p)
            fMoveTo(p.x, p.y)
    }
    // The visible key field at (px, py) of the item, or null. Every child under the point is looked
    // into, topmost first: childAt gives only the topmost, and a face made of layers that each fill
    // it (a Swipe's four directions) hides the fields of the lower layers from it.
    function fKeyFieldAt(px, py) {
        return fKeyFieldIn(iFace, iItem.mapToItem(iFace, px, py))
    }
    function fKeyFieldIn(item, p) {
        for (var i = item.children.length - 1; i >= 0; --i) {
            var child = item.children[i]
            var q = item.mapToItem(child, p.x, p.y)
            if (!child.visible || q.x < 0 || q.y < 0 || q.x >= child.width || q.y >= child.height)
                continue
            if (child.objectName === "keyField")
                return child
            var found = fKeyFieldIn(child, q)
            if (found)
                return found
        }
        return null
    }
    // The controls its settings apply to (a Swipe's directions share theirs).
    function fControls() {
        return pKmmControl ? [pKmmControl] : []
    }
    // The settings window, beside the item: one per control, brought to the front when asked for again,
    // and closed when the control goes (deleted, or its scheme left), its edits already in the control.
    property var pSettingsPanel: null
    function fOpenSettings() {
        if (pSettingsPanel) {
            pSettingsPanel.raise()
            pSettingsPanel.requestActivate()
            return pSettingsPanel
        }
        if (!pSettingsComponent || !pKmmControl)
            return null
        var panel = pSettingsComponent.createObject(iItem.Window.window, { pKmmControl: iItem.pKmmControl, pKmmControls: fControls(),
                                                                          pEditor: iItem.Window.window, pAnchor: iItem })
        // A control added or removed while the panel is open (a Swipe's direction) joins or leaves it.
        if (panel)
            panel.pKmmControls = Qt.binding(function() { return iItem.fControls() })
        pSettingsPanel = panel
        return panel
    }
    Component.onDestruction: {
        if (pSettingsPanel)
            pSettingsPanel.close()
    }
    function fDelete() {
        if (pKmmControl)
            kmmBackend.kmmEditorDeleteControl(pKmmControl)
    }

    width: iFace.childrenRect.width
    height: iFace.childrenRect.height
    // Bound to the point; a drag moves the item by hand, and the binding comes back at the release.
    function fBindPosition() {
        x = Qt.binding(function() { return iItem.pCanvas.x + iItem.pCanvas.width * iItem.pPosX / 100 - iItem.width / 2 })
        y = Qt.binding(function() { return iItem.pCanvas.y + iItem.pCanvas.height * iItem.pPosY / 100 - iItem.height / 2 })
    }
    Component.onCompleted: fBindPosition()
    // Further points (heroes, cancel areas, look-around and shoot points) lie under the controls' own
    // faces unless they are dragged: a hero standing on another control's key field leaves it in reach.
    property real pLayer: 0
    z: pDragging ? 3 : (iHover.hovered ? 2 : 1) + pLayer

    HoverHandler { id: iHover }

    MouseArea {
        id: iDrag
        anchors.fill: parent
        // A drag undone by Escape lets go of the item until the button is released.
        drag.target: iItem.pDragAborted ? null : iItem
        drag.threshold: 2
        // Not smoothed: the move below the threshold counts too, so the grabbed point stays under the
        // pointer (smoothed, the item lagged by the threshold's step).
        drag.smoothed: false
        // The point follows the item while it is dragged: the scheme being edited holds what the
        // user sees at every moment (a close that comes before the release finds the edit). A drag cut
        // short (Escape, the grab taken away, the window losing the focus) puts the item back where it
        // began.
        onPositionChanged: if (drag.active && !iItem.pDragAborted) iItem.fStorePoint()
        onPressed: iItem.pDragAborted = false
        onReleased: {
            if (iItem.pDragAborted) {
                iItem.pDragAborted = false
                iItem.fBindPosition()
                return
            }
            fEndDrag()
        }
        onCanceled: {
            iItem.pDragAborted = false
            iItem.fCancelDrag()
        }
        function fEndDrag() {
            iItem.pDragStart = null
            if (iItem.x !== iItem.pCanvas.x + iItem.pCanvas.width * iItem.pPosX / 100 - iItem.width / 2
                    || iItem.y !== iItem.pCanvas.y + iItem.pCanvas.height * iItem.pPosY / 100 - iItem.height / 2)
                iItem.fStorePoint()
            iItem.fBindPosition()
        }
        // A click on a key field gives it the focus (its press came here, so that a drag moves the
        // item); elsewhere the item takes it.
        onClicked: {
            var field = iItem.fKeyFieldAt(mouse.x, mouse.y)
            if (field)
                field.forceActiveFocus()
            else
                iItem.forceActiveFocus()
        }
    }
    Item {
        id: iFace
    }

    // The point a drag began at, until the drag ends; the item takes the focus then, so that Escape
    // reaches it whatever had the focus before.
    property var pDragStart: null
    onPDraggingChanged: {
        if (pDragging && pPointControl) {
            pDragStart = { x: pPosX, y: pPosY }
            // A key field of the item keeps it: Escape comes up from it too.
            if (!fHoldsFocus())
                forceActiveFocus()
        }
    }
    function fHoldsFocus() {
        for (var p = Window.activeFocusItem; p; p = p.parent)
            if (p === iItem)
                return true
        return false
    }
    function fCancelDrag() {
        var start = pDragStart
        pDragStart = null
        if (start)
            fMoveTo(start.x, start.y)
        fBindPosition()
    }
    // Escape while dragging: the drag is undone, and the press held on moves nothing more.
    property bool pDragAborted: false
    function fAbortDrag() {
        if (pDragStart === null)
            return false
        pDragAborted = iDrag.pressed
        fCancelDrag()
        return true
    }
    Keys.onEscapePressed: event.accepted = fAbortDrag()
    Connections {
        target: iItem.Window.window
        function onActiveChanged() {
            if (iItem.Window.window && !iItem.Window.window.active)
                iItem.fAbortDrag()
        }
    }
    // Delete and settings, at the top corners while the pointer is over the item.
    Rectangle {
        objectName: "deleteButton"
        visible: iHover.hovered && !iItem.pDragging && iItem.pDeletable
        width: 16; height: 16; radius: 8
        x: iItem.width - 10; y: -6
        color: UiTheme.colors.primary60
        border.color: UiTheme.colors.primary20
        Text { anchors.centerIn: parent; text: "\u00d7"; color: UiTheme.colors.primary10; font: UiTheme.fonts.buttonSmall }
        MouseArea { anchors.fill: parent; onClicked: iItem.fDelete() }
    }
    Rectangle {
        objectName: "settingsButton"
        visible: iHover.hovered && !iItem.pDragging && iItem.pSettingsComponent !== null
        width: 16; height: 16; radius: 8
        x: -6; y: -6
        color: UiTheme.colors.primary60
        border.color: UiTheme.colors.primary20
        Text { anchors.centerIn: parent; text: "\u2699"; color: UiTheme.colors.primary10; font: UiTheme.fonts.buttonSmall }
        MouseArea {
            anchors.fill: parent
            onClicked: iItem.fOpenSettings()
        }
    }
}
