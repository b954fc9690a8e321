.pragma library
// The rows of each control type's settings panel: the properties the canvas does not edit. A row is
// { prop, label, kind } with kind "number" (from, to, decimals), "flag", "text", "stick" (a gamepad
// stick's name), "point" (a switch that sets or unsets prop and propY), "keys" (a key list) or "keyName"
// (one key's name) or "choice" (one of `options`, stored as its index). A number's range holds the value a new control of the type
// starts with well inside it (Speed 150 of a D-pad, 200 of a Swipe or MOBA skill), so its slider
// moves both ways from there.
// "Tweaks" is a plain number holding switch bits; the pan reads bits 0 to 16, so it goes to 0x1FFFF.

function num(prop, label, from, to, decimals) {
    return { prop: prop, label: label, kind: "number", from: from, to: to, decimals: decimals === undefined ? 0 : decimals }
}
// A flag may switch on a further point (pointX, pointY): switched on while that point is not set, the
// point is put beside its control, on the picture, where its item shows and is dragged from.
function flag(prop, label, pointX, pointY) {
    return { prop: prop, label: label, kind: "flag", pointX: pointX === undefined ? "" : pointX, pointY: pointY === undefined ? "" : pointY }
}
// How far above (or, near the top, below) its control a point switched on stands, in percent of the
// height; where an unset one's item waits too.
var pointGap = 20
// How far beside that place the next point goes when the place is taken (percent of the width), and
// how near two points may stand before one hides the other.
var sideGap = 12
var nearGap = 6
function placeBeside(control, pointX, pointY) {
    if (!control || pointX === "" || (control[pointX] >= 0 && control[pointY] >= 0))
        return
    var at = besideSpot(control, pointX)
    control[pointX] = at.x
    control[pointY] = at.y
}
// The further points a control's type has (from its rows): the properties of each and the flag that
// switches it on ("" for one that is always there).
function furtherPoints(control) {
    var out = [], r = rowsOf(control)
    for (var i = 0; i < r.length; ++i) {
        if (r[i].kind === "flag" && r[i].pointX !== "")
            out.push({ x: r[i].pointX, y: r[i].pointY, on: r[i].prop })
        else if (r[i].kind === "point")
            out.push({ x: r[i].prop, y: r[i].propY, on: "" })
    }
    return out
}
// Where a further point of the control that is not set stands: above its control (below near the top),
// else beside that place, clear of the control's other further points (a set one where it is, one
// switched on but not set where this rule puts it, the earlier ones first), so two points switched on
// together do not land on one spot.
function besideSpot(control, pointX) {
    var points = furtherPoints(control), taken = []
    for (var i = 0; i < points.length; ++i) {
        var p = points[i]
        if (p.x === pointX || (p.on !== "" && !control[p.on]))
            continue
        var px = Number(control[p.x]), py = Number(control[p.y])
        if (px >= 0 && py >= 0)
            taken.push({ x: px, y: py })
        else if (p.on !== "" && i < points.map(function(q) { return q.x }).indexOf(pointX))
            taken.push(besideSpot(control, p.x))
    }
    var cx = Number(control.x), cy = Number(control.y)
    var dy = cy >= pointGap ? -pointGap : pointGap
    var spots = [{ x: cx, y: cy + dy }, { x: cx + sideGap, y: cy + dy }, { x: cx - sideGap, y: cy + dy },
                 { x: cx, y: cy - dy }]
    for (var k = 0; k < spots.length; ++k) {
        var s = spots[k]
        if (s.x < 0 || s.x > 100 || s.y < 0 || s.y > 100)
            continue
        var free = true
        for (var t = 0; t < taken.length; ++t)
            if (Math.abs(taken[t].x - s.x) < nearGap && Math.abs(taken[t].y - s.y) < nearGap)
                free = false
        if (free)
            return s
    }
    return spots[0]
}
function text(prop, label) { return { prop: prop, label: label, kind: "text" } }
function keys(prop, label) { return { prop: prop, label: label, kind: "keys" } }
// One key held as its name (a mouse button or a key), taken by key entry like a key list.
function keyName(prop, label) { return { prop: prop, label: label, kind: "keyName" } }
function stick(prop, label) { return { prop: prop, label: label, kind: "stick" } }
// A value of a few meanings, stored as the number of the chosen one: a choice of their names.
function choice(prop, label, options) { return { prop: prop, label: label, kind: "choice", options: options } }
// A further point that may be unset (-1, -1): switched on it stands at (at, at) and is dragged from there.
function point(prop, propY, label, at) { return { prop: prop, propY: propY, label: label, kind: "point", at: at } }

