// Where the program's own windows open: over the window they belong to, centred on it, inside its
// screen, and in front. The window manager's own placement would put a new window wherever the screen
// is emptiest (a corner, beside the player) and, for a window opened by a key, under the window that
// had the key.
.pragma library

// Moves `window` inside `screen` (its own screen when none is given); a window larger than the screen
// keeps its top-left corner on it.
function fKeepInside(window, screen) {
    var s = screen ? screen : window.screen
    if (!s)
        return
    window.x = Math.max(s.virtualX, Math.min(window.x, s.virtualX + s.width - window.width))
    window.y = Math.max(s.virtualY, Math.min(window.y, s.virtualY + s.height - window.height))
}

// Centres `window` on `parent` (a window, or an object with x, y, width and height and a screen) and
// keeps it inside the parent's screen.
function fCentreOn(window, parent) {
    window.x = parent.x + Math.round((parent.width - window.width) / 2)
    window.y = parent.y + Math.round((parent.height - window.height) / 2)
    fKeepInside(window, parent.screen)
}

// Centres `window` on `parent` when one is given, shows it and brings it to the front with the focus.
// While another program has the focus the player opened it by itself (no click or key of the user's
// in the player): it shows without coming over that program or taking its focus.
function fShowOver(window, parent) {
    if (!window)
        return window
    if (parent)
        fCentreOn(window, parent)
    window.show()
    if (Qt.application.state === Qt.ApplicationActive) {
        window.raise()
        window.requestActivate()
    }
    return window
}
