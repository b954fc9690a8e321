// The bar of an app notification from the guest, along the top of the player's content: a window of
// its own, as the render window covers everything drawn in the main window. Title, text and button
// come from the guest and are shown as plain text. The button runs the notification's click action
// (plrBackend.onNotificationBarButtonClicked) and closes the bar; the cross only closes it. Both clicks
// are reported to the statistics. A closed bar destroys itself.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15

Window {
    id: iBar
    objectName: "notificationBar"
    title: qsTr("Notification")

    property string pNotificationJson: ""
    property string pContentTitle: ""
    property string pContentText: ""
    property string pButtonText: ""

    property bool pClosed: false
    // Hidden with the player, the bar closes; the main window's function opens it again after.
    readonly property var pReopenCall: ["fShowQuestNotificationWindow", pNotificationJson, pContentTitle, pContentText,
                                        pButtonText, false]

    signal buttonClicked()
    // The bar is gone (closed by its user or with the other child windows).
    signal dismissed()

    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowDoesNotAcceptFocus
    color: "transparent"
    height: 56

    function fClose() {
        if (pClosed)
            return
        pClosed = true
        close()
        dismissed()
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

    Rectangle {
        id: iBackground
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: UiTheme.colors.notificationGradientPrimary }
            GradientStop { position: 1.0; color: UiTheme.colors.notificationGradientSecondary }
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 12
            spacing: 12

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 2
                Text {
                    id: iTitle
                    objectName: "notificationBarTitle"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: iBar.pContentTitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: UiTheme.fonts.titleSmall
                    color: UiTheme.colors.white
                }
                Text {
                    id: iText
                    objectName: "notificationBarText"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: iBar.pContentText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: UiTheme.fonts.bodySmall
                    color: UiTheme.colors.primary10
                }
            }
            UiButton {
                id: iButton
                objectName: "notificationBarButton"
                visible: iBar.pButtonText !== ""
                Layout.alignment: Qt.AlignVCenter
                text: iBar.pButtonText
                pSize: UiTheme.buttons.sizes.small
                pColor: UiTheme.buttons.colors.secondary
                onClicked: {
                    plrBackend.sendNotificationBarStats("notification_bar_claimBtn_clicked", iBar.pNotificationJson)
                    plrBackend.onNotificationBarButtonClicked(iBar.pNotificationJson)
                    iBar.buttonClicked()
                    iBar.fClose()
                }
            }
            UiImageButton {
                id: iCloseButton
                objectName: "notificationBarClose"
                Layout.alignment: Qt.AlignVCenter
                asset: "CloseSmall"
                pImageWidth: 16
                pImageHeight: 16
                onClicked: {
                    plrBackend.sendNotificationBarStats("notification_bar_cross_clicked", iBar.pNotificationJson)
                    iBar.fClose()
                }
            }
        }
    }
}
