// A toast in a tool window of its own, placed over its transient parent: fShowMessage shows it and
// starts its single-shot timer, whose end closes and destroys the window. A toast window is used once.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15

Window {
    title: qsTr("Notice")
    id: iToastPopup

    property string pToastMessage: ""
    property alias pToastTimer: iTimer
    property alias pBackground: iBackground

    function fShowMessage(widthOffset, verticalOffsetRatio) {
        if (verticalOffsetRatio === undefined)
            verticalOffsetRatio = 0.85
        var parentWindow = transientParent
        if (parentWindow) {
            x = parentWindow.x + (parentWindow.width - width) / 2 - widthOffset
            y = parentWindow.y + parentWindow.height * verticalOffsetRatio
        }
        show()
        iTimer.start()
    }

    function fClosePopup() {
        iTimer.stop()
        close()
        destroy()
    }

    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowDoesNotAcceptFocus
    // Without a compositing manager the transparent corners would show black.
    color: UiTheme.pCompositing ? "transparent" : UiTheme.colors.primary90
    width: iBackground.implicitWidth
    height: iBackground.implicitHeight

    Component.onCompleted: {
        if (transientParent && transientParent.screen)
            screen = transientParent.screen
    }

    Timer {
        id: iTimer
        interval: 2000
        repeat: false
        onTriggered: iToastPopup.fClosePopup()
    }

    UiRowLayout {
        id: iBackground
        anchors.fill: parent
        color: UiTheme.colors.overLayBlack
        radius: 14
        spacing: 14
        leftPadding: 20
        rightPadding: 20
        topPadding: 8
        bottomPadding: 8

        Text {
            text: iToastPopup.pToastMessage
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary10
        }
    }
}
