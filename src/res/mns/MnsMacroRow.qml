// One row of the macro manager's list (a macro or a folder): folder icon, name with its rename field,
// info and auto-start icons, the shortcut field, and the actions (or the running macro's controls).
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import UiToolTipControl 1.0

Rectangle {
    id: iRow
    // Opens or closes the folder; the list keeps its state.
    function fToggleFolder() {
        if (model.anyChild && iRow.pWin.pModel.collapseFolder)
            iRow.pWin.pModel.collapseFolder(index, !model.folderOpen)
    }

    property var pWin
    // The row's place in the list now (it changes while rows are dragged).
    readonly property int pIndex: index
    readonly property bool pIsFolder: model.isFolder
    readonly property bool pIsRunning: pWin.pIsMacroRunning && pWin.pRunningMacroName !== "" && pWin.pRunningMacroName === model.name
    readonly property bool pSearchMode: pWin.pModel && pWin.pModel.isSearchMode === true
    readonly property int pIndent: pSearchMode ? 0 : 20 * model.nestingLevel
    property bool pEditing: false
    // Lifted by its drag handle: drawn above the other rows, following the pointer by pLiftOffset from
    // the place the list gives its row.
    property bool pLifted: false
    property real pLiftOffset: 0

    // The name as the row shows it: a folder's through the interface's folder-name translation.
    function fShownName() {
        return model.isFolder && typeof uiBackend.translateFolderName === "function" ? uiBackend.translateFolderName(model.name)
                                                                                      : model.name
    }
    // The name goes back to what it was and nothing is renamed.
    function fCancelRename() {
        if (!pEditing)
            return
        pEditing = false
        iNameField.text = Qt.binding(fShownName)
        iNameField.focus = false
    }
    function fFinishRename() {
        if (!pEditing)
            return
        pEditing = false
        pWin.fRename(index, model.name, iNameField.text)
        iNameField.text = Qt.binding(fShownName)
    }

    objectName: "macroRow_" + model.name
    height: model.isVisible ? 40 : 0
    visible: model.isVisible
    enabled: !pWin.pIsMacroRunning || pIsRunning
    z: pLifted ? 10 : 0
    transform: Translate { y: iRow.pLiftOffset }
    color: iRow.pLifted ? UiTheme.colors.primary60 : iHover.containsMouse ? UiTheme.colors.primary60 : model.oddColor ? UiTheme.colors.primary70 : "transparent"

    // A press on the row's free space takes the keyboard focus to the row, which ends an edit of its
    // shortcut field; the press itself goes on to the list.
    MouseArea {
        id: iHover
        anchors.fill: parent
        hoverEnabled: true
        onEntered: if (model.isNew) model.isNew = false
        onPressed: {
            iRow.forceActiveFocus()
            mouse.accepted = false
        }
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
            UiToolTip.uiFilePath: "qrc:/UiOneLineToolTip.qml"
            UiToolTip.visible: iInfoHover.hovered
            HoverHandler { id: iInfoHover }
        }
        UiImage {
            objectName: "autoStartIcon"
            visible: model.isPlayOnStart
            asset: "MacroAutoStart"; pImageWidth: 16; pImageHeight: 16
            UiToolTip.text: qsTr("Macro auto starts on %1 launch").arg(uiBackend.productName)
            UiToolTip.visible: iAutoStartHover.hovered
            HoverHandler { id: iAutoStartHover }
        }
    }
    // The shortcut field's box in the colours of the theme's text fields, framed while it has the focus
    // and in the error colours while its combination is refused.
    Rectangle {
        readonly property QtObject pColorState: !iShortcutField.pValid ? UiTheme.textFields.colors.accent.error
                                                : iShortcutField.activeFocus ? UiTheme.textFields.colors.accent.active
                                                : iShortcutHover.hovered ? UiTheme.textFields.colors.accent.hover
                                                : UiTheme.textFields.colors.accent.normal
        objectName: "shortcutBox"
        x: iShortcutField.x
        width: iShortcutField.width
        height: 26
        anchors.verticalCenter: parent.verticalCenter
        visible: !model.isFolder
        opacity: iShortcutField.enabled ? 1 : 0.5
        radius: 4
        color: pColorState.background
        border.width: iShortcutField.activeFocus ? 2 : 1
        border.color: pColorState.border
        HoverHandler { id: iShortcutHover }
    }
    // The macro's keyboard shortcut. While it has the focus the key path records the keys pressed
    // (shortcut editing mode, in which neither a macro nor a shortcut of the player runs); each press
    // shows the keys, a combination another macro or the player has is refused, and leaving the field
    // stores a valid one.
    TextInput {
        id: iShortcutField
        objectName: "shortcutField"
        // The shortcut the edit would store (key names), whether it was changed, and whether no other
        // macro has it.
        property string pPending: ""
        property bool pChanged: false
        property bool pValid: true
        // Why the pending shortcut is refused.
        property string pErrorText: ""
        property bool pEditingShortcut: false

        function fDisplay(combo) {
            return typeof plrBackend !== "undefined" ? plrBackend.getDisplayComboFromNameCombo(combo) : combo
        }
        function fBegin() {
            pEditingShortcut = true
            pPending = ""
            pChanged = false
            pValid = true
            mnsBackend.setEditingShortcutMode(true)
            selectAll()
        }
        function fFinish() {
            if (!pEditingShortcut)
                return
            pEditingShortcut = false
            if (pChanged && pValid && pPending !== model.shortcut) {
                model.shortcut = pPending
                mnsBackend.updateMacroShortcut()
            }
            pPending = ""
            pChanged = false
            pValid = true
            deselect()
            text = Qt.binding(function() { return iShortcutField.fDisplay(model.shortcut) })
            fLeaveEditingMode()
        }
        // The focus passing to another row's shortcut field reaches that field first: its editing mode
        // stays on.
        function fLeaveEditingMode() {
            var next = Window.activeFocusItem
            if (!next || next === iShortcutField || next.objectName !== "shortcutField")
                mnsBackend.setEditingShortcutMode(false)
        }

        // The whole "Shortcut" column (120 px): "Ctrl + Shift + M" shows unclipped.
        x: iRow.pInfoX + 70
        width: 116
        height: 26
        verticalAlignment: TextInput.AlignVCenter
        anchors.verticalCenter: parent.verticalCenter
        visible: !model.isFolder
        horizontalAlignment: TextInput.AlignHCenter
        text: fDisplay(model.shortcut)
        // Read-only: keys never type into it, and no input method composes text for it.
        readOnly: true
        selectByMouse: false
        enabled: !iRow.pWin.pIsMacroRunning
        clip: true
        font: UiTheme.fonts.bodySmall
        color: pValid ? (activeFocus ? UiTheme.colors.primary10 : UiTheme.colors.primary30) : UiTheme.colors.dangerNormal
        leftPadding: 4
        rightPadding: 4
        selectionColor: UiTheme.colors.accentNormal

        onActiveFocusChanged: activeFocus ? fBegin() : fFinish()
        Component.onDestruction: {
            fDropErrorBubble()
            if (pEditingShortcut)
                fLeaveEditingMode()
        }
        // Keys that would be shortcuts of the window (Escape closes it) are this field's while it edits.
        Keys.onShortcutOverride: event.accepted = true
        Keys.onPressed: {
            event.accepted = true
            if (event.isAutoRepeat)
                return
            switch (event.key) {
            case Qt.Key_Tab: case Qt.Key_Backtab: case Qt.Key_Escape: case Qt.Key_Space:
            case Qt.Key_Control: case Qt.Key_Alt: case Qt.Key_AltGr: case Qt.Key_Shift: case Qt.Key_CapsLock:
            case Qt.Key_Meta: case Qt.Key_Super_L: case Qt.Key_Super_R:
                return
            case Qt.Key_Return: case Qt.Key_Enter:
                iRow.forceActiveFocus()
                return
            case Qt.Key_Backspace: case Qt.Key_Delete:
                text = ""
                pPending = ""
                pChanged = true
                pValid = true
                return
            }
            var combo = mnsBackend.getShortcutKeyPressed()
            // Nothing recorded (a key the key path takes for itself): the field keeps what it shows.
            if (combo === "")
                return
            text = fDisplay(combo)
            pPending = combo
            pChanged = true
            // The player's own combinations run before any macro's: one of them would never play it.
            var playerTakes = combo !== model.shortcut && mnsBackend.isPlayerShortcut(combo)
            pErrorText = playerTakes ? qsTr("This shortcut is already being used by %1").arg(uiBackend.productName)
                                     : qsTr("This shortcut is already being used for another macro")
            pValid = !playerTakes && (combo === model.shortcut || mnsBackend.validateShortcut(combo))
            if (pErrorBubble)
                pErrorBubble.pText = pErrorText
        }
        Keys.onReleased: event.accepted = true

        // The refusal, beside the field while it has the focus.
        property var pErrorBubble: null
        readonly property bool pShowError: !pValid && activeFocus
        function fDropErrorBubble() {
            if (pErrorBubble) {
                pErrorBubble.destroy()
                pErrorBubble = null
            }
        }
        onPShowErrorChanged: {
            if (!pShowError) {
                fDropErrorBubble()
                return
            }
            if (!pErrorBubble) {
                var component = Qt.createComponent("qrc:/UiErrorBubble.qml")
                pErrorBubble = component.createObject(null, {
                    objectName: "shortcutErrorBubble",
                    transientParent: iShortcutField.Window.window,
                    pText: pErrorText
                })
                if (!pErrorBubble) {
                    console.warn("MnsMacroRow: no error bubble: " + component.errorString())
                    return
                }
            }
            // Beside the field, over its own row: above it the bubble hid the row above.
            pErrorBubble.fPlaceBeside(iShortcutField)
            pErrorBubble.show()
        }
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
            onClicked: iRow.fToggleFolder()
        }
        TextInput {
            id: iNameField
            objectName: "nameField"
            Layout.preferredWidth: 200 - iRow.pIndent - (model.isFolder ? 24 : 0)
            text: iRow.fShownName()
            readOnly: !iRow.pEditing
            clip: true
            font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary10
            selectByMouse: iRow.pEditing
            onEditingFinished: iRow.fFinishRename()
            // Escape cancels the rename: while the name is edited the key is the field's, not the
            // window's close.
            Keys.onShortcutOverride: event.accepted = event.key === Qt.Key_Escape && iRow.pEditing
            Keys.onEscapePressed: iRow.fCancelRename()
        }
        // The pencil keeps its place in the row while hidden and takes a click there whether or not the
        // row has seen the pointer arrive yet: a pencil laid out or enabled only once the pointer's
        // arrival was handled missed the click that came with the pointer. The new-macro dot stands in
        // the same place: the pointer's arrival clears the one and shows the other.
        Item {
            implicitWidth: 16
            implicitHeight: 16
            Rectangle {
                objectName: "newDot"
                visible: model.isNew
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: 6; height: 6; radius: 3
                color: UiTheme.colors.dangerNormal
            }
            UiImageButton {
                readonly property bool pUsable: iRow.pEditing || !iRow.pWin.pIsMacroRunning
                id: iPencil
                objectName: iRow.pEditing ? "saveNameButton" : "renameButton"
                // The tooltip shows the text it had when it appeared: it is shown afresh when the pencil
                // turns into the save icon and back, under a pointer that stays on it.
                property bool pTipCurrent: true
                anchors.fill: parent
                opacity: pUsable && (iRow.pEditing || iHover.containsMouse || hovered) ? 1 : 0
                enabled: pUsable
                asset: iRow.pEditing ? "SaveName" : "EditIcon"
                pImageWidth: 16; pImageHeight: 16
                UiToolTip.text: iRow.pEditing ? qsTr("Save") : qsTr("Rename")
                UiToolTip.visible: hovered && !pressed && pTipCurrent
                Connections {
                    target: iRow
                    function onPEditingChanged() {
                        iPencil.pTipCurrent = false
                        iPencil.pTipCurrent = true
                    }
                }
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
                UiToolTip.visible: hovered && !iDrag.pressed
                // Pressed, the row lifts and follows the pointer up and down the list; released, it is
                // put down where it stands.
                MouseArea {
                    id: iDrag
                    anchors.fill: parent
                    preventStealing: true
                    cursorShape: Qt.SizeVerCursor
                    onPressed: iRow.pWin.fDragStart(iRow, index, model.isFolder && model.folderOpen && model.anyChild,
                                                    model.isFolder, mapToItem(iRow, mouse.x, mouse.y).y)
                    onPositionChanged: iRow.pWin.fDragMove(iRow, mapToItem(iRow.ListView.view.contentItem, mouse.x, mouse.y).y)
                    onReleased: iRow.pWin.fDragEnd(iRow)
                    onCanceled: iRow.pWin.fDragEnd(iRow)
                }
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
