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

// A saved place that now covers the player (the player moved since): the place beside the player, on
// its right where the screen has room, else on its left, level with its top; the place unchanged when
// it does not cover the player or neither side has room. Rectangles are {x, y, width, height}.
function fBesidePlayer(place, player, screen) {
    var covers = place.x < player.x + player.width && player.x < place.x + place.width &&
                 place.y < player.y + player.height && player.y < place.y + place.height
    if (!covers)
        return { x: place.x, y: place.y }
    var y = Math.min(Math.max(player.y, screen.y), screen.y + screen.height - place.height)
    if (player.x + player.width + place.width <= screen.x + screen.width)
        return { x: player.x + player.width, y: y }
    if (player.x - place.width >= screen.x)
        return { x: player.x - place.width, y: y }
    return { x: place.x, y: place.y }
}
