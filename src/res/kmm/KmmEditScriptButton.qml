// Opens the script editor of a Script control over the key-mapping editor `pEditor` (the editor's
// other child windows close as it opens).
import QtQuick 2.15

Rectangle {
    id: iButton

    property QtObject pKmmControl: null
    property var pEditor: null

    // The editor makes the window: made here, it would lose its bindings when the window holding this
    // button (a control's settings, which closes as the script editor opens) goes.
    function fOpen() {
        if (!pKmmControl || !pEditor || pEditor.fOpenScriptEditor === undefined)
            return null
        return pEditor.fOpenScriptEditor(pKmmControl)
    }

    objectName: "editScriptButton"
    implicitWidth: iLabel.implicitWidth + 16
    implicitHeight: 24
    radius: 4
    color: iMouse.pressed ? UiTheme.colors.accentClick : UiTheme.colors.accentNormal

    Text {
        id: iLabel
        anchors.centerIn: parent
        text: qsTr("Edit script")
        color: UiTheme.colors.primary10
        font: UiTheme.fonts.buttonSmall
    }
    MouseArea {
        id: iMouse
        anchors.fill: parent
        onClicked: iButton.fOpen()
    }
}