// A row that only one way of working uses: shown while the control's `prop` is `value`.
function onlyWhen(row, prop, value) {
    row.whenProp = prop
    row.whenValue = value
    return row
}
// Whether the control uses the row as it is set now.
function rowShown(row, control) {
    return !row.whenProp || (control !== null && control !== undefined && control[row.whenProp] === row.whenValue)
}

// Offered only for the types the key overlay shows a chip for (not Swipe, Scroll, Edge scroll, Tilt, Zoom).
var overlay = flag("showOnOverlay", QT_TR_NOOP("Show on overlay"))

var rows = {
    "Tap": [overlay],
    "TapRepeat": [num("count", QT_TR_NOOP("Taps"), 1, 100), num("delay", QT_TR_NOOP("Delay (ms)"), 0, 5000),
                  flag("repeatUntilKeyUp", QT_TR_NOOP("Repeat until the key is released")), overlay],
    "Swipe": [num("speed", QT_TR_NOOP("Speed"), 0, 400, 1), flag("hold", QT_TR_NOOP("Hold at the end"))],
    "Scroll": [num("speed", QT_TR_NOOP("Speed"), 0, 200, 1), num("amplitude", QT_TR_NOOP("Amplitude"), 0, 100, 1),
               flag("override", QT_TR_NOOP("Override"))],
    "Script": [overlay],
    "Dpad": [num("radius", QT_TR_NOOP("Radius"), 0, 50, 1), num("radius1", QT_TR_NOOP("Radius 1"), 0, 50, 1), num("radius2", QT_TR_NOOP("Radius 2"), 0, 50, 1),
             num("deadzoneRadius", QT_TR_NOOP("Dead zone radius"), 0, 50, 1), num("speed", QT_TR_NOOP("Speed"), 0, 300, 1),
             num("activationSpeed", QT_TR_NOOP("Activation speed"), 0, 100, 1), num("activationTime", QT_TR_NOOP("Activation time (ms)"), 0, 5000),
             keys("keySpeedModifier1", QT_TR_NOOP("Speed modifier 1")), keys("keySpeedModifier2", QT_TR_NOOP("Speed modifier 2")),
             stick("gamepadStick", QT_TR_NOOP("Gamepad stick")), overlay],
    "EdgeScroll": [num("xVelocity", QT_TR_NOOP("Horizontal speed"), 0, 200, 1), num("yVelocity", QT_TR_NOOP("Vertical speed"), 0, 200, 1),
                   num("xActiveMargin", QT_TR_NOOP("Horizontal margin"), 0, 50, 1), num("yActiveMargin", QT_TR_NOOP("Vertical margin"), 0, 50, 1),
                   num("speedUpFactor", QT_TR_NOOP("Speed-up factor"), 0, 10, 1), num("resetDelay", QT_TR_NOOP("Reset delay (ms)"), 0, 5000),
                   num("speedUpWaitTime", QT_TR_NOOP("Speed-up wait (ms)"), 0, 5000), flag("edgeScrollEnabled", QT_TR_NOOP("Edge scroll on"))],
    // The mouse moves the look by its sensitivity, the keys by their speed.
    "FreeLook": [choice("deviceType", QT_TR_NOOP("Look with"), [QT_TR_NOOP("Keys"), QT_TR_NOOP("Mouse")]),
                 onlyWhen(num("sensitivity", QT_TR_NOOP("Sensitivity"), 0, 10, 2), "deviceType", 1),
                 onlyWhen(num("speed", QT_TR_NOOP("Speed"), 0, 100, 1), "deviceType", 0),
                 num("delay", QT_TR_NOOP("Delay (ms)"), 0, 5000),
                 onlyWhen(flag("mouseAcceleration", QT_TR_NOOP("Mouse acceleration")), "deviceType", 1), overlay],
    "MOBADpad": [num("radius", QT_TR_NOOP("Radius"), 0, 50, 1), num("speed", QT_TR_NOOP("Speed"), 0, 250, 1), num("charSpeed", QT_TR_NOOP("Hero speed"), 0, 100, 1),
                 flag("isCancelSkillEnabled", QT_TR_NOOP("Cancel area"), "cancelX", "cancelY"), point("originX", "originY", QT_TR_NOOP("Hero point"), 50),
                 overlay],
    "MOBASkill": [num("radius", QT_TR_NOOP("Radius"), 0, 50, 1), num("minSwipeRadius", QT_TR_NOOP("Least swipe radius"), 0, 50, 1),
                  num("deadzoneRadius", QT_TR_NOOP("Dead zone radius"), 0, 50, 1), num("speed", QT_TR_NOOP("Speed"), 0, 400, 1),
                  num("cancelSpeed", QT_TR_NOOP("Cancel speed"), 0, 400, 1), flag("isCancelSkillEnabled", QT_TR_NOOP("Cancel area"), "cancelX", "cancelY"),
                  flag("stopMOBADpad", QT_TR_NOOP("Stop the MOBA D-pad")), flag("advancedMode", QT_TR_NOOP("Advanced mode")),
                  flag("autocastEnabled", QT_TR_NOOP("Autocast")), keys("keyAutocastToggle", QT_TR_NOOP("Autocast toggle")),
                  stick("gamepadStick", QT_TR_NOOP("Gamepad stick")), overlay],
    "Pan": [num("sensitivity", QT_TR_NOOP("Sensitivity"), 0, 10, 2), num("sensitivityRatioY", QT_TR_NOOP("Vertical ratio"), 0, 10, 2),
            num("tweaks", QT_TR_NOOP("Tweaks"), 0, 131071), flag("isLookAroundEnabled", QT_TR_NOOP("Look around"), "lookAroundX", "lookAroundY"),
            flag("isShootOnClickEnabled", QT_TR_NOOP("Shoot on click"), "lButtonX", "lButtonY"), flag("mouseAcceleration", QT_TR_NOOP("Mouse acceleration")),
            keys("keySuspend", QT_TR_NOOP("Suspend")), stick("gamepadStick", QT_TR_NOOP("Gamepad stick")), overlay],
    "Rotate": [num("radius", QT_TR_NOOP("Radius"), 0, 50, 1), num("startingAngle", QT_TR_NOOP("Starting angle"), 0, 360, 1),
               num("speed", QT_TR_NOOP("Speed"), 0, 100), num("activationTime", QT_TR_NOOP("Activation time (ms)"), 0, 5000),
               num("tweaks", QT_TR_NOOP("Tweaks"), 0, 131071), overlay],
    "Tilt": [num("speed", QT_TR_NOOP("Speed"), 0, 180, 1), num("maxAngle", QT_TR_NOOP("Largest angle"), 0, 90, 1),
             flag("autoReset", QT_TR_NOOP("Reset when released"))],
    "Zoom": [num("speed", QT_TR_NOOP("Speed"), 0, 100, 1), choice("mode", QT_TR_NOOP("Mode"), [QT_TR_NOOP("Gradual"), QT_TR_NOOP("Even steps"), QT_TR_NOOP("Gradual, restarting")]), num("resetDelay", QT_TR_NOOP("Reset delay (ms)"), 0, 5000),
             flag("override", QT_TR_NOOP("Override")), keys("keyModifier", QT_TR_NOOP("Modifier"))]
}

