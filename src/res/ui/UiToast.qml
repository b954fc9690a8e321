// A toast inside a window: a message (plain text) with a close button that fades in, stays and fades
// out. fShow(text[, duration]) shows it; it hides itself when its animation ends.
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
    // The animation that shows the toast, for its users and tests.
    readonly property alias pAnimation: iShowAnimation

    function fShow(text, duration) {
        iMessage.text = text
        pTime = duration !== undefined ? Math.max(duration, 2 * pFadeTime) : pDefaultTime
        iCloseFade.stop()
        iShowAnimation.stop()
        visible = true
        iShowAnimation.start()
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
    width: Math.min(implicitWidth, pMaximumWidth)
    height: iMessage.height + topPadding + bottomPadding

    SequentialAnimation {
        id: iShowAnimation
        NumberAnimation { target: iToast; property: "opacity"; to: 1; duration: iToast.pFadeTime }
        PauseAnimation { duration: iToast.pTime - 2 * iToast.pFadeTime }
        NumberAnimation { target: iToast; property: "opacity"; to: 0; duration: iToast.pFadeTime }
        onStopped: iToast.visible = false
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
        Layout.fillWidth: true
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
            iShowAnimation.stop()
            iCloseFade.start()
            iToast.visible = false
        }
    }
}
