// Where the macro manager opens: the saved place on the saved screen (by name, else the main window's)
// and the saved height, at least 360; with x or y unset (-1) the window system places it.
.pragma library

function fPlacement(x, y, height, screenName, screens, mainScreen) {
    if (x === -1 || y === -1)
        return {}
    var target = mainScreen
    for (var i = 0; i < screens.length; ++i)
        if (screens[i].name === screenName)
            target = screens[i]
    return { screen: target, x: target.virtualX + x, y: target.virtualY + y, height: Math.max(height, 360) }
}
