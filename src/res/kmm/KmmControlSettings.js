.pragma library
// The rows of each control type's settings panel: the properties the canvas does not edit. A row is
// { prop, label, kind } with kind "number" (from, to, decimals), "flag", "text", "stick" (a gamepad
// stick's name), "point" (a switch that sets or unsets prop and propY) or "keys" (a key list). A number's range holds the value a new control of the type
// starts with well inside it (Speed 150 of a D-pad, 200 of a Swipe or MOBA skill), so its slider
// moves both ways from there.
// "Tweaks" is a plain number holding switch bits; the pan reads bits 0 to 16, so it goes to 0x1FFFF.

function num(prop, label, from, to, decimals) {
    return { prop: prop, label: label, kind: "number", from: from, to: to, decimals: decimals === undefined ? 0 : decimals }
}
function flag(prop, label) { return { prop: prop, label: label, kind: "flag" } }
function text(prop, label) { return { prop: prop, label: label, kind: "text" } }
function keys(prop, label) { return { prop: prop, label: label, kind: "keys" } }
function stick(prop, label) { return { prop: prop, label: label, kind: "stick" } }
// A further point that may be unset (-1, -1): switched on it stands at (at, at) and is dragged from there.
function point(prop, propY, label, at) { return { prop: prop, propY: propY, label: label, kind: "point", at: at } }

var overlay = flag("showOnOverlay", "Show on overlay")

var rows = {
    "Tap": [overlay],
    "TapRepeat": [num("count", "Taps", 1, 100), num("delay", "Delay (ms)", 0, 5000),
                  flag("repeatUntilKeyUp", "Repeat until the key is released"), overlay],
    "Swipe": [num("speed", "Speed", 0, 400, 1), flag("hold", "Hold at the end"), overlay],
    "Scroll": [num("speed", "Speed", 0, 200, 1), num("amplitude", "Amplitude", 0, 100, 1),
               flag("override", "Override"), overlay],
    "Script": [overlay],
    "Dpad": [num("radius", "Radius", 0, 50, 1), num("radius1", "Radius 1", 0, 50, 1), num("radius2", "Radius 2", 0, 50, 1),
             num("deadzoneRadius", "Dead zone radius", 0, 50, 1), num("speed", "Speed", 0, 300, 1),
             num("activationSpeed", "Activation speed", 0, 100, 1), num("activationTime", "Activation time (ms)", 0, 5000),
             keys("keySpeedModifier1", "Speed modifier 1"), keys("keySpeedModifier2", "Speed modifier 2"),
             stick("gamepadStick", "Gamepad stick"), text("dpadTitle", "Title"), overlay],
    "EdgeScroll": [num("xVelocity", "Horizontal speed", 0, 200, 1), num("yVelocity", "Vertical speed", 0, 200, 1),
                   num("xActiveMargin", "Horizontal margin", 0, 50, 1), num("yActiveMargin", "Vertical margin", 0, 50, 1),
                   num("speedUpFactor", "Speed-up factor", 0, 10, 1), num("resetDelay", "Reset delay (ms)", 0, 5000),
                   num("speedUpWaitTime", "Speed-up wait (ms)", 0, 5000), flag("edgeScrollEnabled", "Edge scroll on"), overlay],
    "FreeLook": [num("sensitivity", "Sensitivity", 0, 10, 2), num("speed", "Speed", 0, 100, 1),
                 num("deviceType", "Device (0 keys, 1 mouse)", 0, 1), num("delay", "Delay (ms)", 0, 5000),
                 flag("mouseAcceleration", "Mouse acceleration"), overlay],
    "MOBADpad": [num("radius", "Radius", 0, 50, 1), num("speed", "Speed", 0, 250, 1), num("charSpeed", "Hero speed", 0, 100, 1),
                 flag("isCancelSkillEnabled", "Cancel area"), point("originX", "originY", "Hero point", 50),
                 text("keyMove", "Move keys"), overlay],
    "MOBASkill": [num("radius", "Radius", 0, 50, 1), num("minSwipeRadius", "Least swipe radius", 0, 50, 1),
                  num("deadzoneRadius", "Dead zone radius", 0, 50, 1), num("speed", "Speed", 0, 400, 1),
                  num("cancelSpeed", "Cancel speed", 0, 400, 1), flag("isCancelSkillEnabled", "Cancel area"),
                  flag("stopMOBADpad", "Stop the MOBA D-pad"), flag("advancedMode", "Advanced mode"),
                  flag("autocastEnabled", "Autocast"), keys("keyAutocastToggle", "Autocast toggle"),
                  stick("gamepadStick", "Gamepad stick"), overlay],
    "Pan": [num("sensitivity", "Sensitivity", 0, 10, 2), num("sensitivityRatioY", "Vertical ratio", 0, 10, 2),
            num("tweaks", "Tweaks", 0, 131071), flag("isLookAroundEnabled", "Look around"),
            flag("isShootOnClickEnabled", "Shoot on click"), flag("mouseAcceleration", "Mouse acceleration"),
            keys("keySuspend", "Suspend"), text("keyAction", "Action key"), stick("gamepadStick", "Gamepad stick"), overlay],
    "Rotate": [num("radius", "Radius", 0, 50, 1), num("startingAngle", "Starting angle", 0, 360, 1),
               num("speed", "Speed", 0, 100), num("activationTime", "Activation time (ms)", 0, 5000),
               num("tweaks", "Tweaks", 0, 131071), overlay],
    "Tilt": [num("radius", "Radius", 0, 50, 1), num("speed", "Speed", 0, 180, 1), num("maxAngle", "Largest angle", 0, 90, 1),
             flag("autoReset", "Reset when released"), overlay],
    "Zoom": [num("speed", "Speed", 0, 100, 1), num("amplitude", "Amplitude", 0, 100, 1),
             num("acceleration", "Acceleration", 0, 10, 2), num("mode", "Mode", 0, 2), num("resetDelay", "Reset delay (ms)", 0, 5000),
             flag("override", "Override"), keys("keyModifier", "Modifier"), overlay]
}

var sticks = ["", "LeftStick", "RightStick"]
// A stick's row in the choice (0 none, 1 left, 2 right): the name may carry a gamepad number after a
// dot ("LeftStick.1"), which the row does not show.
function stickRow(value) {
    var name = String(value === undefined || value === null ? "" : value).split(/[.']/)[0]
    var row = sticks.indexOf(name)
    return row > 0 ? row : 0
}
// The value a chosen row gives: the gamepad number of the old value stays with the new stick.
function stickValue(oldValue, row) {
    if (row <= 0 || row >= sticks.length)
        return ""
    var pad = /^[^.']*(\.\d+)$/.exec(String(oldValue === undefined || oldValue === null ? "" : oldValue))
    return sticks[row] + (pad ? pad[1] : "")
}

// The type of a control object ("Dpad" for a KmmControlDpad); "" for anything else.
function typeOf(control) {
    var m = control ? /^KmmControl(\w+?)(_QML_\d+)?\(/.exec(String(control)) : null
    return m ? m[1] : ""
}
function rowsOf(control) {
    var r = rows[typeOf(control)]
    return r ? r : []
}
// A typed number: the value, or NaN when the text is not one.
function parseNumber(textValue) {
    var t = String(textValue).trim()
    return /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(t) ? Number(t) : NaN
}
