// An application-modal "please wait" window: a turning loader above a text, inside a shadow. Program
// code loads it, sets pText and its transient parent, and shows and hides it; closing does not destroy it.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15

Window {
    title: qsTr("Loading")
    id: iLoading

    property string pText: qsTranslate("QObject", "Loading")

    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    color: "transparent"
    width: Math.max(iColumn.implicitWidth, 200) + 2 * iShadow.shadowThickness
    height: iColumn.implicitHeight + 2 * iShadow.shadowThickness

    UiShadowContainer {
        id: iShadow

        UiColumnLayout {
            id: iColumn
            width: parent.width
            padding: 24
            spacing: 20
            color: UiTheme.colors.primary70
            border.width: 1
            border.color: UiTheme.colors.primary50

            UiImage {
                id: iLoader
                Layout.alignment: Qt.AlignTop | Qt.AlignHCenter
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                asset: "Loader_bright"
                pImageWidth: 20
                pImageHeight: 20
                cache: false

                RotationAnimator on rotation {
                    from: 0
                    to: 360
                    duration: 2000
                    loops: Animation.Infinite
                    running: iLoading.visible
                }
            }

            Text {
                Layout.fillWidth: true
                text: iLoading.pText
                textFormat: Text.PlainText
                font: UiTheme.fonts.bodyLarge
                color: UiTheme.colors.primary20
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
