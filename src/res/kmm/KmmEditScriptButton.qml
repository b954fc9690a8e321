// Opens the script editor of a Script control over the key-mapping editor `pEditor` (the editor's
// other child windows close as it opens).
import QtQuick 2.15

Rectangle {
    id: iButton

    property QtObject pKmmControl: null
    property var pEditor: null

    function fOpen() {
        if (!pKmmControl || !pEditor)
            return null
        var component = Qt.createComponent("qrc:/KmmScriptEditorWindow.qml")
        if (component.status !== Component.Ready) {
            console.warn("KmmEditScriptButton: " + component.errorString())
            return null
        }
        return component.createObject(pEditor, { pKmmControl: pKmmControl, pEditor: pEditor })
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
