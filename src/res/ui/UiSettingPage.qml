// The frame of a settings page: its title, the scrolling content (the page's own items go into a
// column), and the footer with a note and "Save changes", which is enabled only while pEnableSave
// (drawn at 40 % opacity otherwise) and emits saveClicked.
//
// Properties every page of the settings window has: pParentWindow ("plr" inside the player),
// pVmName (the instance), pEnableSave, pCompLoaded (false while the page fills its controls from the
// configuration: changes then are not stored) and pSettingsWindow (the window, given on loading).
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

Item {
    id: iPage

    property string pParentWindow: ""
    property string pVmName: ""
    property bool pEnableSave: false
    property bool pCompLoaded: false
    property var pSettingsWindow: null
    property string pTitle: ""
    property string pFooterText: ""
    readonly property bool pIsPlayer: pParentWindow === "plr"
    readonly property alias pSaveButton: iSave
    default property alias pContent: iColumn.data

    signal saveClicked()

    function fToast(text) {
        if (pSettingsWindow)
            pSettingsWindow.fShowToast(text)
    }
    // Writes the pending changes. When the file could not be written (a full disk, the file held by
    // another program) the user is told and false comes back: the changes stay pending and shown, the
    // page says nothing of "saved", and "Save changes" writes them again.
    function fCommit() {
        if (uiBackend.confCommit())
            return true
        fToast(qsTr("Changes could not be saved. Save them again."))
        return false
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Text {
            Layout.leftMargin: 32
            Layout.topMargin: 24
            Layout.bottomMargin: 12
            text: iPage.pTitle
            textFormat: Text.PlainText
            font: UiTheme.fonts.titleLarge
            color: UiTheme.colors.primary10
        }

        UiScrollView {
            id: iScroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: availableWidth

            ColumnLayout {
                id: iColumn
                x: 32
                width: iScroll.availableWidth - 64
                spacing: 24
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: UiTheme.colors.seperator
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 32
            Layout.rightMargin: 32
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 16

            UiImage {
                asset: "UiInfo_normal"
                pImageWidth: 14
                pImageHeight: 14
                Layout.preferredWidth: 14
                Layout.preferredHeight: 14
                visible: iPage.pFooterText !== ""
            }
            Text {
                Layout.fillWidth: true
                text: iPage.pFooterText
                textFormat: Text.PlainText
                font: UiTheme.fonts.bodyMedium
                color: UiTheme.colors.primary30
                elide: Text.ElideRight
            }
            UiButton {
                id: iSave
                objectName: "saveButton"
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.accent
                text: qsTr("Save changes")
                enabled: iPage.pEnableSave
                opacity: enabled ? 1.0 : 0.4
                onClicked: iPage.saveClicked()
            }
        }
    }
}
