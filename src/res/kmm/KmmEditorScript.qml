// A Script: its commands run when its key is pressed; its button opens the script editor.
import QtQuick 2.15
import QtQuick.Window 2.15

KmmEditorItem {
    id: iScript

    Rectangle {
        objectName: "scriptFace"
        width: iRow.width + 14
        height: 36
        radius: 6
        color: Qt.rgba(0.03, 0.04, 0.12, 0.75)
        border.color: UiTheme.colors.accentNormal
        border.width: 2
        Row {
            id: iRow
            anchors.centerIn: parent
            spacing: 6
            Text { anchors.verticalCenter: parent.verticalCenter; text: "</>"; color: UiTheme.colors.primary10; font: UiTheme.fonts.buttonSmall }
            KmmKeyField { pControl: iScript.pKmmControl; pGamepad: iScript.pGamepad }
            KmmEditScriptButton {
                anchors.verticalCenter: parent.verticalCenter
                pKmmControl: iScript.pKmmControl
                pEditor: iScript.Window.window
            }
        }
    }
}
