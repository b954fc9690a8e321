// The Swipe controls of one start point: up to four, one per direction, each an arrow with its key.
// A direction is added with the "+" at its side (a new Swipe control from the start point) and
// removed with the "×" beside its key; the item goes with its last control.
import QtQuick 2.15

KmmEditorItem {
    id: iSwipe

    property QtObject pKmmControlUp: null
    property QtObject pKmmControlDown: null
    property QtObject pKmmControlLeft: null
    property QtObject pKmmControlRight: null
    readonly property var pSlots: [pKmmControlUp, pKmmControlDown, pKmmControlLeft, pKmmControlRight]
    readonly property var pSlotProperties: ["pKmmControlUp", "pKmmControlDown", "pKmmControlLeft", "pKmmControlRight"]
    readonly property var pSlotTypes: ["SwipeUp", "SwipeDown", "SwipeLeft", "SwipeRight"]
    // Side of each direction, and the end a new direction gets (percent from the start).
    readonly property var pSides: [{ dx: 0, dy: -1 }, { dx: 0, dy: 1 }, { dx: -1, dy: 0 }, { dx: 1, dy: 0 }]
    readonly property real pNewLength: 10
    readonly property real pArm: 46

    pKmmControl: pKmmControlUp || pKmmControlDown || pKmmControlLeft || pKmmControlRight
    pXProperty: "x1"
    pYProperty: "y1"

    // Every direction starts at (px, py); its end keeps its offset. The cross stays whole on the
    // picture: the start stops where an arm's end, or the face with its keys and "+", would leave it.
    pKeepFaceInside: true
    function fMoveTo(px, py) {
        var offsets = []
        for (var k = 0; k < pSlots.length; ++k)
            if (pSlots[k])
                offsets.push({ dx: pSlots[k].x2 - pSlots[k].x1, dy: pSlots[k].y2 - pSlots[k].y1 })
        var p = fKeepWhole(px, py, offsets)
        px = p.x
        py = p.y
        pPosX = px
        pPosY = py
        for (var i = 0; i < pSlots.length; ++i) {
            var c = pSlots[i]
            if (!c)
                continue
            var dx = c.x2 - c.x1, dy = c.y2 - c.y1
            c.x1 = px
            c.y1 = py
            c.x2 = px + dx
            c.y2 = py + dy
        }
    }
    // The settings the directions share: a change in the panel goes into every one.
    readonly property var pShared: ["speed", "hold", "showOnOverlay"]
    function fControls() {
        return pSlots.filter(function(c) { return c !== null })
    }
    // A new Swipe control for direction `slot`, from the start point, with the group's settings.
    function fAddDirection(slot) {
        if (pSlots[slot])
            return
        var model = pKmmControl
        kmmBackend.getNewControl(iSwipe, pSlotTypes[slot])
        var c = pSlots[slot]
        if (!c)
            return
        c.x1 = pPosX
        c.y1 = pPosY
        c.x2 = pPosX + pSides[slot].dx * pNewLength
        c.y2 = pPosY + pSides[slot].dy * pNewLength
        if (model)
            for (var i = 0; i < pShared.length; ++i)
                c[pShared[i]] = model[pShared[i]]
        // The new arm may reach past the edge: the cross moves back onto the picture.
        fMoveTo(pPosX, pPosY)
    }
    // A new Swipe: its four directions from the dropped point.
    function fPlaceNew(px, py) {
        pPosX = px
        pPosY = py
        for (var i = 0; i < 4; ++i)
            fAddDirection(i)
    }
    function fRemoveDirection(slot) {
        var c = pSlots[slot]
        if (!c)
            return
        // The slot lets go first: its control is freed.
        iSwipe[pSlotProperties[slot]] = null
        kmmBackend.kmmEditorDeleteControl(c)
    }
    function fDelete() {
        for (var i = pSlots.length - 1; i >= 0; --i)
            fRemoveDirection(i)
    }

    Item {
        objectName: "swipeFace"
        width: 2 * iSwipe.pArm + 56
        height: 2 * iSwipe.pArm + 40
        Rectangle {
            id: iStart
            anchors.centerIn: parent
            width: 18; height: 18; radius: 9
            color: Qt.rgba(0.03, 0.04, 0.12, 0.75)
            border.color: UiTheme.colors.accentNormal
            border.width: 2
        }
        Repeater {
            model: 4
            Item {
                readonly property QtObject pControl: iSwipe.pSlots[index]
                readonly property var pSide: iSwipe.pSides[index]
                objectName: "swipeSide" + index
                anchors.fill: parent
                // The arrow from the start to the key.
                Rectangle {
                    visible: parent.pControl !== null
                    color: UiTheme.colors.accentNormal
                    width: parent.pSide.dx !== 0 ? iSwipe.pArm - 14 : 3
                    height: parent.pSide.dy !== 0 ? iSwipe.pArm - 14 : 3
                    x: parent.width / 2 + (parent.pSide.dx > 0 ? 9 : parent.pSide.dx < 0 ? -9 - width : -1.5)
                    y: parent.height / 2 + (parent.pSide.dy > 0 ? 9 : parent.pSide.dy < 0 ? -9 - height : -1.5)
                }
                KmmKeyField {
                    id: iKey
                    visible: parent.pControl !== null
                    pControl: parent.pControl
                    pGamepad: iSwipe.pGamepad
                    x: parent.width / 2 + parent.pSide.dx * iSwipe.pArm - width / 2
                    y: parent.height / 2 + parent.pSide.dy * iSwipe.pArm - height / 2
                }
                Rectangle {
                    objectName: parent.pControl ? "removeDirection" : "addDirection"
                    width: 14; height: 14; radius: 7
                    x: parent.pControl ? iKey.x + iKey.width - 6 : parent.width / 2 + parent.pSide.dx * iSwipe.pArm - 7
                    y: parent.pControl ? iKey.y - 8 : parent.height / 2 + parent.pSide.dy * iSwipe.pArm - 7
                    visible: iSwipe.z > 1 || !parent.pControl
                    color: UiTheme.colors.primary60
                    border.color: UiTheme.colors.primary20
                    opacity: parent.pControl ? 1 : 0.7
                    Text { anchors.centerIn: parent; text: parent.parent.pControl ? "\u00d7" : "+"; color: UiTheme.colors.primary10; font: UiTheme.fonts.buttonSmall }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: {
                            if (parent.parent.pControl) {
                                iSwipe.fRemoveDirection(index)
                                return
                            }
                            iSwipe.fAddDirection(index)
                            // The new direction's key field takes the next key, as a control dropped
                            // from the palette does.
                            if (parent.parent.pControl)
                                iKey.forceActiveFocus()
                        }
                    }
                }
            }
        }
    }
}
