// A frameless pop-up window with a shadow all round. It closes itself when it loses activation (the
// user clicked into another window, or another pop-up opened) while closeOnPressOutside is set and none
// of its items has the active focus, and on Escape. However it closes, it emits closePopup and destroys
// itself: its creator holds it in a property that turns null.
import QtQuick 2.15
import QtQuick.Window 2.15
import UiHelper 1.0

Window {
    id: iPopup

    property bool closeOnPressOutside: true
    property real contentWidth: 200
    property real contentHeight: 200
    property alias shadowVisibility: iShadow.shadowVisibility
    // What fills the window without a compositing manager: the background of the pop-up's content.
    property alias opaqueColor: iShadow.opaqueColor
    readonly property alias shadowThickness: iShadow.shadowThickness
    default property alias children: iShadow.children

    signal closePopup()

    // A tool window: the window manager knows it as its transient parent's own and keeps it above
    // that window. As a plain window it went under the main window whenever the window manager
    // activated and raised the main window (the activation that the click opening the pop-up asks
    // for can arrive after the pop-up showed), and stayed open there unseen: Qt counts a pop-up as
    // active while its transient parent is, so nothing closed it.
    flags: Qt.Tool | Qt.FramelessWindowHint
    color: "transparent"
    width: contentWidth + 2 * shadowThickness
    height: contentHeight + 2 * shadowThickness

    // Activation as the window manager gives it: Qt counts a pop-up as active whenever its transient
    // parent is, so a click into the main window or another pop-up taking the focus left it open.
    readonly property bool pHoldsFocus: UiHelper.holdsFocus
    property bool pHadFocus: false
    onPHoldsFocusChanged: {
        if (pHoldsFocus)
            pHadFocus = true
        else if (closeOnPressOutside && pHadFocus && activeFocusItem === null)
            close()
    }
    Shortcut {
        sequence: "Escape"
        onActivated: iPopup.close()
    }
    onClosing: {
        closePopup()
        destroy()
    }

    UiShadowContainer {
        id: iShadow
    }
}
