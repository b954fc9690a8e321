// The one-time hint beside the side bar's full-screen button: apps can be set to open in full screen,
// from the full-screen pop-up or the game settings. It does not take the focus from the game; it goes
// with its button.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15

PlrPopup {
    id: iBlurb
    objectName: "fullScreenBlurb"

    closeOnPressOutside: false
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowDoesNotAcceptFocus
    pTitle: qsTr("Launch in fullscreen")
    pWidth: 260

    Text {
        objectName: "fullScreenBlurbText"
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.fillWidth: true
        // Wrapped at its final width from the start (PlrPopup says why).
        width: iBlurb.pWidth - 24
        text: qsTr("Play your favourite games in fullscreen every time. Choose the apps that open in fullscreen under Settings > Game settings.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: UiTheme.fonts.bodyMedium
        color: UiTheme.colors.primary20
    }
    UiButton {
        objectName: "fullScreenBlurbOk"
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.bottomMargin: 4
        Layout.alignment: Qt.AlignRight
        pSize: UiTheme.buttons.sizes.small
        pColor: UiTheme.buttons.colors.accent
        text: qsTr("Got it")
        onClicked: iBlurb.close()
    }
}
