// The script of one Script control, one command a line, edited beside the game picture in the strip
// the editor keeps free. While it is open the editor window steps aside: the pointer's place on the
// game picture shows in a tooltip, and a right click there puts it into the text. Done has the text
// checked; a good script goes into the control and the window closes, a bad one stays for correction.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

Window {
    id: iScriptEditor

    property QtObject pKmmControl: null
    property var pEditor: null

    // The program calls these by name.
    function fDeactiveScripCommandArea() {
        iFocusSink.forceActiveFocus()
    }
    function fCopyPointerLocation(text) {
        iArea.insert(iArea.cursorPosition, " " + text)
    }
    function fScriptValidated(isValid) {
        if (!isValid) {
            iError.visible = true
            iErrorTimer.restart()
            return
        }
        if (pKmmControl)
            pKmmControl.commands = iArea.text.split("\n")
        close()
    }

    objectName: "scriptEditor"
    title: qsTr("Script")
    flags: Qt.Window | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    color: UiTheme.colors.primary80
    width: pEditor && pEditor.pPanelWidth !== undefined ? pEditor.pPanelWidth : 260
    height: pEditor ? pEditor.height : 480

    Component.onCompleted: {
        if (pEditor) {
            transientParent = pEditor
            x = pEditor.x + pEditor.width - width
            y = pEditor.y
        }
        show()
        kmmBackend.kmmEditorSetVisibility(false)
        iArea.forceActiveFocus()
    }
    onClosing: {
        kmmBackend.kmmEditorSetVisibility(true)
        destroy()
    }

    // Takes the focus from the text area without taking it from the window.
    Item {
        id: iFocusSink
        objectName: "focusSink"
    }

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        Text {
            text: qsTr("Script")
            color: UiTheme.colors.primary10
            font: UiTheme.fonts.titleMedium
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: qsTr("Click the game picture, then right-click a point to add its coordinates.")
            color: UiTheme.colors.primary30
            font: UiTheme.fonts.bodyExtraSmall
        }
        Rectangle {
            width: parent.width
            height: parent.height - y - iBottom.height - 10
            color: UiTheme.colors.primary100
            border.color: iArea.activeFocus ? UiTheme.colors.accentNormal : UiTheme.colors.primary50
            border.width: 1
            radius: 4

            ScrollView {
                anchors.fill: parent
                anchors.margins: 4
                clip: true
                TextArea {
                    id: iArea
                    objectName: "scriptText"
                    text: iScriptEditor.pKmmControl ? iScriptEditor.pKmmControl.commands.join("\n") : ""
                    color: UiTheme.colors.primary10
                    selectByMouse: true
                    persistentSelection: true
                    wrapMode: TextEdit.NoWrap
                    font: UiTheme.fonts.bodySmall
                    background: null
                    onActiveFocusChanged: {
                        if (activeFocus)
                            kmmBackend.kmmEditorHideScriptTooltip()
                    }
                    MouseArea {
                        anchors.fill: parent
                        acceptedButtons: Qt.RightButton
                        onClicked: {
                            iArea.forceActiveFocus()
                            iMenu.popup()
                        }
                    }
                    Menu {
                        id: iMenu
                        objectName: "scriptMenu"
                        MenuItem { text: qsTr("Cut"); enabled: iArea.selectedText !== ""; onTriggered: iArea.cut() }
                        MenuItem { text: qsTr("Copy"); enabled: iArea.selectedText !== ""; onTriggered: iArea.copy() }
                        MenuItem { text: qsTr("Paste"); enabled: iArea.canPaste; onTriggered: iArea.paste() }
                    }
                }
            }
        }
        Column {
            id: iBottom
            width: parent.width
            spacing: 8
            Text {
                id: iError
                objectName: "scriptError"
                visible: false
                width: parent.width
                wrapMode: Text.Wrap
                text: qsTr("Invalid list of Script commands.")
                color: UiTheme.colors.error
                font: UiTheme.fonts.bodySmall
                Timer {
                    id: iErrorTimer
                    interval: 3000
                    onTriggered: iError.visible = false
                }
            }
            Text {
                objectName: "scriptGuide"
                // Only a web address is ever handed here (a build setting checked by the program).
                readonly property url pGuide: typeof kmmScriptGuideUrl !== "undefined" ? kmmScriptGuideUrl : ""
                visible: String(pGuide) !== ""
                text: "<a href=\"guide\">" + qsTr("Script guide") + "</a>"
                textFormat: Text.StyledText
                linkColor: UiTheme.colors.accentNormal
                font: UiTheme.fonts.bodySmall
                onLinkActivated: Qt.openUrlExternally(pGuide)
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.NoButton
                    cursorShape: Qt.PointingHandCursor
                }
            }
            Rectangle {
                objectName: "doneButton"
                width: parent.width
                height: 32
                radius: 4
                color: iDoneMouse.pressed ? UiTheme.colors.accentClick : UiTheme.colors.accentNormal
                Text {
                    anchors.centerIn: parent
                    text: qsTr("Done")
                    color: UiTheme.colors.primary10
                    font: UiTheme.fonts.buttonMedium
                }
                MouseArea {
                    id: iDoneMouse
                    anchors.fill: parent
                    onClicked: kmmBackend.kmmEditorValidateScriptCommands(iArea.text)
                }
            }
        }
    }
}
