// The title bar that the program's frameless windows draw for themselves, so that every window of the
// program looks alike whatever the window manager would draw: the title, a press that moves the window
// (the window manager's own move) and a close button, which Escape in the window clicks too.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import UiToolTipControl 1.0

Rectangle {
    id: iBar

    property string text: ""
    signal closeClicked()

    implicitHeight: 44
    color: UiTheme.colors.primary90

    // Escape in the window answers as its close button does.
    UiEscapeShortcut { button: iCloseButton }

    MouseArea {
        anchors.fill: parent
        onPressed: if (iBar.Window.window) iBar.Window.window.startSystemMove()
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 12
        spacing: 8
        UiText {
            objectName: "windowTitle"
            Layout.fillWidth: true
            text: iBar.text
            textFormat: Text.PlainText
            color: UiTheme.colors.primary10
            font: UiTheme.fonts.titleSmall
        }
        UiImageButton {
            id: iCloseButton
            objectName: "windowCloseButton"
            asset: "TitlebarClose"
            pImageWidth: 20
            pImageHeight: 20
            UiToolTip.text: qsTr("Close")
            onClicked: iBar.closeClicked()
        }
    }
}
