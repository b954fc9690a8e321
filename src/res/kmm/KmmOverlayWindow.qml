// The key overlay's window: frameless, transparent, never focused and transparent for input, so the
// mouse and keyboard reach the game below. The program fills it with the chips of the active scheme.
import QtQuick 2.15
import QtQuick.Window 2.15

Window {
    objectName: "keymapOverlay"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowDoesNotAcceptFocus | Qt.WindowTransparentForInput
    color: "transparent"
    title: qsTr("%1 Keymap Overlay").arg(Qt.application.name)
}
