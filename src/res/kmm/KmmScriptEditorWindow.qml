// The script of one Script control, one command a line, edited beside the game picture in the strip
// the editor keeps free. While it is open the editor window steps aside: the pointer's place on the
// game picture shows in a tooltip, and a right click there puts it into the text. Done has the text
// checked; a good script goes into the control and the window closes, a bad one stays for correction.
// Cancel and Escape close it and leave the control's script as it was.
import QtQuick 2.15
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
    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    color: UiTheme.colors.primary80
    width: pEditor && pEditor.pPanelWidth !== undefined ? pEditor.pPanelWidth : 260
    height: pEditor ? pEditor.height : 480

    // Made transient for the window the editor lies over (fOpenScriptEditor), since the editor steps
    // aside while it is open.
    Component.onCompleted: {
        if (pEditor) {
            if (!transientParent)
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

    Shortcut {
        sequence: "Escape"
        onActivated: iScriptEditor.close()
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

            Flickable {
                id: iFlick
                anchors.fill: parent
                anchors.margins: 6
                clip: true
                contentWidth: Math.max(width, iArea.contentWidth)
                contentHeight: Math.max(height, iArea.contentHeight)
                // Keeps the cursor in sight while typing.
                function fFollow(r) {
                    if (contentX >= r.x)
                        contentX = r.x
                    else if (contentX + width <= r.x + r.width)
                        contentX = r.x + r.width - width
                    if (contentY >= r.y)
                        contentY = r.y
                    else if (contentY + height <= r.y + r.height)
                        contentY = r.y + r.height - height
                }
                TextEdit {
                    id: iArea
                    objectName: "scriptText"
                    width: iFlick.width
                    height: Math.max(iFlick.height, contentHeight)
                    text: iScriptEditor.pKmmControl ? iScriptEditor.pKmmControl.commands.join("\n") : ""
                    color: UiTheme.colors.primary10
                    selectionColor: UiTheme.colors.accentNormal
                    selectByMouse: true
                    persistentSelection: true
                    wrapMode: TextEdit.NoWrap
                    font: UiTheme.fonts.bodySmall
                    onCursorRectangleChanged: iFlick.fFollow(cursorRectangle)
                    onActiveFocusChanged: {
                        if (activeFocus)
                            kmmBackend.kmmEditorHideScriptTooltip()
                    }
                }
            }
            // The right-click menu: cut, copy, paste.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.RightButton
                onClicked: {
                    iArea.forceActiveFocus()
                    iMenu.x = Math.min(mouse.x, width - iMenu.width)
                    iMenu.y = Math.min(mouse.y, height - iMenu.height)
                    iMenu.visible = true
                }
            }
            MouseArea {
                anchors.fill: parent
                visible: iMenu.visible
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onPressed: iMenu.visible = false
            }
            Rectangle {
                id: iMenu
                objectName: "scriptMenu"
                visible: false
                width: 120
                height: iMenuColumn.height + 8
                radius: 4
                color: UiTheme.colors.primary70
                border.color: UiTheme.colors.primary50
                Column {
                    id: iMenuColumn
                    x: 4
                    y: 4
                    width: parent.width - 8
                    Repeater {
                        model: [
                            { name: "cut", label: qsTr("Cut") },
                            { name: "copy", label: qsTr("Copy") },
                            { name: "paste", label: qsTr("Paste") }
                        ]
                        Rectangle {
                            readonly property bool pEnabled: modelData.name === "paste" ? iArea.canPaste : iArea.selectedText !== ""
                            objectName: "menu_" + modelData.name
                            width: iMenuColumn.width
                            height: 24
                            radius: 2
                            color: iItemMouse.containsMouse && pEnabled ? UiTheme.colors.primary50 : "transparent"
                            Text {
                                x: 8
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.label
                                color: parent.pEnabled ? UiTheme.colors.primary10 : UiTheme.colors.primary30
                                font: UiTheme.fonts.bodySmall
                            }
                            MouseArea {
                                id: iItemMouse
                                anchors.fill: parent
                                hoverEnabled: true
                                onClicked: {
                                    if (!parent.pEnabled)
                                        return
                                    iMenu.visible = false
                                    if (modelData.name === "cut")
                                        iArea.cut()
                                    else if (modelData.name === "copy")
                                        iArea.copy()
                                    else
                                        iArea.paste()
                                }
                            }
                        }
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
            Row {
                width: parent.width
                spacing: 8
                // Closes without touching the control's script (Escape does the same).
                Rectangle {
                    objectName: "cancelButton"
                    width: (parent.width - parent.spacing) / 2
                    height: 32
                    radius: 4
                    color: iCancelMouse.pressed ? UiTheme.colors.primary50 : UiTheme.colors.primary70
                    border.color: UiTheme.colors.primary50
                    Text {
                        anchors.centerIn: parent
                        text: qsTr("Cancel")
                        color: UiTheme.colors.primary10
                        font: UiTheme.fonts.buttonMedium
                    }
                    MouseArea {
                        id: iCancelMouse
                        anchors.fill: parent
                        onClicked: iScriptEditor.close()
                    }
                }
                Rectangle {
                    objectName: "doneButton"
                    width: (parent.width - parent.spacing) / 2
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
}
