// One row of the macro manager's list (a macro or a folder): folder icon, name with its rename field,
// info and auto-start icons, the shortcut field, and the actions (or the running macro's controls).
import QtQuick 2.15
import QtQuick.Layouts 1.15
import UiToolTipControl 1.0

Rectangle {
    id: iRow

    property var pWin
    readonly property bool pIsRunning: pWin.pIsMacroRunning && pWin.pRunningMacroName !== "" && pWin.pRunningMacroName === model.name
    readonly property bool pSearchMode: pWin.pModel && pWin.pModel.isSearchMode === true
    readonly property int pIndent: pSearchMode ? 0 : 20 * model.nestingLevel
    property bool pEditing: false

    function fFinishRename() {
        if (!pEditing)
            return
        pEditing = false
        pWin.fRename(index, model.name, iNameField.text)
        iNameField.text = Qt.binding(function() { return model.name })
    }

    objectName: "macroRow_" + model.name
    height: model.isVisible ? 40 : 0
    visible: model.isVisible
    enabled: !pWin.pIsMacroRunning || pIsRunning
    color: iHover.containsMouse ? UiTheme.colors.primary60 : model.oddColor ? UiTheme.colors.primary70 : "transparent"

    MouseArea {
        id: iHover
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
        onEntered: if (model.isNew) model.isNew = false
    }

    // The info icons and the shortcut field stand under their column headers (the manager's "Info" and
    // "Shortcut" start 230 and 300 px after the headers' 16 px margin), whatever the name cell holds.
    readonly property int pInfoX: 16 + 230
    Row {
        x: iRow.pInfoX
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        visible: !model.isFolder
        UiImage {
            objectName: "infoIcon"
            asset: "Info"; pImageWidth: 16; pImageHeight: 16
            UiToolTip.text: qsTr("Created on: ") + model.creationTime
        }
        UiImage {
            objectName: "autoStartIcon"
            visible: model.isPlayOnStart
            asset: "MacroAutoStart"; pImageWidth: 16; pImageHeight: 16
            UiToolTip.text: qsTr("Macro auto starts on %1 launch").arg(uiBackend.productName)
        }
    }
    TextInput {
        objectName: "shortcutField"
        x: iRow.pInfoX + 70
        width: 120
        anchors.verticalCenter: parent.verticalCenter
        visible: !model.isFolder
        horizontalAlignment: TextInput.AlignHCenter
        text: typeof plrBackend !== "undefined" ? plrBackend.getDisplayComboFromNameCombo(model.shortcut) : model.shortcut
        readOnly: true
        enabled: !iRow.pWin.pIsMacroRunning
        font: UiTheme.fonts.bodySmall
        color: UiTheme.colors.primary30
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16 + iRow.pIndent
        anchors.rightMargin: 12
        spacing: 6

        UiImageButton {
            objectName: "folderIcon"
            visible: model.isFolder
            asset: model.folderOpen ? "FolderOpen" : "FolderClosed"
            pImageWidth: 18; pImageHeight: 18
            UiToolTip.text: model.anyChild ? (model.folderOpen ? qsTr("Collapse folder") : qsTr("Open folder")) : ""
            onClicked: if (model.anyChild && iRow.pWin.pModel.collapseFolder) iRow.pWin.pModel.collapseFolder(index, !model.folderOpen)
        }
        TextInput {
            id: iNameField
            objectName: "nameField"
            Layout.preferredWidth: 200 - iRow.pIndent - (model.isFolder ? 24 : 0)
            text: model.isFolder && typeof uiBackend.translateFolderName === "function" ? uiBackend.translateFolderName(model.name) : model.name
            readOnly: !iRow.pEditing
            clip: true
            font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary10
            selectByMouse: iRow.pEditing
            onEditingFinished: iRow.fFinishRename()
        }
        Rectangle {
            objectName: "newDot"
            visible: model.isNew
            width: 6; height: 6; radius: 3
            color: UiTheme.colors.dangerNormal
        }
        UiImageButton {
            objectName: iRow.pEditing ? "saveNameButton" : "renameButton"
            visible: iRow.pEditing || (iHover.containsMouse && !iRow.pWin.pIsMacroRunning)
            asset: iRow.pEditing ? "SaveName" : "EditIcon"
            pImageWidth: 16; pImageHeight: 16
            UiToolTip.text: iRow.pEditing ? qsTr("Save") : qsTr("Rename")
            onClicked: {
                if (iRow.pEditing) {
                    iRow.fFinishRename()
                    return
                }
                iNameField.text = model.name
                iRow.pEditing = true
                iNameField.forceActiveFocus()
                iNameField.cursorPosition = iNameField.text.length
            }
        }
        Item { Layout.fillWidth: true }
        // Actions
        Row {
            visible: !iRow.pIsRunning
            spacing: 8
            UiButton {
                objectName: "playButton"
                visible: !model.isFolder
                pSize: UiTheme.buttons.sizes.small
                pColor: UiTheme.buttons.colors.accent
                // Disabled with its row while another macro runs, and drawn so.
                opacity: enabled ? 1 : 0.4
                text: qsTr("Play")
                onClicked: iRow.pWin.fPlay(model.name, model.loopType, model.loopNumber, model.loopTime)
            }
            UiImageButton {
                objectName: "settingsButton"
                visible: !model.isFolder
                asset: "MacroSettings"; pImageWidth: 18; pImageHeight: 18
                UiToolTip.text: qsTr("Settings")
                onClicked: {
                    if (model.isMergeMacro)
                        iRow.pWin.fOpenMergeWindow(index, model.name)
                    else
                        iRow.pWin.fOpenSettings(index, model.name)
                }
            }
            Rectangle { width: 1; height: 18; color: UiTheme.colors.primary50 }
            UiImageButton {
                objectName: "deleteButton"
                asset: "DeleteSmall"; pImageWidth: 18; pImageHeight: 18
                UiToolTip.text: qsTr("Delete")
                onClicked: iRow.pWin.fDelete(model.name, model.isFolder, model.isDependentMacro)
            }
            UiImageButton {
                objectName: "dragHandle"
                asset: "DragHandle"; pImageWidth: 18; pImageHeight: 18
                opacity: iRow.pWin.pModel && iRow.pWin.pModel.pTabIndex === 0 ? 1 : 0
                enabled: !iRow.pSearchMode
                UiToolTip.text: qsTr("Rearrange")
            }
        }
        Row {
            visible: iRow.pIsRunning
            spacing: 8
            UiImageButton {
                objectName: "runningPauseButton"
                asset: iRow.pWin.pIsMacroPause ? "TopbarPlay" : "TopbarPause"
                pImageWidth: 18; pImageHeight: 18
                UiToolTip.text: iRow.pWin.pIsMacroPause ? qsTr("Play") : qsTr("Pause")
                onClicked: iRow.pWin.pauseMacro()
            }
            UiImageButton {
                objectName: "runningStopButton"
                asset: "TopbarStop"; pImageWidth: 18; pImageHeight: 18
                UiToolTip.text: qsTr("Stop")
                onClicked: iRow.pWin.stopMacro()
            }
            Text {
                objectName: "runningText"
                text: iRow.pWin.pIsMacroPause ? qsTr("Paused") : qsTr("Running")
                font: UiTheme.fonts.bodySmall
                color: UiTheme.colors.accentNormal
            }
        }
    }
}
