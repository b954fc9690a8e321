import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import "qrc:/"
import "qrc:/KmmControlSettings.js" as Settings

// The control settings panel driven as a user does: every row of every control type's panel given a
// value (typed, slid, toggled, picked or a key pressed) must land in the control, a bad number must
// be refused, the key fields write the keyboard element only on the keyboard tab, a reopened panel
// shows the stored values and the editor closes its panels.
TestCase {
    id: iCase
    name: "KmmControlSettings"
    when: windowShown
    width: 400
    height: 300

    readonly property var pTypes: ["Tap", "TapRepeat", "Swipe", "Scroll", "Script", "Dpad", "EdgeScroll", "FreeLook",
                                   "MOBADpad", "MOBASkill", "Pan", "Rotate", "Tilt", "Zoom"]
    property var pEditor: null
    property var pPanel: null

    Component { id: iPanelComponent; KmmControlSettingsWindow {} }
    // A panel that notes where it was when it first showed.
    Component {
        id: iNotingPanelComponent
        KmmControlSettingsWindow {
            property var pFirstShownAt: null
            onVisibleChanged: if (visible && !pFirstShownAt) pFirstShownAt = Qt.point(x, y)
        }
    }
    Component { id: iAnchorComponent; Rectangle { x: 40; y: 60; width: 30; height: 30 } }
    // A control with a further point drawn well right of its item, as a Zoom's second point.
    Component {
        id: iTwoPointAnchorComponent
        Rectangle {
            x: 40; y: 60; width: 60; height: 60
            Rectangle { objectName: "secondPoint"; x: 150; y: 18; width: 24; height: 24; readonly property bool pFurtherPoint: true }
        }
    }
    Component { id: iEditorComponent; KmmEditorWindow {} }

    function initTestCase() {
        pEditor = iEditorComponent.createObject(null)
        verify(pEditor, "the editor window")
        pEditor.pGamepadTab = false
        // A panel shows once its editor does.
        pEditor.width = 500
        pEditor.height = 400
        pEditor.show()
    }
    function init() {
        pEditor.pGamepadTab = false
        kmmTest.setEditing(true)
    }
    function cleanupTestCase() {
        if (pPanel)
            pPanel.close()
        pEditor.destroy()
    }
    // The control's panel: the one open when it is the control's (the rows of a type share it).
    function open(control, controls) {
        if (pPanel && pPanel.pKmmControl === control && controls === undefined)
            return pPanel
        if (pPanel)
            pPanel.close()
        var properties = { pKmmControl: control, pEditor: pEditor }
        if (controls !== undefined)
            properties.pKmmControls = controls
        pPanel = iPanelComponent.createObject(pEditor, properties)
        verify(pPanel)
        // Its first frame: counted from here, as waiting for "the next" frame of a window already drawn
        // and unchanged waits out the whole time-out.
        var drawn = false
        pPanel.frameSwapped.connect(function() { drawn = true })
        tryVerify(function() { return pPanel.visible && pPanel.fRow(pPanel.pRows[0].prop) !== null }, 5000)
        // Keys go to the focus window: the panel, as for a user who clicked into it.
        pPanel.requestActivate()
        tryVerify(function() { return pPanel.active && drawn }, 20000)
        return pPanel
    }
    // Waits until item is placed: its column laid out, and its place in its window the same over two looks.
    function waitLaidOut(item) {
        waitForItemPolished(item.parent)
        var last = null
        tryVerify(function() {
            var at = item.mapToItem(null, 0, 0)
            var same = last !== null && at.x === last.x && at.y === last.y
            last = at
            return same
        }, 5000)
    }
    function rowItem(prop, name) {
        var row = pPanel.fRow(prop)
        verify(row, "a row for " + prop)
        var found = findChild(row, name)
        verify(found, prop + ": " + name)
        return found
    }
    function clickInto(field) {
        mouseClick(field)
        // A click can come before the window takes the focus.
        if (!field.activeFocus) {
            pPanel.requestActivate()
            field.forceActiveFocus()
        }
        tryVerify(function() { return field.activeFocus }, 5000)
    }
    function typeInto(field, text) {
        clickInto(field)
        field.selectAll()
        keySequence(StandardKey.Delete)
        for (var i = 0; i < text.length; ++i)
            keyClick(text.charAt(i))
        keyClick(Qt.Key_Return)
    }
    function fmt(v, decimals) { return Number(v).toFixed(decimals) }

    // A new control's numbers stand inside their sliders' ranges, short of the end, so that the
    // slider moves both ways from the value the user starts with.
    function test_newControlsStartInsideTheSliders() {
        for (var t = 0; t < pTypes.length; ++t) {
            var control = kmmTest.makeControl(pTypes[t])
            var rows = Settings.rowsOf(control)
            for (var r = 0; r < rows.length; ++r) {
                var row = rows[r]
                if (row.kind !== "number")
                    continue
                var v = Number(control[row.prop])
                verify(v >= row.from && v < row.to, pTypes[t] + "." + row.prop + " starts at " + v + ", range " + row.from + ".." + row.to)
            }
        }
    }

    // The members of each type's object that something of the player reads: the input runtime, or the
    // key overlay, which shows chips of the types that have them (ShowOnOverlay, a cancel, look-around or
    // shoot point's chip). A member that stands for one of a few meanings is given with its choices.
    readonly property var pOverlay: ["ShowOnOverlay"]
    readonly property var pReaders: ({
        "Tap": ["X", "Y", "Key"].concat(pOverlay),
        "TapRepeat": ["X", "Y", "Key", "Count", "Delay", "RepeatUntilKeyUp"].concat(pOverlay),
        "Swipe": ["X1", "Y1", "X2", "Y2", "Speed", "Hold", "KeyUpStop", "Key"],
        "Scroll": ["Speed", "Amplitude", "Override"],
        "Script": ["X", "Y", "Key", "Commands"].concat(pOverlay),
        "Dpad": ["X", "Y", "KeyUp", "KeyDown", "KeyLeft", "KeyRight", "KeySpeedModifier1", "KeySpeedModifier2", "GamepadStick",
                 "XRadius", "XRadius1", "XRadius2", "DeadzoneRadius", "Speed", "ActivationSpeed", "ActivationTime",
                 "DpadExpiryTime", "Tweaks"].concat(pOverlay),
        "EdgeScroll": ["X", "Y", "XVelocity", "YVelocity", "XActiveMargin", "YActiveMargin", "SpeedUpFactor", "ResetDelay",
                       "SpeedUpWaitTime", "EdgeScrollEnabled"],
        "FreeLook": ["X", "Y", "Key", "KeyUp", "KeyDown", "KeyLeft", "KeyRight", "Sensitivity", "Speed", "DeviceType", "Delay",
                     "MouseAcceleration"].concat(pOverlay),
        "MOBADpad": ["X", "Y", "OriginX", "OriginY", "XRadius", "DpadSpeed", "CharSpeed", "KeyCancel", "IsCancelSkillEnabled",
                     "CancelX", "CancelY"].concat(pOverlay),
        "MOBASkill": ["X", "Y", "OriginX", "OriginY", "CancelX", "CancelY", "YAxisRatio", "XRadius", "DeadZoneRadius", "Speed",
                      "CancelSpeed", "MinSwipeRadius", "NoCancelOnSwitch", "NoCancelTime", "MinSkillTime", "MinSkillHoldTime",
                      "AutoAttack", "StopMOBADpad", "AdvancedMode", "AutocastEnabled", "KeyActivate", "KeyAutocastToggle",
                      "KeyCancel", "GamepadStick", "IsCancelSkillEnabled", "Tweaks"].concat(pOverlay),
        "Pan": ["X", "Y", "Sensitivity", "SensitivityRatioY", "Tweaks", "IsLookAroundEnabled", "IsShootOnClickEnabled",
                "LookAroundX", "LookAroundY", "LButtonX", "LButtonY", "MouseAcceleration", "KeyStartStop", "KeySuspend",
                "KeyLookAround", "GamepadStick", "WaitAfterShootTime"].concat(pOverlay),
        "Rotate": ["X", "Y", "XRadius", "StartingAngle", "Speed", "ActivationTime", "KeyClock", "KeyAntiClock", "Tweaks"].concat(pOverlay),
        "Tilt": ["MaxAngle", "Speed", "AutoReset", "KeyUp", "KeyDown", "KeyLeft", "KeyRight"],
        "Zoom": ["X1", "Y1", "X2", "Y2", "Speed", "MinDistance", "Mode", "ResetDelay", "Override", "KeyIn", "KeyOut", "KeyModifier"]
    })
    readonly property var pChoices: ({ "FreeLook.DeviceType": 2, "Zoom.Mode": 3 })
    // The property types each kind of row edits.
    readonly property var pKindTypes: ({ number: ["double", "int"], flag: ["bool"], point: ["double"], text: ["QString"],
                                         stick: ["QString"], keyName: ["QString"], keys: ["QStringList"], choice: ["int"] })

    // Every row of every type's panel edits a member something reads, with the widget of its value's kind:
    // a number as a number, a member of a few meanings as a choice of them.
    function test_everyRowIsReadAndShownAsItsKind_data() {
        var cases = []
        for (var t = 0; t < pTypes.length; ++t) {
            var control = kmmTest.makeControl(pTypes[t])
            var rows = Settings.rowsOf(control)
            for (var r = 0; r < rows.length; ++r)
                cases.push({ tag: pTypes[t] + "." + rows[r].prop, type: pTypes[t], control: control, row: rows[r] })
        }
        return cases
    }
    function test_everyRowIsReadAndShownAsItsKind(data) {
        var props = data.row.kind === "point" ? [data.row.prop, data.row.propY] : [data.row.prop]
        for (var i = 0; i < props.length; ++i) {
            var field = kmmTest.fieldOf(data.control, props[i])
            verify(field.members && field.members.length > 0, props[i] + " is a property that reaches the file")
            verify(pKindTypes[data.row.kind].indexOf(field.type) >= 0, data.row.kind + " row over a " + field.type)
            for (var m = 0; m < field.members.length; ++m) {
                // A key list's gamepad binding is the same field's second member.
                var member = field.members[m].replace(/_alt1$/, "")
                verify(pReaders[data.type].indexOf(member) >= 0, member + " is read by nothing")
                var choices = pChoices[data.type + "." + member]
                if (choices !== undefined) {
                    compare(data.row.kind, "choice", member + " is one of " + choices + " meanings")
                    compare(data.row.options.length, choices)
                }
            }
        }
    }

    // One case per row of every type's panel: the action its kind calls for and the value it leaves.
    function test_everyRowWritesItsControl_data() {
        var cases = []
        for (var t = 0; t < pTypes.length; ++t) {
            var control = kmmTest.makeControl(pTypes[t])
            verify(control, pTypes[t])
            var rows = Settings.rowsOf(control)
            verify(rows.length > 0, pTypes[t] + " has rows")
            for (var r = 0; r < rows.length; ++r) {
                var row = rows[r]
                if (row.kind === "number") {
                    var mid = Number(((row.from + row.to) / 2 + 0.5).toFixed(row.decimals))
                    cases.push({ tag: pTypes[t] + "." + row.prop + " typed", control: control, row: row, action: "type", text: String(mid), expected: mid })
                    cases.push({ tag: pTypes[t] + "." + row.prop + " slid", control: control, row: row, action: "slide" })
                } else if (row.kind === "flag") {
                    cases.push({ tag: pTypes[t] + "." + row.prop, control: control, row: row, action: "toggle", expected: !control[row.prop] })
                } else if (row.kind === "text") {
                    cases.push({ tag: pTypes[t] + "." + row.prop, control: control, row: row, action: "type", text: "WASD", expected: "WASD" })
                } else if (row.kind === "point") {
                    cases.push({ tag: pTypes[t] + "." + row.prop, control: control, row: row, action: "point" })
                } else if (row.kind === "keyName") {
                    cases.push({ tag: pTypes[t] + "." + row.prop, control: control, row: row, action: "keyName" })
                } else if (row.kind === "choice") {
                    cases.push({ tag: pTypes[t] + "." + row.prop, control: control, row: row, action: "choose",
                                 expected: (Number(control[row.prop]) + 1) % row.options.length })
                } else if (row.kind === "stick") {
                    cases.push({ tag: pTypes[t] + "." + row.prop, control: control, row: row, action: "pick", expected: "LeftStick" })
                } else {
                    cases.push({ tag: pTypes[t] + "." + row.prop, control: control, row: row, action: "key" })
                }
            }
        }
        return cases
    }
    function test_everyRowWritesItsControl(data) {
        var control = data.control
        var row = data.row
        open(control)
        // A row one way of working uses shows once the control works that way; the rows below it move down
        // as the column lays them out again, and the window follows its new height.
        if (row.whenProp)
            control[row.whenProp] = row.whenValue
        tryVerify(function() { return pPanel.fRow(row.prop).visible }, 5000)
        if (row.whenProp)
            waitLaidOut(pPanel.fRow(row.prop))
        if (data.action === "type") {
            typeInto(rowItem(row.prop, row.kind === "number" ? "valueField" : "textField"), data.text)
            compare(control[row.prop], data.expected)
        } else if (data.action === "slide") {
            var before = Number(control[row.prop])
            var slider = rowItem(row.prop, "slider")
            slider.forceActiveFocus()
            keyClick(before >= row.to ? Qt.Key_Left : Qt.Key_Right)
            var step = Math.pow(10, -row.decimals)
            fuzzyCompare(control[row.prop], before >= row.to ? row.to - step : Math.max(row.from, before) + step, step / 100)
            compare(rowItem(row.prop, "valueField").text, fmt(control[row.prop], row.decimals))
        } else if (data.action === "toggle") {
            mouseClick(rowItem(row.prop, "toggle"))
            compare(control[row.prop], data.expected)
        } else if (data.action === "point") {
            // Unset (-1, -1) on a new control: switched on, the point stands at the row's place; off, unset again.
            compare([control[row.prop], control[row.propY]], [-1, -1])
            mouseClick(rowItem(row.prop, "toggle"))
            compare([control[row.prop], control[row.propY]], [row.at, row.at])
            mouseClick(rowItem(row.prop, "toggle"))
            compare([control[row.prop], control[row.propY]], [-1, -1])
        } else if (data.action === "pick") {
            var combo = rowItem(row.prop, "stickChoice")
            combo.forceActiveFocus()
            keyClick(Qt.Key_Down)
            compare(control[row.prop], data.expected)
        } else if (data.action === "choose") {
            var choice = rowItem(row.prop, "choice")
            compare(choice.currentIndex, Number(control[row.prop]))
            choice.forceActiveFocus()
            keyClick(data.expected > choice.currentIndex ? Qt.Key_Down : Qt.Key_Up)
            compare(control[row.prop], data.expected)
        } else if (data.action === "keyName") {
            // One key: the last one pressed of a combination, or a mouse button pressed on the field once
            // it has the focus.
            var nameField = rowItem(row.prop, "keyField")
            clickInto(nameField)
            keyClick(Qt.Key_Q, Qt.ControlModifier)
            compare(control[row.prop], "Q")
            mousePress(nameField, 4, 4, Qt.RightButton)
            mouseRelease(nameField, 4, 4, Qt.RightButton)
            compare(control[row.prop], "MouseRButton")
            mousePress(nameField, 4, 4, Qt.LeftButton)
            mouseRelease(nameField, 4, 4, Qt.LeftButton)
            compare(control[row.prop], "MouseLButton")
        } else {
            var field = rowItem(row.prop, "keyField")
            clickInto(field)
            keyClick(Qt.Key_Q, Qt.ControlModifier)
            verify(control[row.prop][0] !== "")
            compare(field.pShown, "Ctrl + Q")
        }
    }

    function test_aBadNumberKeepsTheValue_data() {
        return [{ tag: "letters", text: "abc" }, { tag: "two points", text: "1.2.3" }, { tag: "empty", text: "" }]
    }
    function test_aBadNumberKeepsTheValue(data) {
        var dpad = kmmTest.makeControl("Dpad")
        dpad.radius = 12.5
        open(dpad)
        var field = rowItem("radius", "valueField")
        compare(field.text, "12.5")
        if (data.tag === "letters")
            verify(kmmTest.saveScreenshot(pPanel, "kmm_settings_dpad_panel") !== "")
        typeInto(field, data.text)
        compare(dpad.radius, 12.5)
        compare(field.text, "12.5")
    }

    // A number typed beyond its row's range is taken as the nearest end (a negative radius would aim a
    // skill the other way); the slider and the field show what was stored.
    function test_aNumberBeyondTheRangeTakesTheNearestEnd_data() {
        return [{ tag: "skill radius -5", type: "MOBASkill", prop: "radius", text: "-5", expected: 0 },
                { tag: "skill radius 500", type: "MOBASkill", prop: "radius", text: "500", expected: 50 },
                { tag: "taps 0", type: "TapRepeat", prop: "count", text: "0", expected: 1 },
                { tag: "tap delay 9999", type: "TapRepeat", prop: "delay", text: "9999", expected: 5000 }]
    }
    function test_aNumberBeyondTheRangeTakesTheNearestEnd(data) {
        var control = kmmTest.makeControl(data.type)
        open(control)
        var field = rowItem(data.prop, "valueField")
        typeInto(field, data.text)
        compare(control[data.prop], data.expected)
        compare(Number(field.text), data.expected)
    }

    // Every label reads whole: a long one takes a second line instead of losing its end.
    function test_everyLabelReadsWhole() {
        for (var t = 0; t < pTypes.length; ++t) {
            var control = kmmTest.makeControl(pTypes[t])
            open(control)
            for (var r = 0; r < pPanel.pRows.length; ++r) {
                if (pPanel.pRows[r].whenProp)
                    control[pPanel.pRows[r].whenProp] = pPanel.pRows[r].whenValue
                var label = findChild(pPanel.fRow(pPanel.pRows[r].prop), "rowLabel")
                verify(label, pTypes[t] + "." + pPanel.pRows[r].prop)
                verify(!label.truncated, pTypes[t] + ": " + label.text)
                verify(label.y >= 0 && label.y + label.height <= label.parent.height + 1, pTypes[t] + ": " + label.text)
            }
        }
    }

    // Free look by the mouse moves by its sensitivity (with or without acceleration), by the keys at its
    // speed: the panel offers what the chosen way uses, and follows a change of it.
    function test_aFreeLookOffersWhatItsWayOfLookingUses_data() {
        return [
            { tag: "keys", deviceType: 0, shown: ["deviceType", "speed", "delay"], hidden: ["sensitivity", "mouseAcceleration"] },
            { tag: "mouse", deviceType: 1, shown: ["deviceType", "sensitivity", "delay", "mouseAcceleration"], hidden: ["speed"] }
        ]
    }
    function test_aFreeLookOffersWhatItsWayOfLookingUses(data) {
        var look = kmmTest.makeControl("FreeLook")
        look.deviceType = 1 - data.deviceType
        open(look)
        rowItem("deviceType", "choice").forceActiveFocus()
        keyClick(data.deviceType === 1 ? Qt.Key_Down : Qt.Key_Up)
        compare(look.deviceType, data.deviceType)
        for (var i = 0; i < data.shown.length; ++i)
            tryVerify(function() { return pPanel.fRow(data.shown[i]).visible }, 5000, data.shown[i] + " shown")
        for (var j = 0; j < data.hidden.length; ++j)
            tryVerify(function() { return !pPanel.fRow(data.hidden[j]).visible }, 5000, data.hidden[j] + " hidden")
        verify(kmmTest.saveScreenshot(pPanel, "kmm_settings_free_look_" + data.tag) !== "")
    }

    // A Pan's look-around and shoot points switched on one after the other (each placed beside the Pan
    // as it is switched on), or both on in a file without places (each drawn beside it): they stand
    // apart, near the Pan, on the picture.
    function test_twoFurtherPointsSwitchedOnStandApart_data() {
        return [ { tag: "middle", x: 50, y: 50 }, { tag: "top left", x: 3, y: 4 }, { tag: "bottom right", x: 97, y: 98 } ]
    }
    function test_twoFurtherPointsSwitchedOnStandApart(data) {
        var apart = function(a, b) {
            return Math.abs(a.x - b.x) >= Settings.nearGap || Math.abs(a.y - b.y) >= Settings.nearGap
        }
        var near = function(p, pan) {
            return p.x >= 0 && p.x <= 100 && p.y >= 0 && p.y <= 100 && Math.abs(p.x - pan.x) <= 2 * Settings.pointGap
                    && Math.abs(p.y - pan.y) <= 2 * Settings.pointGap
        }
        var pan = kmmTest.makeControl("Pan")
        pan.x = data.x
        pan.y = data.y
        open(pan)
        mouseClick(rowItem("isLookAroundEnabled", "toggle"))
        mouseClick(rowItem("isShootOnClickEnabled", "toggle"))
        var look = { x: pan.lookAroundX, y: pan.lookAroundY }, shoot = { x: pan.lButtonX, y: pan.lButtonY }
        verify(near(look, pan) && near(shoot, pan), JSON.stringify([look, shoot]))
        verify(apart(look, shoot), "both at " + JSON.stringify(look))

        var unset = kmmTest.makeControl("Pan")
        unset.x = data.x
        unset.y = data.y
        unset.isLookAroundEnabled = true
        unset.isShootOnClickEnabled = true
        compare([unset.lookAroundX, unset.lButtonX], [-1, -1])
        var a = Settings.besideSpot(unset, "lookAroundX"), b = Settings.besideSpot(unset, "lButtonX")
        verify(near(a, unset) && near(b, unset), JSON.stringify([a, b]))
        verify(apart(a, b), "both drawn at " + JSON.stringify(a))
    }

    // Edge scroll works only in full screen or with the mouse locked: its panel says so; other panels
    // carry no such note.
    function test_edgeScrollSaysWhenItWorks() {
        open(kmmTest.makeControl("EdgeScroll"))
        var note = findChild(pPanel, "typeNote")
        verify(note && note.visible, "a note")
        verify(note.text.indexOf("full screen") >= 0 && note.text.indexOf("mouse is locked") >= 0, note.text)
        verify(kmmTest.saveScreenshot(pPanel, "kmm_settings_edge_scroll_panel") !== "")
        open(kmmTest.makeControl("Scroll"))
        verify(!findChild(pPanel, "typeNote").visible)
    }

    // A stick bound to a gamepad by number shows as its stick, and another stick picked keeps the number.
    function test_aStickWithAPadNumberKeepsIt_data() {
        return [{ tag: "left of pad 1 to right", stored: "LeftStick.1", row: 1, key: Qt.Key_Down, expected: "RightStick.1" },
                { tag: "right of pad 2 to left", stored: "RightStick.2", row: 2, key: Qt.Key_Up, expected: "LeftStick.2" },
                { tag: "left of pad 3 to none", stored: "LeftStick.3", row: 1, key: Qt.Key_Up, expected: "" }]
    }
    function test_aStickWithAPadNumberKeepsIt(data) {
        var pan = kmmTest.makeControl("Pan")
        pan.gamepadStick = data.stored
        open(pan)
        var combo = rowItem("gamepadStick", "stickChoice")
        compare(combo.currentIndex, data.row)
        combo.forceActiveFocus()
        keyClick(data.key)
        compare(pan.gamepadStick, data.expected)
        pPanel.close()
        pPanel = null
    }

    function test_keyFieldsFollowTheTab() {
        var dpad = kmmTest.makeControl("Dpad")
        dpad.keySpeedModifier1 = ["Shift", "GamepadA"]
        pEditor.pGamepadTab = true
        kmmTest.setEditing(false)
        open(dpad)
        var field = rowItem("keySpeedModifier1", "keyField")
        compare(field.pShown, kmmBackend.getKeyList("GamepadA"))
        clickInto(field)
        keyClick(Qt.Key_Q, Qt.ControlModifier)
        compare(dpad.keySpeedModifier1, ["Shift", "GamepadA"])
        pEditor.pGamepadTab = false
        compare(field.pShown, "Shift")
    }

    // A modifier waits for what it is held for: nothing is written at its press, and modifiers let go
    // with no key pressed meanwhile are bound alone.
    function test_modifiersAloneAreBoundWhenLetGo() {
        var dpad = kmmTest.makeControl("Dpad")
        dpad.keySpeedModifier1 = ["Q", ""]
        open(dpad)
        var field = rowItem("keySpeedModifier1", "keyField")
        clickInto(field)
        keyPress(Qt.Key_Control)
        keyPress(Qt.Key_Shift, Qt.ControlModifier)
        compare(field.pShown, "Q")
        keyRelease(Qt.Key_Shift, Qt.ControlModifier | Qt.ShiftModifier)
        keyRelease(Qt.Key_Control, Qt.ControlModifier)
        compare(field.pShown, "Ctrl + Shift")
        keyClick(Qt.Key_W, Qt.ShiftModifier)
        compare(field.pShown, "Shift + W")
    }

    function test_aReopenedPanelShowsTheStoredValues() {
        var pan = kmmTest.makeControl("Pan")
        open(pan)
        typeInto(rowItem("sensitivity", "valueField"), "2.25")
        mouseClick(rowItem("mouseAcceleration", "toggle"))
        var accel = pan.mouseAcceleration
        pPanel.close()
        pPanel = null
        open(pan)
        compare(rowItem("sensitivity", "valueField").text, "2.25")
        compare(rowItem("mouseAcceleration", "toggle").checked, accel)
        compare(pan.sensitivity, 2.25)
    }

    // A Swipe's four directions share one panel: each change lands in every direction, not only in
    // the one whose values the panel shows.
    function test_aSwipePanelSetsEveryDirection() {
        var swipes = [kmmTest.makeControl("Swipe"), kmmTest.makeControl("Swipe"), kmmTest.makeControl("Swipe"),
                      kmmTest.makeControl("Swipe")]
        var hold = !swipes[0].hold
        open(swipes[0], swipes)
        mouseClick(rowItem("hold", "toggle"))
        typeInto(rowItem("speed", "valueField"), "123.5")
        for (var i = 0; i < swipes.length; ++i) {
            compare(swipes[i].hold, hold, "direction " + i)
            compare(swipes[i].speed, 123.5, "direction " + i)
        }
        pPanel.close()
        pPanel = null
    }

    // A stick named with its gamepad's number shows as its stick, and another choice keeps the number.
    function test_aStickWithAPadNumber() {
        var skill = kmmTest.makeControl("MOBASkill")
        skill.gamepadStick = "LeftStick.1"
        open(skill)
        var combo = rowItem("gamepadStick", "stickChoice")
        compare(combo.currentIndex, 1)
        combo.forceActiveFocus()
        keyClick(Qt.Key_Down)
        compare(skill.gamepadStick, "RightStick.1")
    }

    // A panel shows first where it stays, beside its control: shown and then moved, it would be seen
    // elsewhere first and a click aimed at it there would land on the editor.
    function test_aPanelShowsFirstBesideItsControl() {
        // Room for it right of the control, left of the side panel.
        pEditor.width = 1000
        var anchor = iAnchorComponent.createObject(pEditor.contentItem)
        var panel = iNotingPanelComponent.createObject(pEditor, { pKmmControl: kmmTest.makeControl("Tap"), pEditor: pEditor,
                                                                  pAnchor: anchor })
        verify(panel)
        tryVerify(function() { return panel.visible }, 5000)
        var beside = anchor.mapToGlobal(anchor.width + 8, 0)
        compare(Qt.point(panel.x, panel.y), Qt.point(beside.x, beside.y))
        compare(panel.pFirstShownAt, Qt.point(panel.x, panel.y))
        panel.close()
        anchor.destroy()
        pEditor.width = 500
    }

    // The window leaves its whole control in view where the picture has room: beside it, else below or
    // above it, else covering the least of it. A picture of 1000 x 600 and a window of 340 x 300.
    function test_aWindowLeavesItsControlInView_data() {
        return [{ tag: "room on the right", drawn: [100, 250, 80, 80], at: [188, 250] },
                { tag: "by the right edge", drawn: [900, 250, 80, 80], at: [552, 250] },
                { tag: "in the bottom right corner", drawn: [900, 550, 80, 50], at: [552, 300] },
                { tag: "by the left edge, at the bottom", drawn: [0, 560, 60, 40], at: [68, 300] },
                { tag: "wide across the middle", drawn: [250, 100, 500, 80], at: [250, 188] },
                { tag: "wide by the bottom", drawn: [250, 480, 500, 100], at: [250, 172] },
                { tag: "wide by the top", drawn: [0, 0, 700, 250], at: [0, 258] },
                { tag: "nearly the whole picture", drawn: [50, 50, 900, 500], at: [50, 300] }]
    }
    function test_aWindowLeavesItsControlInView(data) {
        var d = { x: data.drawn[0], y: data.drawn[1], width: data.drawn[2], height: data.drawn[3] }
        var p = Settings.windowBeside(d, { x: 0, y: 0, width: 1000, height: 600 }, 340, 300, 8)
        compare([p.x, p.y], data.at)
        verify(p.x >= 0 && p.y >= 0 && p.x + 340 <= 1000 && p.y + 300 <= 600, "inside the picture")
    }
    // A control's further point drawn outside its item (a Zoom's second point) is left in view too.
    function test_aPanelLeavesAFurtherPointInView() {
        pEditor.width = 1000
        var anchor = iTwoPointAnchorComponent.createObject(pEditor.contentItem)
        var panel = iPanelComponent.createObject(pEditor, { pKmmControl: kmmTest.makeControl("Zoom"), pEditor: pEditor,
                                                            pAnchor: anchor })
        verify(panel)
        tryVerify(function() { return panel.visible }, 5000)
        var point = anchor.children[0]
        var p = point.mapToGlobal(0, 0)
        var clear = panel.x >= p.x + point.width || panel.x + panel.width <= p.x
                || panel.y >= p.y + point.height || panel.y + panel.height <= p.y
        verify(clear, "the panel at " + panel.x + "," + panel.y + " covers the point at " + p.x + "," + p.y)
        panel.close()
        anchor.destroy()
        pEditor.width = 500
    }

    // A control that grows under its open panel (its radius raised in it) has the panel step aside.
    function test_aControlGrownUnderItsPanelStaysInView() {
        pEditor.width = 1000
        var anchor = iAnchorComponent.createObject(pEditor.contentItem)
        var panel = iPanelComponent.createObject(pEditor, { pKmmControl: kmmTest.makeControl("Dpad"), pEditor: pEditor,
                                                            pAnchor: anchor })
        verify(panel)
        tryVerify(function() { return panel.visible }, 5000)
        anchor.width = 200
        anchor.height = 200
        tryVerify(function() {
            var p = anchor.mapToGlobal(0, 0)
            return panel.x >= p.x + anchor.width || panel.x + panel.width <= p.x
                    || panel.y >= p.y + anchor.height || panel.y + panel.height <= p.y
        }, 2000, "the panel at " + panel.x + "," + panel.y + " covers its control")
        panel.close()
        anchor.destroy()
        pEditor.width = 500
    }

    function test_theEditorClosesItsPanels() {
        var tilt = kmmTest.makeControl("Tilt")
        var panel = open(tilt)
        var closed = false
        panel.closing.connect(function() { closed = true })
        verify(pEditor.pChildWindows.indexOf(panel) !== -1)
        pEditor.fDestroyChildWindows()
        verify(closed)
        pPanel = null
    }
}
