// A toast inside a window: a message (plain text) with a close button that fades in, stays and fades
// out. fShow(text[, duration]) shows it; it hides itself when its animation ends. Its time fully shown
// counts from when the window has drawn it so: animations follow the clock, and a window whose frames
// come slowly (a loaded machine, the first toast's text and images being made) would otherwise pass
// the whole of a short toast's time between two frames and never show it at all.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15

UiRowLayout {
    id: iToast

    readonly property int pDefaultTime: 3000
    property int pTime: pDefaultTime
    readonly property int pFadeTime: 300
    property bool pShowCross: true
    property real pMaximumWidth: Screen.desktopAvailableWidth * Screen.devicePixelRatio
    // The animations that show the toast, for its users and tests: the fade-in, then the time fully
    // shown and the fade-out.
    readonly property alias pAnimation: iShowAnimation
    readonly property alias pHoldAnimation: iHoldAnimation
    // Frames the window still has to present before the time fully shown starts.
    property int pFramesToPresent: 0

    function fShow(text, duration) {
        iMessage.text = text
        pTime = duration !== undefined ? Math.max(duration, 2 * pFadeTime) : pDefaultTime
        iCloseFade.stop()
        fStopShowing()
        visible = true
        iShowAnimation.start()
    }
    function fStopShowing() {
        pFramesToPresent = 0
        iShowAnimation.stop()
        iHoldAnimation.stop()
    }
    // Fully shown: the time starts once the window has presented a frame that draws the toast so. The
    // render thread works a frame behind and its notices come queued: the first two may be of frames
    // made before the fade-in ended.
    function fHoldOnceDrawn() {
        var window = iToast.Window.window
        if (!window) {
            iHoldAnimation.start()
            return
        }
        pFramesToPresent = 3
        window.update()
    }

    visible: false
    opacity: 0
    color: UiTheme.colors.overlayPrimary
    border.width: 1
    border.color: UiTheme.colors.primary50
    leftPadding: 10
    rightPadding: 10
    topPadding: 4
    bottomPadding: 4
    spacing: 10
    // Sizes measured from the text alone, never from the row layout: the layout's sizes follow the wrapped
    // text's height, which follows the width the layout gives it, and a size bound to them came back to
    // itself (a binding loop) whenever a text wrapped.
    readonly property real pCrossRoom: pShowCross ? iClose.implicitWidth + spacing : 0
    readonly property real pTextWidth: Math.ceil(Math.min(iNaturalText.implicitWidth,
                                                          Math.max(0, pMaximumWidth - leftPadding - rightPadding - pCrossRoom)))
    implicitWidth: pTextWidth + leftPadding + rightPadding + pCrossRoom
    implicitHeight: Math.max(iWrappedText.implicitHeight, pShowCross ? iClose.implicitHeight : 0) + topPadding + bottomPadding
    width: Math.min(implicitWidth, pMaximumWidth)
    height: implicitHeight

    // The message on one line, and wrapped to the width it gets: what the sizes above are measured by.
    Text {
        id: iNaturalText
        visible: false
        text: iMessage.text
        textFormat: Text.PlainText
        font: iMessage.font
    }
    Text {
        id: iWrappedText
        visible: false
        width: iToast.pTextWidth
        text: iMessage.text
        textFormat: Text.PlainText
        font: iMessage.font
        wrapMode: iMessage.wrapMode
    }

    NumberAnimation {
        id: iShowAnimation
        target: iToast
        property: "opacity"
        to: 1
        duration: iToast.pFadeTime
        onFinished: iToast.fHoldOnceDrawn()
    }

    Connections {
        target: iToast.pFramesToPresent > 0 ? iToast.Window.window : null
        function onFrameSwapped() {
            if (--iToast.pFramesToPresent > 0)
                iToast.Window.window.update()
            else
                iHoldAnimation.start()
        }
    }

    SequentialAnimation {
        id: iHoldAnimation
        PauseAnimation { duration: iToast.pTime - 2 * iToast.pFadeTime }
        NumberAnimation { target: iToast; property: "opacity"; to: 0; duration: iToast.pFadeTime }
        onFinished: iToast.visible = false
    }

    NumberAnimation {
        id: iCloseFade
        target: iToast
        property: "opacity"
        to: 0
        duration: iToast.pFadeTime
        onStopped: iToast.visible = false
    }

    Text {
        id: iMessage
        objectName: "toastMessage"
        Layout.fillWidth: true
        Layout.preferredWidth: iToast.pTextWidth
        Layout.preferredHeight: iWrappedText.implicitHeight
        textFormat: Text.PlainText
        font: UiTheme.fonts.bodyExtraSmall
        color: UiTheme.colors.primary10
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
    }

    UiImageButton {
        id: iClose
        visible: iToast.pShowCross
        Layout.alignment: Qt.AlignVCenter
        asset: "CloseSmall"
        pImageWidth: 12
        pImageHeight: 12
        onClicked: {
            iToast.fStopShowing()
            iCloseFade.start()
            iToast.visible = false
        }
    }
}
