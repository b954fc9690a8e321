// The screen translation: a window of its own laid over the render area (the render window covers
// what the main window draws there). fTranslate asks the player to grab the game's picture and send
// it for translation; the window waits, then shows the translated picture from "LiveImageProvider", or
// a line saying that it failed. The cross closes it; a closed window destroys itself. The player's
// keyboard shortcuts rest while it is open.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import UiLiveImage 1.0
import UiDialogWindow 1.0

Window {
    id: iWin

    UiEscapeShortcut { button: iCloseButton }
    objectName: "screenTranslateWindow"

    // Given back when the window closes or is destroyed.
    UiShortcutHold {
        held: iWin.visible && !iWin.pClosed
    }

    // "waiting", "translated" or "failed".
    property string pState: "waiting"
    property bool pClosed: false
    // Hidden with the player, the window closes; the main window's function opens it again after.
    readonly property var pReopenCall: ["fOpenScreenTranslateWindow"]

    flags: Qt.Tool | Qt.FramelessWindowHint
    title: qsTr("Screen translation")
    color: UiTheme.colors.black

    // Called before the window shows, so that the grab sees the game and not this window.
    function fTranslate() {
        pState = "waiting"
        plrBackend.getTranslatedImage()
    }
    function fShowResponse(success) {
        if (success && typeof LiveImageProvider !== "undefined" && LiveImageProvider) {
            iPicture.image = LiveImageProvider.image
            pState = "translated"
        } else {
            pState = "failed"
        }
    }
    function fClose() {
        if (pClosed)
            return
        pClosed = true
        close()
        destroy()
    }
    onVisibleChanged: {
        if (!visible)
            fClose()
    }

    Component.onCompleted: {
        if (transientParent && transientParent.screen)
            screen = transientParent.screen
    }

    UiLiveImage {
        id: iPicture
        objectName: "screenTranslatePicture"
        visible: iWin.pState === "translated"
        width: iWin.width
        height: iWin.height
    }

    // A plain column: a wrapped text in a layout asks the layout again for its height as its width
    // settles, which the layout breaks off with a warning.
    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 16
        visible: iWin.pState !== "translated"

        BusyIndicator {
            objectName: "screenTranslateBusy"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: iWin.pState === "waiting"
            running: visible
        }
        Text {
            objectName: "screenTranslateMessage"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: iWin.pState === "waiting" ? qsTr("Translating the screen...")
                                            : qsTr("The screen could not be translated. Please try again later.")
            font: UiTheme.fonts.titleSmall
            color: UiTheme.colors.white
        }
    }

    // The bar over the top edge: what the window is, and the cross.
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 36
        color: UiTheme.colors.overLayBlack

        Text {
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Screen translation")
            font: UiTheme.fonts.bodySmall
            color: UiTheme.colors.white
        }
        UiImageButton {
            id: iCloseButton
            objectName: "screenTranslateClose"
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            asset: "CloseSmall"
            pImageWidth: 16
            pImageHeight: 16
            onClicked: iWin.fClose()
        }
    }
}
