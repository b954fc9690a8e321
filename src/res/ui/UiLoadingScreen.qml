// An application-modal loading window of fixed size with the product's name in its title: a turning
// loader and a text. Its users show and hide it; closing does not destroy it.
import QtQuick 2.15
import QtQuick.Window 2.15

Window {
    id: iScreen

    property string pText: qsTranslate("QObject", "Restarting")
    property bool pImageAnimationRunning: false

    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    color: "transparent"
    width: 192 + 2 * iShadow.shadowThickness
    height: 109 + 2 * iShadow.shadowThickness
    title: qsTr("%1 Loading").arg(typeof uiBackend !== "undefined" && uiBackend ? uiBackend.productName : "")

    onVisibleChanged: pImageAnimationRunning = visible
    onClosing: pImageAnimationRunning = false

    UiShadowContainer {
        id: iShadow

        Rectangle {
            anchors.fill: parent
            color: UiTheme.colors.primary70

            UiImage {
                anchors.top: parent.top
                anchors.topMargin: 26
                anchors.horizontalCenter: parent.horizontalCenter
                width: 16
                height: 16
                asset: "Loader_bright"
                pImageWidth: 16
                pImageHeight: 16
                cache: false

                RotationAnimator on rotation {
                    from: 0
                    to: 360
                    duration: 2000
                    loops: Animation.Infinite
                    running: iScreen.pImageAnimationRunning
                }
            }

            Text {
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 24
                anchors.horizontalCenter: parent.horizontalCenter
                text: iScreen.pText
                textFormat: Text.PlainText
                font: UiTheme.fonts.bodyLarge
                color: UiTheme.colors.primary20
            }
        }
    }
}
