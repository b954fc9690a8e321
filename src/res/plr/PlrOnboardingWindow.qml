// A game onboarding over the render area: one full-window image at a time (the player tests clicks on
// its areas), a close button that shows after its timer, and with "do not show again" offered a small
// popup that asks whether to close the onboarding or switch it off for good.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15

Window {
    id: iOnboardingWindow
    objectName: "onboardingWindow"

    property var pOnboardingClosePopup: null
    property bool pShowCloseComponent: false

    color: "transparent"
    flags: Qt.Dialog | Qt.FramelessWindowHint
    title: qsTr("%1 Onboarding Window").arg(uiBackend.productName)
    screen: transientParent ? transientParent.screen : Qt.application.screens[0]

    onClosing: iTimer.stop()

    function fCloseAll() {
        iOnboardingWindow.close()
        plrBackend.destroyOnboardingPopup()
        if (iOnboardingWindow.pOnboardingClosePopup)
            iOnboardingWindow.pOnboardingClosePopup.close()
    }

    function fSetOnboardingImage(imagePath, fillMode, horizontalAlign, verticalAlign, transparency,
                                 showDoNotShowAgain, closeBtnX, closeBtnY, closeBtnTimerSecs) {
        iOnboardingImg.source = imagePath.startsWith("/") ? "file://" + imagePath : "file:///" + imagePath
        if (fillMode === "Stretch")
            iOnboardingImg.fillMode = Image.Stretch
        else if (fillMode === "PreserveAspectFit")
            iOnboardingImg.fillMode = Image.PreserveAspectFit
        else if (fillMode === "PreserveAspectCrop")
            iOnboardingImg.fillMode = Image.PreserveAspectCrop
        else
            iOnboardingImg.fillMode = Image.Pad
        iOnboardingImg.horizontalAlignment = horizontalAlign === "left" ? Image.AlignLeft
                                           : horizontalAlign === "right" ? Image.AlignRight : Image.AlignHCenter
        iOnboardingImg.verticalAlignment = verticalAlign === "top" ? Image.AlignTop
                                         : verticalAlign === "bottom" ? Image.AlignBottom : Image.AlignVCenter
        iOnboardingWindow.color = transparency
        iOnboardingWindow.pShowCloseComponent = showDoNotShowAgain
        if (closeBtnX > 0 && closeBtnY > 0) {
            iCloseBtn.x = Qt.binding(function() { return closeBtnX * iOnboardingWindow.width / 100 })
            iCloseBtn.y = Qt.binding(function() { return closeBtnY * iOnboardingWindow.height / 100 })
        } else {
            iCloseBtn.x = 0
            iCloseBtn.y = 0
        }
        iCloseBtn.visible = false
        if (closeBtnTimerSecs > 0) {
            iTimer.interval = closeBtnTimerSecs * 1000
            iTimer.restart()
        } else {
            iCloseBtn.visible = true
        }
    }

    UiImage {
        id: iOnboardingImg
        objectName: "onboardingImage"
        anchors.fill: parent
        mipmap: false
        sourceSize: uiBackend.pictureCanvas(source, 4096)
    }

    UiImageButton {
        id: iCloseBtn
        objectName: "onboardingCloseButton"
        asset: "CloseOnboard"
        pImageWidth: 32
        pImageHeight: 32
        width: 32
        height: 32
        visible: false
        onClicked: {
            if (!iOnboardingWindow.pShowCloseComponent) {
                iOnboardingWindow.close()
                plrBackend.destroyOnboardingPopup()
                return
            }
            if (iOnboardingWindow.pOnboardingClosePopup) {
                if (iOnboardingWindow.pOnboardingClosePopup.visible)
                    iOnboardingWindow.pOnboardingClosePopup.close()
                return
            }
            var popup = iOnboardingCloseComponent.createObject(iOnboardingWindow, { screen: iOnboardingWindow.screen })
            var global = iCloseBtn.mapToGlobal(0, 0)
            popup.x = global.x - popup.width + popup.shadowThickness - 10
            popup.y = global.y - popup.shadowThickness
            iOnboardingWindow.pOnboardingClosePopup = popup
            popup.show()
        }
    }

    Timer {
        id: iTimer
        repeat: false
        onTriggered: iCloseBtn.visible = true
    }

    Component {
        id: iOnboardingCloseComponent

        UiWindowedPopup {
            id: iOnboardingClosePopup
            objectName: "onboardingClosePopup"
            contentWidth: iContentLayout.implicitWidth
            contentHeight: iContentLayout.implicitHeight

            UiColumnLayout {
                id: iContentLayout
                anchors.fill: parent
                spacing: 10
                padding: 10
                color: UiTheme.colors.primary70
                border.width: 1
                border.color: UiTheme.colors.primary60

                UiButton {
                    objectName: "onboardingCloseButtonClose"
                    Layout.preferredWidth: 140
                    pSize: UiTheme.buttons.sizes.small
                    pColor: UiTheme.buttons.colors.accent
                    text: qsTranslate("QObject", "Close")
                    onClicked: iOnboardingWindow.fCloseAll()
                }
                UiButton {
                    objectName: "onboardingCloseButtonDoNotShow"
                    Layout.preferredWidth: 140
                    pSize: UiTheme.buttons.sizes.small
                    pColor: UiTheme.buttons.colors.tertiary
                    text: qsTranslate("QObject", "Do not show again")
                    onClicked: {
                        plrBackend.doNotShowOnboardingAgain()
                        iOnboardingWindow.fCloseAll()
                    }
                }
            }
        }
    }
}
