// Escape in the window that holds it answers as `button` does: a click on it (the window's close
// button, a prompt's cancel). The window must be the active one, so Escape in the game stays a key
// of the game.
import QtQuick 2.15

Shortcut {
    property var button: null

    sequence: "Escape"
    enabled: button !== null && button.enabled
    onActivated: button.clicked()
}