// What a user must know of a type beyond its rows: when it works at all.
var notes = {
    "EdgeScroll": QT_TR_NOOP("Works in full screen or while the mouse is locked: in a window the pointer leaves the game at its edges.")
}
function noteOf(control) {
    var n = notes[typeOf(control)]
    return n ? n : ""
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

// Where a control's settings window of size (w, h) stands: beside the control's drawn rectangle
// `drawn` ({ x, y, width, height }, its further points included), inside `area` (the picture, clear of
// the editor's panel), `gap` pixels away. Right of the control, its top at the control's top; else
// left of it; else below; else above: the first of these that covers nothing of the control once kept
// inside the area. Where none can, the one that covers least of it. Returns { x, y }.
function windowBeside(drawn, area, w, h, gap) {
    function keptIn(x, y) {
        return { x: Math.round(Math.max(area.x, Math.min(x, area.x + area.width - w))),
                 y: Math.round(Math.max(area.y, Math.min(y, area.y + area.height - h))) }
    }
    function covered(p) {
        var ox = Math.min(p.x + w, drawn.x + drawn.width) - Math.max(p.x, drawn.x)
        var oy = Math.min(p.y + h, drawn.y + drawn.height) - Math.max(p.y, drawn.y)
        return ox > 0 && oy > 0 ? ox * oy : 0
    }
    var tries = [keptIn(drawn.x + drawn.width + gap, drawn.y), keptIn(drawn.x - gap - w, drawn.y),
                 keptIn(drawn.x, drawn.y + drawn.height + gap), keptIn(drawn.x, drawn.y - gap - h)]
    var best = tries[0], least = covered(best)
    for (var i = 1; i < tries.length && least > 0; ++i) {
        var c = covered(tries[i])
        if (c < least) {
            best = tries[i]
            least = c
        }
    }
    return best
}
