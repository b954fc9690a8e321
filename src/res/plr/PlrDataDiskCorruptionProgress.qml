// The window of the data-disk repair: a turning loader, a title and a line of text while the disk tool
// runs; then fShowSuccessPrompt or fShowFailurePrompt hides it and shows the outcome in a message
// dialog whose "Okay" ends the application.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import DialogButtonModel 1.0
import DialogButtonModelList 1.0
import UiDialogWindow 1.0

Window {
    id: iWindow

    // The address the failure prompt shows and mails to.
    readonly property string pSupportEmail: "support@larkvale.com"
    // The prompt shown at the end (null before).
    property var pPrompt: null

    function fShowSuccessPrompt() {
        fShowPrompt(UiDialogWindow.Simple, qsTr("Repair successful"), qsTr("You can now start Larkvale."),
                    "SuccessIcon")
    }

    function fShowFailurePrompt() {
        var link = "<a href=\"mailto:" + pSupportEmail + "\">" + pSupportEmail + "</a>"
        fShowPrompt(UiDialogWindow.DescriptiveNarrow, qsTr("Something went wrong"),
                    qsTr("Please contact %1 for further assistance.").arg(link), "WarningIcon")
    }

    // The prompt belongs to this window: over it, where the user watched the repair, which then goes.
    function fShowPrompt(type, title, description, image) {
        var component = Qt.createComponent("qrc:/UiMessageDialog.qml")
        pPrompt = component.createObject(null, {
            transientParent: iWindow,
            pDialogType: type,
            title: title,
            pDescription: description,
            pDialogImageSource: image,
            pDialogHeaderImageSource: image,
            pButtonsList: iButtons
        })
        if (!pPrompt) {
            console.error("PlrDataDiskCorruptionProgress: the prompt was not created: " + component.errorString())
            iWindow.hide()
            Qt.quit()
            return
        }
        pPrompt.hyperlinkClicked.connect(function() { uiBackend.openEmail(iWindow.pSupportEmail) })
        pPrompt.closeClicked.connect(function() { Qt.quit() })
        pPrompt.show()
        iWindow.hide()
    }

    DialogButtonModelList {
        id: iButtons
        pButtons: [
            DialogButtonModel {
                pText: qsTr("Okay")
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.accent
                onClicked: {
                    iWindow.pPrompt.close()
                    Qt.quit()
                }
            }
        ]
    }

    title: qsTr("Minor repair in progress")
    flags: Qt.Window | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    color: UiTheme.colors.primary70
    width: 320
    height: iLayout.implicitHeight + 48

    ColumnLayout {
        id: iLayout
        x: 24
        y: 24
        width: parent.width - 48
        spacing: 20

        UiImage {
            Layout.alignment: Qt.AlignHCenter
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
                running: iWindow.visible
            }
        }

        Text {
            objectName: "title"
            Layout.fillWidth: true
            text: qsTr("Minor repair in progress")
            textFormat: Text.PlainText
            font: UiTheme.fonts.titleMedium
            color: UiTheme.colors.primary10
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }

        Text {
            Layout.fillWidth: true
            text: qsTr("A few more moments, it will be done in no time at all.")
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary20
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
