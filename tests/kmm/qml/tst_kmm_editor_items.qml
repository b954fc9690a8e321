import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import "qrc:/"

// The editor's items on its canvas driven by the mouse and keys as a user drives them: a control
// moved to an edge moves as a whole and stays in reach, a drag cut short goes back, and a MOBA D-pad
// without its hero is not saved.
TestCase {
    id: iCase
    name: "KmmEditorItems"
    when: windowShown
    width: 200
    height: 100

    property var pEditor: null
    property var pItems: []

    Component { id: iEditorComponent; KmmEditorWindow {} }
    Component { id: iZoomComponent; KmmEditorZoom {} }
    Component { id: iSwipeComponent; KmmEditorSwipe {} }
    Component { id: iTapComponent; KmmEditorTap {} }
    Component { id: iDpadComponent; KmmEditorDpad {} }
    Component { id: iPanComponent; KmmEditorPan {} }
    Component { id: iHeroComponent; KmmEditorMobaHero {} }
    Component { id: iOverlayDpadComponent; KmmOverlayDpad {} }
    Component { id: iOverlayRotateComponent; KmmOverlayRotate {} }
    Component { id: iOtherWindow; Window { width: 120; height: 80; title: "another program" } }

    function initTestCase() {
        pEditor = iEditorComponent.createObject(null)
        verify(pEditor, "the editor window")
        pEditor.width = 900
        pEditor.height = 600
        // Not modal here: another window of the test stands in for another program taking the focus.
        pEditor.modality = Qt.NonModal
        pEditor.show()
        tryVerify(function() { return pEditor.visible && pEditor.pCanvasRect.width > 0 }, 5000)
    }
    function init() {
        pEditor.requestActivate()
        tryVerify(function() { return pEditor.active }, 5000)
    }
    function cleanup() {
        for (var i = 0; i < pItems.length; ++i)
            if (pItems[i])
                pItems[i].destroy()
        pItems = []
    }
    function cleanupTestCase() {
        pEditor.destroy()
    }

    function place(item) {
        verify(item)
        item.fLoadControlProp(false)
        pItems.push(item)
        return item
    }
    function makeZoom(px, py) {
        var item = iZoomComponent.createObject(pEditor.contentItem, { pKmmControl: kmmTest.makeControl("Zoom") })
        item.fPlaceNew(px, py)
        return place(item)
    }
    // A Swipe cross without its down arm, its arms 10 % long.
    function makeSwipe(px, py) {
        var arms = { pKmmControlUp: [0, -10], pKmmControlLeft: [-10, 0], pKmmControlRight: [10, 0] }
        var properties = {}
        for (var slot in arms) {
            var c = kmmTest.makeControl("Swipe")
            c.x1 = px; c.y1 = py; c.x2 = px + arms[slot][0]; c.y2 = py + arms[slot][1]
            properties[slot] = c
        }
        return place(iSwipeComponent.createObject(pEditor.contentItem, properties))
    }
    function makeTap(px, py) {
        var c = kmmTest.makeControl("Tap")
        c.x = px
        c.y = py
        return place(iTapComponent.createObject(pEditor.contentItem, { pKmmControl: c }))
    }
    // The further points of a control, as offsets from its main point.
    function offsets(item) {
        if (item.pKmmControlUp !== undefined)
            return item.fControls().map(function(c) { return [c.x2 - c.x1, c.y2 - c.y1] })
        return [[item.pKmmControl.x2 - item.pKmmControl.x1, item.pKmmControl.y2 - item.pKmmControl.y1]]
    }
    function allPoints(item) {
        var out = []
        var controls = item.pKmmControlUp !== undefined ? item.fControls() : [item.pKmmControl]
        for (var i = 0; i < controls.length; ++i)
            out.push(controls[i].x1, controls[i].y1, controls[i].x2, controls[i].y2)
        return out
    }
    // The pointer pressed on (x, y) of the editor, moved in steps to (toX, toY) and, unless told, let go.
    function drag(x, y, toX, toY, release) {
        var root = pEditor.contentItem
        mousePress(root, x, y)
        for (var step = 1; step <= 8; ++step)
            mouseMove(root, x + (toX - x) * step / 8, y + (toY - y) * step / 8)
        if (release !== false)
            mouseRelease(root, toX, toY)
    }
    function centreOf(item) {
        return item.mapToItem(pEditor.contentItem, item.width / 2, item.height / 2)
    }

    // Dragged past the right or bottom edge, a Zoom or a Swipe stops as a whole: its further points
    // keep their offsets, every point stays on the picture, and its face with its keys and buttons
    // stays on the canvas, clear of the side panel.
    function test_aControlAtAnEdgeMovesAsAWhole_data() {
        return [{ tag: "zoom to the right", make: "zoom", dx: 2000, dy: 0 },
                { tag: "zoom to the bottom right", make: "zoom", dx: 2000, dy: 2000 },
                { tag: "swipe without its down arm to the bottom", make: "swipe", dx: 0, dy: 2000 },
                { tag: "swipe to the right", make: "swipe", dx: 2000, dy: 0 }]
    }
    function test_aControlAtAnEdgeMovesAsAWhole(data) {
        var item = data.make === "zoom" ? makeZoom(50, 50) : makeSwipe(50, 50)
        var before = offsets(item)
        var from = centreOf(item)
        drag(from.x, from.y, from.x + data.dx, from.y + data.dy)
        tryVerify(function() { return !item.pDragging })
        var after = offsets(item)
        for (var i = 0; i < before.length; ++i) {
            fuzzyCompare(after[i][0], before[i][0], 1e-9, "offset " + i)
            fuzzyCompare(after[i][1], before[i][1], 1e-9, "offset " + i)
        }
        var points = allPoints(item)
        for (var k = 0; k < points.length; ++k)
            verify(points[k] >= 0 && points[k] <= 100, "point " + k + " at " + points[k])
        var canvas = pEditor.pCanvasRect
        verify(item.x + item.width <= canvas.x + canvas.width + 0.5, "the face reaches the panel: " + (item.x + item.width))
        verify(item.y + item.height <= canvas.y + canvas.height + 0.5, "the face leaves the window: " + (item.y + item.height))
        // It moved to the edge, not nowhere.
        var p = centreOf(item)
        verify(data.dx === 0 || p.x > from.x + 100, "it moved right: " + p.x)
        verify(data.dy === 0 || p.y > from.y + 100, "it moved down: " + p.y)
        compare(pEditor.fSaveRefusal(), "")
    }

    // A Zoom dropped at the right edge: its second point stands left of the first, apart from it.
    function test_aZoomDroppedAtTheRightEdgeCanBeSaved() {
        var item = makeZoom(99, 50)
        var c = item.pKmmControl
        fuzzyCompare(c.x1 - c.x2, 15, 1e-9)
        verify(c.x1 <= 100 && c.x2 >= 0)
        compare(pEditor.fSaveRefusal(), "")
    }

    // Escape, or another program taking the focus, in the middle of a drag puts the control back where
    // the drag began; the button let go afterwards moves nothing.
    function test_aDragCutShortGoesBack_data() {
        return [{ tag: "tap, Escape", what: "tap", cut: "escape" },
                { tag: "tap, another window", what: "tap", cut: "focus" },
                { tag: "zoom, Escape", what: "zoom", cut: "escape" },
                { tag: "zoom's second point, Escape", what: "point2", cut: "escape" },
                { tag: "zoom's second point, another window", what: "point2", cut: "focus" }]
    }
    function test_aDragCutShortGoesBack(data) {
        var item = data.what === "tap" ? makeTap(30, 30) : makeZoom(30, 30)
        var c = item.pKmmControl
        var props = data.what === "tap" ? ["x", "y"] : ["x1", "y1", "x2", "y2"]
        var start = props.map(function(p) { return c[p] })
        var grab = data.what === "point2" ? findChild(item, "zoomSecondPoint") : item
        verify(grab)
        var from = centreOf(grab)
        var itemAt = Qt.point(item.x, item.y)
        drag(from.x, from.y, from.x + 150, from.y + 90, false)
        verify(props.some(function(p, i) { return c[p] !== start[i] }), "the drag moved nothing")
        var other = null
        if (data.cut === "escape") {
            keyClick(Qt.Key_Escape)
        } else {
            other = iOtherWindow.createObject(null)
            pItems.push(other)
            other.show()
            tryVerify(function() { other.requestActivate(); return other.active && !pEditor.active }, 5000)
        }
        for (var i = 0; i < props.length; ++i)
            compare(c[props[i]], start[i], props[i])
        mouseMove(pEditor.contentItem, from.x + 200, from.y + 120)
        mouseRelease(pEditor.contentItem, from.x + 200, from.y + 120)
        for (var j = 0; j < props.length; ++j)
            compare(c[props[j]], start[j], props[j] + " after the release")
        tryCompare(item, "x", itemAt.x)
        tryCompare(item, "y", itemAt.y)
    }

    // A MOBA D-pad whose hero is not set is refused at Save with the reason, the edits kept; set, it saves.
    // A control's settings window is its own: asked for again, the same one comes; the control gone (a
    // scheme switch makes the canvas anew), its window closes.
    function test_aControlsSettingsWindowGoesWithIt() {
        var item = makeTap(40, 40)
        var panel = item.fOpenSettings()
        verify(panel, "the settings window")
        panel.show()
        compare(item.fOpenSettings(), panel)
        var closed = false
        panel.closing.connect(function() { closed = true })
        pItems.splice(pItems.indexOf(item), 1)
        item.destroy()
        tryVerify(function() { return closed }, 5000)
    }

    // Every control's face stays on the game picture, clear of the side panel: a D-pad dropped by the
    // right edge or the bottom, and one whose radius is raised in its settings.
    function faceInside(item) {
        var canvas = pEditor.pCanvasRect
        return item.x >= canvas.x - 0.5 && item.y >= canvas.y - 0.5 && item.x + item.width <= canvas.x + canvas.width + 0.5
                && item.y + item.height <= canvas.y + canvas.height + 0.5
    }
    function faceText(item) { return item.x + "," + item.y + " " + item.width + "x" + item.height }
    function makeDpad(px, py) {
        // As a drop from the palette makes it (KmmEditorWindow.fCreateControl).
        var item = iDpadComponent.createObject(pEditor.contentItem, { pKmmControl: kmmTest.makeControl("Dpad") })
        item.fPlaceNew(px, py)
        return place(item)
    }
    function test_aFaceStaysOnThePicture_data() {
        return [{ tag: "dropped at the right edge", x: 99.5, y: 50, radius: 0 },
                { tag: "dropped at the bottom right", x: 99, y: 99, radius: 0 },
                { tag: "its radius raised near the bottom", x: 50, y: 80, radius: 30 }]
    }
    function test_aFaceStaysOnThePicture(data) {
        var item = makeDpad(data.x, data.y)
        verify(faceInside(item), faceText(item))
        if (data.radius > 0) {
            item.pKmmControl.radius = data.radius
            tryVerify(function() { return faceInside(item) }, 2000, faceText(item))
            verify(item.height > 200, "the ring grew: " + item.height)
        }
        var c = item.pKmmControl
        fuzzyCompare(item.x + item.width / 2, pEditor.pCanvasRect.x + pEditor.pCanvasRect.width * c.x / 100, 1)
        fuzzyCompare(item.y + item.height / 2, pEditor.pCanvasRect.y + pEditor.pCanvasRect.height * c.y / 100, 1)
    }

    // Every control of the palette whose size follows a radius is drawn in the editor as wide as the
    // key overlay draws it on the same picture: its ring's width is what the overlay's D-pad (or its
    // own overlay item) adds to its chip for that radius.
    function findNamed(item, name) {
        if (item.objectName === name)
            return item
        for (var i = 0; i < item.children.length; ++i) {
            var found = findNamed(item.children[i], name)
            if (found)
                return found
        }
        return null
    }
    function overlayExtent(type, radius, pictureWidth) {
        var component = type === "Rotate" ? iOverlayRotateComponent : iOverlayDpadComponent
        var overlay = component.createObject(iCase, { pRadius: radius, pRenderWidth: pictureWidth })
        verify(overlay)
        var extent = overlay.width - 27 * overlay.pUnit
        overlay.destroy()
        return extent
    }
    function test_aSizedControlIsDrawnAtTheOverlaysSize() {
        var canvas = pEditor.pCanvasRect
        var sized = []
        for (var i = 0; i < pEditor.pPalette.length; ++i) {
            var entry = pEditor.pPalette[i]
            var control = kmmTest.makeControl(entry.type)
            if (!control || control.radius === undefined)
                continue
            sized.push(entry.type)
            var component = Qt.createComponent("qrc:/KmmEditor" + entry.file + ".qml")
            compare(component.status, Component.Ready, entry.type + ": " + component.errorString())
            var item = place(component.createObject(pEditor.contentItem, { pKmmControl: control }))
            item.fPlaceNew(50, 50)
            var ring = findNamed(item, "ring")
            verify(ring, entry.type + " has a ring")
            var radii = [10, 20]
            for (var r = 0; r < radii.length; ++r) {
                control.radius = radii[r]
                var expected = overlayExtent(entry.type, radii[r], canvas.width)
                tryVerify(function() { return Math.abs(ring.width - expected) <= 1 }, 2000,
                          entry.type + " at radius " + radii[r] + ": ring " + ring.width + ", overlay " + expected)
            }
        }
        verify(sized.indexOf("Dpad") >= 0 && sized.indexOf("Rotate") >= 0, "sized types: " + sized)
    }

    // The visible pictures and words of an item outside its key fields, and its key fields, in scene
    // rectangles.
    function facesOf(item) {
        var found = { fields: [], marks: [] }
        var walk = function(node, inField) {
            for (var i = 0; i < node.children.length; ++i) {
                var c = node.children[i]
                if (!c.visible || c.opacity === 0)
                    continue
                var field = inField || c.objectName === "keyField"
                var r = c.mapToItem(null, 0, 0, c.width, c.height)
                // A button's sign (a field's own remove badge) belongs on it.
                var button = false
                for (var k = 0; k < node.children.length; ++k)
                    button = button || String(node.children[k]).indexOf("MouseArea") >= 0
                if (c.objectName === "keyField")
                    found.fields.push(r)
                else if (!field && !button && c.width > 0 && c.height > 0
                         && ((c.text !== undefined && String(c.text) !== "" && c.font !== undefined)
                             || (c.source !== undefined && String(c.source) !== "" && c.sourceSize !== undefined)))
                    found.marks.push({ name: c.objectName !== "" ? c.objectName : String(c.text !== undefined ? c.text : c.source), rect: r })
                walk(c, field)
            }
        }
        walk(item, false)
        return found
    }
    function overlaps(a, b) {
        return a.x < b.x + b.width - 1 && b.x < a.x + a.width - 1 && a.y < b.y + b.height - 1 && b.y < a.y + a.height - 1
    }
    // Every type of the palette, with keys in its fields at the sizes a user gives it: no key field
    // covers a picture or a word of its control (an arrow, the control's picture, a label).
    function test_noKeyFieldCoversItsControlsPicturesOrWords_data() {
        var cases = []
        // Each field's key as a user gives it: a letter, a long name, an arrow (drawn as a picture).
        var keys = ["Z", "Space", "Up"]
        for (var i = 0; i < pEditor.pPalette.length; ++i) {
            var entry = pEditor.pPalette[i]
            for (var k = 0; k < keys.length; ++k) {
                if (kmmTest.makeControl(entry.type).radius === undefined)
                    cases.push({ tag: entry.type + " " + keys[k], entry: entry, key: keys[k] })
                else
                    for (var radius = 4; radius <= 20; radius += 8)
                        cases.push({ tag: entry.type + " " + keys[k] + " radius " + radius, entry: entry, key: keys[k], radius: radius })
            }
        }
        return cases
    }
    function test_noKeyFieldCoversItsControlsPicturesOrWords(data) {
        var control = kmmTest.makeControl(data.entry.type)
        if (data.radius !== undefined)
            control.radius = data.radius
        var component = Qt.createComponent("qrc:/KmmEditor" + data.entry.file + ".qml")
        compare(component.status, Component.Ready, component.errorString())
        var item = place(component.createObject(pEditor.contentItem, { pKmmControl: control }))
        item.fPlaceNew(50, 50)
        var fields = []
        var collect = function(node) {
            for (var i = 0; i < node.children.length; ++i) {
                if (node.children[i].objectName === "keyField")
                    fields.push(node.children[i])
                collect(node.children[i])
            }
        }
        collect(item)
        for (var n = 0; n < fields.length; ++n)
            fields[n].fWrite(data.key)
        waitForRendering(pEditor.contentItem)
        var f = facesOf(item)
        for (var a = 0; a < f.fields.length; ++a)
            for (var b = 0; b < f.marks.length; ++b)
                verify(!overlaps(f.fields[a], f.marks[b].rect), "a key field at " + JSON.stringify(f.fields[a]) + " covers "
                       + f.marks[b].name + " at " + JSON.stringify(f.marks[b].rect))
        if (data.radius === 4 || (data.radius === undefined && data.key === "Space"))
            verify(kmmTest.saveScreenshot(pEditor, "kmm_editor_clear_" + data.entry.type + "_" + data.key) !== "")
    }

    // A MOBA D-pad's hero (where the hero walks from) and a MOBA skill's (where it aims from) say which
    // they are.
    function test_theTwoHeroesAreToldApart() {
        var walk = place(iHeroComponent.createObject(pEditor.contentItem, { pKmmControl: kmmTest.makeControl("MOBADpad") }))
        var aim = place(iHeroComponent.createObject(pEditor.contentItem, { pKmmControl: kmmTest.makeControl("MOBASkill") }))
        verify(walk.pLabel !== "" && aim.pLabel !== "")
        verify(walk.pLabel !== aim.pLabel, walk.pLabel + " / " + aim.pLabel)
    }

    // A control's settings window stands over the picture, never over the side panel's palette or its
    // Reset and Save: a tall one (Aim, pan & shoot) of a control right of the middle too.
    function test_aSettingsWindowLeavesThePanelFree_data() {
        return [{ tag: "pan right of the middle", x: 60, y: 50 }, { tag: "pan at the bottom right", x: 90, y: 90 },
                { tag: "pan at the left", x: 10, y: 20 }]
    }
    function test_aSettingsWindowLeavesThePanelFree(data) {
        var c = kmmTest.makeControl("Pan")
        c.x = data.x
        c.y = data.y
        var item = place(iPanComponent.createObject(pEditor.contentItem, { pKmmControl: c }))
        var panel = item.fOpenSettings()
        verify(panel)
        pItems.push(panel)
        var panelLeft = pEditor.x + pEditor.width - pEditor.pPanelWidth
        verify(panel.x + panel.width <= panelLeft, "the window reaches " + (panel.x + panel.width) + ", the panel starts at " + panelLeft)
        verify(panel.x >= pEditor.x, "left of the editor: " + panel.x)
        panel.close()
    }

    // A Swipe's "+" adds the direction and its key field takes the key pressed next.
    function test_aKeyAfterASwipesPlusGoesToTheNewDirection() {
        kmmTest.setEditing(true)
        var item = makeSwipe(50, 50)
        var sides = [findChild(item, "swipeSide1")]
        verify(sides[0])
        var plus = findChild(sides[0], "addDirection")
        verify(plus, "the down arm's +")
        mouseClick(plus)
        var down = item.pKmmControlDown
        verify(down, "the down direction was added")
        keyClick(Qt.Key_Q, Qt.ControlModifier)
        verify(down.key[0] !== "", "the key went elsewhere")
        compare(findChild(sides[0], "keyField").pShown, "Ctrl + Q")
        kmmTest.setEditing(false)
    }

    function test_aMobaDpadWithoutItsHeroIsNotSaved() {
        var holder = Qt.createQmlObject("import QtQuick 2.15; Item { property QtObject pKmmControl: null }", pEditor.contentItem)
        pItems.push(holder)
        holder.pKmmControl = kmmTest.makeControl("MOBADpad")
        compare([holder.pKmmControl.originX, holder.pKmmControl.originY], [-1, -1])
        pEditor.pEnableSave = true
        pEditor.fSave()
        verify(pEditor.pEnableSave, "saved without a hero")
        verify(pEditor.fSaveRefusal().indexOf("hero") >= 0, pEditor.fSaveRefusal())
        holder.pKmmControl.originX = 40
        holder.pKmmControl.originY = 30
        compare(pEditor.fSaveRefusal(), "")
    }
}
