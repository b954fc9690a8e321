// The dimming window of UiOverlay: frameless, filled with the theme's overlay colour, over the
// rectangle it is given, on its transient parent's screen.
import QtQuick 2.15
import QtQuick.Window 2.15

Window {
    title: qsTr("Dimmed background")
    flags: Qt.Dialog | Qt.FramelessWindowHint
    color: UiTheme.colors.overlayPrimary

    Component.onCompleted: {
        if (transientParent && transientParent.screen)
            screen = transientParent.screen
    }
}
