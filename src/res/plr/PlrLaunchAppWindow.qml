// The store-install popup: one app's store card (banner, icon, name, category) over the player with
// the button that sends the user to the app store. The window type fetches the card (loadWindow); the
// main window sets pStoreRequest, the store request the install button sends as it stands: [store,
// package, extra data, source]. The popup destroys itself once closed; one never shown is destroyed
// by fDismiss.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import UiLaunchAppWindow 1.0

UiLaunchAppWindow {
    id: iPopup
    objectName: "flePopup"

    // [store, package, extra data, source], or null while the popup is only prepared.
    property var pStoreRequest: null
    readonly property QtObject pColors: UiTheme.dialogs.colors.accent
    readonly property QtObject pSize: UiTheme.dialogs.sizes.simple
    readonly property int pCardWidth: 360
    readonly property int pBannerHeight: 180
    readonly property int pIconSize: 56
    readonly property real pShadow: iShadow.shadowThickness

    flags: Qt.Dialog | Qt.FramelessWindowHint
    color: "transparent"
    width: pCardWidth + 2 * pShadow
    height: iCard.implicitHeight + 2 * pShadow

    onClosed: destroy()
    // The popup on the screen, its close button and its install button are reported: a popup put away
    // and brought back with the player, or shown while the player is away, is seen once.
    onSeen: fSendStats("impression")
    onInstallClicked: {
        var request = pStoreRequest
        fSendStats("install_clicked")
        close()
        if (request)
            plrBackend.launchAppStore(request[0], request[1], request[2], request[3])
    }

    function fSendStats(eventType) {
        plrBackend.sendPopupStats("fle_gp", eventType, pAppPackage)
    }

    // Closes a shown popup; one that was only prepared has no window to close and is destroyed.
    function fDismiss() {
        if (visible)
            close()
        else
            destroy()
    }

    UiShadowContainer {
        id: iShadow
        opaqueColor: iPopup.pColors.background

        Rectangle {
            id: iCard
            anchors.fill: parent
            implicitHeight: iColumn.implicitHeight + 1
            color: iPopup.pColors.background
            border.width: 1
            border.color: iPopup.pColors.border
            radius: 8
            clip: true

            ColumnLayout {
                id: iColumn
                width: parent.width
                spacing: 0

                // The banner; a picture that does not load leaves the card's own colours.
                Item {
                    Layout.fillWidth: true
                    Layout.preferredHeight: iPopup.pBannerHeight
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: 1
                        radius: 7
                        color: UiTheme.colors.primary60
                    }
                    Image {
                        id: iBanner
                        objectName: "flePopupBanner"
                        anchors.fill: parent
                        anchors.margins: 1
                        source: iPopup.pCoverImage
                        sourceSize: iPopup.pCoverSize
                        fillMode: Image.PreserveAspectCrop
                        asynchronous: true
                        visible: status === Image.Ready
                    }
                    UiImageButton {
                        objectName: "flePopupClose"
                        anchors.top: parent.top
                        anchors.right: parent.right
                        anchors.margins: 12
                        width: 16
                        height: 16
                        asset: "CloseIcon"
                        pImageWidth: 16
                        pImageHeight: 16
                        onClicked: {
                            iPopup.fSendStats("close_clicked")
                            iPopup.close()
                        }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    spacing: 12

                    Rectangle {
                        Layout.preferredWidth: iPopup.pIconSize
                        Layout.preferredHeight: iPopup.pIconSize
                        radius: 12
                        color: UiTheme.colors.primary60
                        clip: true
                        Image {
                            objectName: "flePopupIcon"
                            anchors.fill: parent
                            source: iPopup.pAppIconImage
                            sourceSize: iPopup.pAppIconSize
                            fillMode: Image.PreserveAspectFit
                            asynchronous: true
                            visible: status === Image.Ready
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Text {
                            objectName: "flePopupName"
                            Layout.fillWidth: true
                            // Names come from the cloud: plain text, never markup.
                            textFormat: Text.PlainText
                            text: iPopup.pAppName !== "" ? iPopup.pAppName : iPopup.pAppPackage
                            font: iPopup.pSize.titleFont
                            color: iPopup.pColors.title
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: "flePopupCategory"
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: iPopup.pAppCategory
                            visible: text !== ""
                            font: iPopup.pSize.descriptionFont
                            color: iPopup.pColors.subtitle
                            elide: Text.ElideRight
                        }
                    }
                }

                UiButton {
                    objectName: "flePopupInstall"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.bottomMargin: 16
                    pSize: UiTheme.buttons.sizes.medium
                    pColor: UiTheme.buttons.colors.accent
                    text: qsTr("Install")
                    onClicked: iPopup.installClicked()
                }
            }
        }
    }
}
