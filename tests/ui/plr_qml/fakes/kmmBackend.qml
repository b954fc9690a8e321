// The key-mapping backend for tests: the side bar's calls are recorded in order with their arguments;
// the gamepad choice is a plain property. The popup's schemes are A and B; those named in panSchemes
// have a mouse-look control, with the sensitivities below.
import QtQuick 2.15

QtObject {
    property var calls: []
    property bool gamepadControlsSelected: false
    property bool hasGamepadControls: true
    property bool gamepadConnectedState: false
    property bool gamepadTabSelected: false
    property var editorSchemes: [1, ["A", "B"], 1]
    property var popupSchemes: [0, ["A", "B"], 0]
    property var panSchemes: ["B"]
    property real mouseSensitivityX: 1.5
    property real mouseSensitivityY: 0.75
    // What the popup's writes answer: false as when the scheme file cannot be written.
    property bool saves: true

    onGamepadControlsSelectedChanged: calls.push({ name: "gamepadControlsSelected", args: [gamepadControlsSelected] })

    function fReset() {
        calls = []
        gamepadControlsSelected = false
        calls = []
        hasGamepadControls = true
        popupSchemes = [0, ["A", "B"], 0]
        panSchemes = ["B"]
        saves = true
    }
    function fRecord(name, args) { calls.push({ name: name, args: Array.prototype.slice.call(args) }) }
    function fCalls() {
        var out = []
        for (var i = 0; i < calls.length; ++i)
            out.push(calls[i].name + "(" + calls[i].args.join(", ") + ")")
        return out
    }

    function setKeyMappingState(enable) { fRecord("setKeyMappingState", arguments) }
    function toggleOverlayVisibility(show, persist) { fRecord("toggleOverlayVisibility", arguments) }
    function setOverlayTransparency(opacity) { fRecord("setOverlayTransparency", arguments) }
    function saveOverlayOpacityInConf(opacity) { fRecord("saveOverlayOpacityInConf", arguments); return saves }
    function kmmEditorStart() { fRecord("kmmEditorStart", arguments) }
    function kmmEditorClose() { fRecord("kmmEditorClose", arguments) }
    function isEditing(editing) { fRecord("isEditing", arguments) }
    function getKeyList(key) { return key }
    function kmmPopupStart() { fRecord("kmmPopupStart", arguments) }
    function hasPanControl() {
        fRecord("hasPanControl", arguments)
        return panSchemes.indexOf(popupSchemes[1][popupSchemes[0]]) !== -1
    }
    function setActiveScheme(name) {
        fRecord("setActiveScheme", arguments)
        popupSchemes = [popupSchemes[1].indexOf(name), popupSchemes[1], popupSchemes[2]]
        return saves
    }
    function setMouseSensitivity(x, y) { fRecord("setMouseSensitivity", arguments) }
    function kmmPopupCommit() {
        fRecord("kmmPopupCommit", arguments)
        return saves
    }
}
