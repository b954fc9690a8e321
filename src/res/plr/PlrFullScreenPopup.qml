// The pop-up shown at the top of the screen when the user turns full screen on: how to leave full
// screen again and, while an installed app is in the front, the switch that makes that app always
// open in full screen (saved at once). It does not take the focus from the game and goes by itself
// after pShowTime unless the pointer is over it.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15

UiWindowedPopup {
    id: iPopup
    objectName: "fullScreenPopup"

    property int pShowTime: 5000
    readonly property string pExitCombo: plrBackend.getDisplayComboFromNameCombo(
                                             uiBackend.confGetString("lkv.shortcut.toggle_fullscreen"))
    readonly property bool pShowAppSetting: plrBackend.showFullScreenSetting()

    closeOnPressOutside: false
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowDoesNotAcceptFocus | Qt.WindowStaysOnTopHint
    contentWidth: 320
    contentHeight: iColumn.implicitHeight + 24

    // Centred at the top of the screen the full-screen window fills.
    function fPlaceOver(screen) {
        if (!screen)
            return
        x = Math.round(screen.virtualX + (screen.width - width) / 2)
        y = Math.round(screen.virtualY + 24 - shadowThickness)
    }

    onVisibleChanged: if (visible) iAutoClose.restart()

    Timer {
        id: iAutoClose
        objectName: "fullScreenPopupAutoClose"
        interval: iPopup.pShowTime
        onTriggered: {
            if (iHover.containsMouse)
                restart()
            else
                iPopup.close()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: UiTheme.colors.primary70
        border.width: 1
        border.color: UiTheme.colors.primary50

        MouseArea {
            id: iHover
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.NoButton
        }
    }

    ColumnLayout {
        id: iColumn
        x: 12
        y: 12
        width: iPopup.contentWidth - 24
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: "fullScreenExitText"
                Layout.fillWidth: true
                text: iPopup.pExitCombo !== "" ? qsTr("Press %1 to exit fullscreen").arg(iPopup.pExitCombo)
                                               : qsTr("Fullscreen")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: UiTheme.fonts.titleSmall
                color: UiTheme.colors.primary10
            }
            UiImageButton {
                objectName: "fullScreenPopupClose"
                asset: "CloseSmall"
                pImageWidth: 12
                pImageHeight: 12
                onClicked: iPopup.close()
            }
        }

        UiToggleButton {
            objectName: "launchInFullScreenSwitch"
            Layout.fillWidth: true
            visible: iPopup.pShowAppSetting
            text: qsTr("Always launch this app in fullscreen")
            checked: iPopup.pShowAppSetting && plrBackend.getFullScreenSettingForApp("")
            onToggled: plrBackend.setLaunchInFullScreenForAppPkg(checked)
        }
    }
}
