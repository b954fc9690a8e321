// A frameless pop-up window with a shadow all round. While closeOnPressOutside is set it closes itself
// when the user clicks into another window of the program, and when it loses activation to a window
// it does not belong to (another pop-up opened) while none of its items has the active focus. Escape
// closes it. However it closes, it emits closePopup and destroys itself: its creator holds it in a
// property that turns null.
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
    // Named in the window manager's lists; a pop-up with a heading of its own names itself after it.
    title: qsTr("Pop-up")
    color: "transparent"
    width: contentWidth + 2 * shadowThickness
    height: contentHeight + 2 * shadowThickness

    // A click into another window of the program closes it, and so does the focus going to a window
    // it does not belong to (another pop-up opened). Qt counts a pop-up as active whenever its
    // transient parent is, so watching `active` left it open; the focus coming back to that parent
    // alone (the window manager activating the window the click that opened the pop-up came from)
    // leaves it open.
    UiHelper.onPressedOutside: if (closeOnPressOutside) close()
    readonly property bool pFocusElsewhere: UiHelper.focusElsewhere
    onPFocusElsewhereChanged: {
        if (closeOnPressOutside && pFocusElsewhere && activeFocusItem === null)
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
