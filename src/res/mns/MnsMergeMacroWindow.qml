// The merge window: macros picked from the list on the left become the steps on the right, which are
// reordered by dragging, grouped and ungrouped, each with its loops, interval, speed and delay; the
// merged macro is created under the name given, or an existing merged macro's steps are updated.
import QtQuick 2.15
import QtQuick.Window 2.15
import UiToolTipControl 1.0
import QtQuick.Layouts 1.15
import UiDialogWindow 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0
import MergeConfigrationListModel 1.0
import "UiWindowPlacement.js" as WindowPlacement

Window {
    id: iWin

    UiEscapeShortcut { button: iCloseButton }

    property string pCurrentMergeMacroName: ""
    property var pMacrosAvailableToMergeListModel: []
    property var pMergedMacrosListModel: null
    property int pCurrentMergeMacroIndex: -1
    property bool pIsUpdateMergeMacro: false
    property var pMacroSettings: mnsBackend.pMacroViewModel ? mnsBackend.pMacroViewModel.getMacroSettings(pCurrentMergeMacroIndex)
                                                            : null
    // The row whose settings are open, known by its list of macros (a row's own object, which stays
    // with it when rows move, group or ungroup; null: none), and the row being dragged (-1: none).
    property QtObject pOpenSettingsRow: null
    property int pHeldRow: -1
    readonly property int pCount: pMergedMacrosListModel ? pMergedMacrosListModel.pCount : 0
    readonly property int pNameCheck: mnsBackend.isMacroNameValid(iName.text.trim(), pCurrentMergeMacroIndex)
    readonly property var pSpeeds: ["0.5x", "1x", "1.5x", "2x", "2.5x", "3x", "3.5x", "4x", "4.5x", "5x"]

    // The speed choice's entry for a speed, and the speed of an entry.
    function fSpeedIndex(acceleration) { return Math.round((acceleration - 0.5) * 2) }
    function fSpeedOf(index) { return index / 2 + 0.5 }
    function fNameError(code) {
        switch (code) {
        case 1: return qsTranslate("QObject", "Name cannot be empty")
        case 4: return qsTranslate("QObject", "Macro name cannot contain following characters") + " \\ / | ? * < > : \""
        case 10: return qsTranslate("QObject", "This is a reserved file name")
        case 2: return qsTranslate("QObject", "A macro with same name already exists")
        case 13: return qsTranslate("QObject", "A folder with the same name already exists")
        }
        return ""
    }
    // Set once the steps were handed over (Update, Merge, Unify) or dropped: any other close drops them.
    property bool pSubmitted: false
    // Close: an edited merged macro is read back from the file, dropping the edits made to its rows.
    // The window manager's close (Alt+F4) comes here as well as the x and Escape, and so does the
    // window's destruction with the manager that owns it: the rows share the
    // record's steps, and an edit left in it would be written by the next save of the metadata.
    function fRevert() {
        if (pSubmitted)
            return
        pSubmitted = true
        if (pIsUpdateMergeMacro)
            mnsBackend.resetMergeConfigrations(pCurrentMergeMacroName)
    }
    function fRevertChanges() {
        fRevert()
        close()
    }
    function fSubmit() {
        pSubmitted = true
        if (pIsUpdateMergeMacro)
            mnsBackend.updateMergeConfigrations(pCurrentMergeMacroIndex, pMergedMacrosListModel)
        else
            mnsBackend.createMergeMacro(iName.text.trim(), pMergedMacrosListModel, pMacroSettings)
        close()
    }
    function fUnify() {
        pSubmitted = true
        mnsBackend.onMacroUnify(pCurrentMergeMacroName, false)
    }
    function fOpenSettings() {
        var component = Qt.createComponent("qrc:/MnsMacroSettingsWindow.qml")
        if (component.status !== Component.Ready) {
            console.warn("MnsMergeMacroWindow: no settings window: " + component.errorString())
            return
        }
        var window = component.createObject(iWin, { pMacroIndex: pCurrentMergeMacroIndex,
                                                     pMacroDetails: mnsBackend.pMacroViewModel.copyMacroSettings(pMacroSettings) })
        window.settingsSaved.connect(function(settings, index) {
            if (index !== -1)
                mnsBackend.onMacroSettingsSave(settings, index)
            iWin.pMacroSettings = settings
        })
        WindowPlacement.fShowOver(window, iWin)
    }

    objectName: "mergeMacroWin"
    title: qsTranslate("QObject", "%1 Merge macromanager").arg(typeof uiBackend !== "undefined" ? uiBackend.productName : "")
    width: 602 + 2 * iShadow.shadowThickness
    height: 402 + 2 * iShadow.shadowThickness
    flags: Qt.FramelessWindowHint | Qt.Dialog
    modality: Qt.ApplicationModal
    color: "transparent"
    onClosing: {
        fRevert()
        destroy()
    }
    // Destroyed without a close (the manager it belongs to went, the player ends): the edits go too.
    Component.onDestruction: if (typeof mnsBackend !== "undefined" && mnsBackend) fRevert()

    Component.onCompleted: if (!pMergedMacrosListModel) pMergedMacrosListModel = iOwnModel.createObject(iWin)
    Component { id: iOwnModel; MergeConfigrationListModel {} }

    UiShadowContainer {
        id: iShadow
        opaqueColor: UiTheme.colors.primary80

        Rectangle {
            anchors.fill: parent
            color: UiTheme.colors.primary80
            radius: 4

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                // Title bar: the title, help and close.
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 40
                    color: UiTheme.colors.subWindowHeader
                    Text {
                        objectName: "mergeTitle"
                        anchors.left: parent.left
                        anchors.leftMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        text: iWin.pIsUpdateMergeMacro ? qsTranslate("QObject", "Edit merged macro") : qsTranslate("QObject", "Merge macros")
                        color: UiTheme.colors.primary10
                        font: UiTheme.fonts.titleMedium
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 12
                        UiImageButton {
                            objectName: "mergeHelp"
                            asset: "TitlebarHelp"
                            pImageWidth: 16
                            pImageHeight: 16
                            UiToolTip.text: qsTranslate("QObject", "Help")
                            onClicked: uiBackend.openHelpArticle("MergeMacro_Help")
                        }
                        UiImageButton {
                            id: iCloseButton
                            objectName: "mergeClose"
                            asset: "CloseIcon"
                            pImageWidth: 16
                            pImageHeight: 16
                            UiToolTip.text: qsTranslate("QObject", "Close")
                            onClicked: iWin.fRevertChanges()
                        }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.margins: 16
                    spacing: 16

                    // The macros that can be merged: a click adds one as a step.
                    ColumnLayout {
                        Layout.preferredWidth: 200
                        Layout.maximumWidth: 200
                        Layout.fillHeight: true
                        Text {
                            text: qsTranslate("QObject", "Existing macros")
                            color: UiTheme.colors.primary20
                            font: UiTheme.fonts.titleSmall
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            color: UiTheme.colors.primary90
                            ListView {
                                id: iAvailable
                                objectName: "availableMacros"
                                anchors.fill: parent
                                anchors.margins: 4
                                clip: true
                                model: iWin.pMacrosAvailableToMergeListModel
                                delegate: Rectangle {
                                    objectName: "available_" + modelData
                                    width: ListView.view.width
                                    height: 30
                                    color: iAddArea.containsMouse ? UiTheme.colors.primary60 : "transparent"
                                    Text {
                                        anchors.left: parent.left
                                        anchors.leftMargin: 8
                                        anchors.right: iPlus.left
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: modelData
                                        elide: Text.ElideRight
                                        color: UiTheme.colors.primary10
                                        font: UiTheme.fonts.bodyMedium
                                    }
                                    Text {
                                        id: iPlus
                                        anchors.right: parent.right
                                        anchors.rightMargin: 8
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: "+"
                                        color: UiTheme.colors.accentNormal
                                        font: UiTheme.fonts.titleMedium
                                    }
                                    MouseArea {
                                        id: iAddArea
                                        anchors.fill: parent
                                        hoverEnabled: true
                                        onClicked: iWin.pMergedMacrosListModel.addMergeConfigration(modelData)
                                    }
                                }
                            }
                        }
                    }

                    // The steps, or how to make them while there are none.
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Text {
                            text: qsTranslate("QObject", "Macros to merge")
                            color: UiTheme.colors.primary20
                            font: UiTheme.fonts.titleSmall
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            color: UiTheme.colors.primary90

                            Column {
                                objectName: "mergeHelpText"
                                visible: iWin.pCount === 0
                                anchors.centerIn: parent
                                width: parent.width - 40
                                spacing: 8
                                Text {
                                    text: qsTranslate("QObject", "How to merge macros?")
                                    color: UiTheme.colors.primary10
                                    font: UiTheme.fonts.titleSmall
                                }
                                Repeater {
                                    model: [qsTranslate("QObject", "Click + to add macros from the list on the left."),
                                            qsTranslate("QObject", "Reorder macros by dragging them in the desired order."),
                                            qsTranslate("QObject", "Give the merged macro a name and click merge.")]
                                    Text {
                                        width: parent.width
                                        wrapMode: Text.WordWrap
                                        text: (index + 1) + ". " + modelData
                                        color: UiTheme.colors.primary20
                                        font: UiTheme.fonts.bodyMedium
                                    }
                                }
                            }

                            ListView {
                                id: iSteps
                                objectName: "mergeSteps"
                                visible: iWin.pCount > 0
                                anchors.fill: parent
                                anchors.margins: 4
                                clip: true
                                spacing: 14
                                model: iWin.pMergedMacrosListModel
                                delegate: Rectangle {
                                    id: iRow
                                    objectName: "mergeRow" + index
                                    readonly property int pRow: index
                                    readonly property int pNameCount: iNames.count
                                    readonly property bool pSettingsOpen: iWin.pOpenSettingsRow !== null && iWin.pOpenSettingsRow === macrosToRun
                                                                          && iWin.pHeldRow !== index
                                    width: ListView.view.width
                                    height: iRowColumn.height + 12
                                    color: iWin.pHeldRow === index ? UiTheme.colors.primary50 : UiTheme.colors.primary70
                                    radius: 4

                                    // Group with the row above: on the top edge of every row but the first.
                                    UiImageButton {
                                        objectName: "groupButton"
                                        visible: index > 0 && iWin.pHeldRow !== index
                                        z: 2
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        anchors.verticalCenter: parent.top
                                        asset: "MnsGroup"
                                        pImageWidth: 14
                                        pImageHeight: 14
                                        UiToolTip.text: qsTranslate("QObject", "Group")
                                        onClicked: iWin.pMergedMacrosListModel.bindMergeConfigrations(index)
                                    }

                                    Column {
                                        id: iRowColumn
                                        x: 6
                                        y: 6
                                        width: parent.width - 12
                                        spacing: 6
                                        RowLayout {
                                            width: parent.width
                                            UiImage {
                                                objectName: "dragHandle"
                                                asset: "DragHandle"
                                                pImageWidth: 14
                                                pImageHeight: 14
                                                UiToolTip.text: qsTranslate("QObject", "Drag to sort")
                                                UiToolTip.visible: iHandleHover.hovered && iWin.pHeldRow < 0
                                                HoverHandler { id: iHandleHover }
                                                MouseArea {
                                                    anchors.fill: parent
                                                    preventStealing: true
                                                    onPressed: iWin.pHeldRow = iRow.pRow
                                                    onReleased: iWin.pHeldRow = -1
                                                    onCanceled: iWin.pHeldRow = -1
                                                    // Entering another row 10 pixels inside its edges moves the held row there.
                                                    // A row taller than the held one (its settings open) is passed only
                                                    // where the pointer stays off it after the move: else the two rows
                                                    // would change places at every move of the pointer.
                                                    // Past the last row (or above the first) the held row goes
                                                    // last (first), however fast the pointer crossed the rows.
                                                    onPositionChanged: {
                                                        var p = mapToItem(iSteps.contentItem, mouse.x, mouse.y)
                                                        var target = iSteps.indexAt(10, p.y)
                                                        var first = iSteps.itemAtIndex(0), last = iSteps.itemAtIndex(iSteps.count - 1)
                                                        var beyond = target < 0 && ((last && p.y > last.y + last.height) || (first && p.y < first.y))
                                                        if (beyond)
                                                            target = p.y < first.y ? 0 : iSteps.count - 1
                                                        if (target < 0 || target === iWin.pHeldRow)
                                                            return
                                                        var item = iSteps.itemAtIndex(target)
                                                        var held = iRow.height + iSteps.spacing
                                                        if (!beyond && (p.y < item.y + 10 || p.y > item.y + item.height - 10))
                                                            return
                                                        if (!beyond && (target < iWin.pHeldRow ? p.y > item.y + held
                                                                                                : p.y < item.y + item.height - held))
                                                            return
                                                        iWin.pMergedMacrosListModel.moveMergeConfigration(iWin.pHeldRow, target)
                                                        iWin.pHeldRow = target
                                                    }
                                                }
                                            }
                                            Column {
                                                Layout.fillWidth: true
                                                Repeater {
                                                    id: iNames
                                                    model: macrosToRun
                                                    Text {
                                                        objectName: "stepMacro_" + display
                                                        text: display
                                                        color: UiTheme.colors.primary10
                                                        font: UiTheme.fonts.bodyMedium
                                                    }
                                                }
                                            }
                                            UiImageButton {
                                                objectName: "ungroupButton"
                                                visible: iRow.pNameCount > 1
                                                asset: "MnsUngroup"
                                                pImageWidth: 14
                                                pImageHeight: 14
                                                UiToolTip.text: qsTranslate("QObject", "Ungroup")
                                                onClicked: iWin.pMergedMacrosListModel.unbindMergeConfigrations(index)
                                            }
                                            UiImageButton {
                                                objectName: "optionsButton"
                                                asset: "MacroSettings"
                                                pImageWidth: 14
                                                pImageHeight: 14
                                                UiToolTip.text: qsTranslate("QObject", "Options")
                                                onClicked: iWin.pOpenSettingsRow = iRow.pSettingsOpen ? null : macrosToRun
                                            }
                                            UiImageButton {
                                                objectName: "removeButton"
                                                asset: "MnsRemove"
                                                pImageWidth: 14
                                                pImageHeight: 14
                                                UiToolTip.text: qsTranslate("QObject", "Remove")
                                                onClicked: iWin.pMergedMacrosListModel.removeMergeConfigration(index)
                                            }
                                        }

                                        // The step's settings: a label column and its fields.
                                        Column {
                                            objectName: "rowSettings"
                                            visible: iRow.pSettingsOpen
                                            width: parent.width
                                            spacing: 6
                                            Row {
                                                spacing: 8
                                                MnsMergeSettingLabel { text: qsTranslate("QObject", "Loop") }
                                                Column {
                                                    spacing: 2
                                                    MnsMergeSettingLabel { pCaption: true; text: qsTranslate("QObject", "Count") }
                                                    MnsMergeNumberField {
                                                        objectName: "loopCountField"
                                                        width: 110
                                                        pValue: loopIterations
                                                        pMinimum: 1
                                                        pError: qsTranslate("QObject", "Enter a valid integer greater than 0")
                                                        onValueEdited: loopIterations = value
                                                    }
                                                }
                                                Column {
                                                    spacing: 2
                                                    MnsMergeSettingLabel { pCaption: true; text: qsTranslate("QObject", "Interval(sec)") }
                                                    MnsMergeNumberField {
                                                        objectName: "loopIntervalField"
                                                        width: 110
                                                        pValue: loopInterval
                                                        pMinimum: 0
                                                        pError: qsTranslate("QObject", "Enter a valid integer")
                                                        onValueEdited: loopInterval = value
                                                    }
                                                }
                                            }
                                            Row {
                                                spacing: 8
                                                MnsMergeSettingLabel { text: qsTranslate("QObject", "Macro") }
                                                Column {
                                                    spacing: 2
                                                    MnsMergeSettingLabel { pCaption: true; text: qsTranslate("QObject", "Execution Speed") }
                                                    UiComboBox {
                                                        objectName: "speedChoice"
                                                        width: 110
                                                        pSize: UiTheme.comboBoxes.sizes.small
                                                        model: iWin.pSpeeds
                                                        currentIndex: iWin.fSpeedIndex(acceleration)
                                                        onActivated: acceleration = iWin.fSpeedOf(index)
                                                    }
                                                }
                                            }
                                            Row {
                                                visible: iRow.pRow < iWin.pCount - 1
                                                spacing: 8
                                                MnsMergeSettingLabel { text: qsTranslate("QObject", "Script") }
                                                Column {
                                                    spacing: 2
                                                    MnsMergeSettingLabel { pCaption: true; text: qsTranslate("QObject", "Delay next script by(sec)") }
                                                    MnsMergeNumberField {
                                                        objectName: "delayField"
                                                        width: 110
                                                        pValue: delayNextScript
                                                        pMinimum: 0
                                                        pError: qsTranslate("QObject", "Enter a valid integer")
                                                        onValueEdited: delayNextScript = value
                                                    }
                                                }
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }

                // The name, the settings, unify and the main button.
                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.bottomMargin: 16
                    spacing: 10
                    Text {
                        text: qsTranslate("QObject", "Name of merged macro")
                        color: UiTheme.colors.primary20
                        font: UiTheme.fonts.bodySmall
                    }
                    UiTextField {
                        id: iName
                        objectName: "mergeName"
                        Layout.fillWidth: true
                        pSize: UiTheme.textFields.sizes.medium
                        text: iWin.pCurrentMergeMacroName
                        enabled: !iWin.pIsUpdateMergeMacro
                        pInputValidationState: iWin.pIsUpdateMergeMacro || iWin.pNameCheck === 0 ? UiTextField.InputValidation.Valid
                                                                                                : UiTextField.InputValidation.Error
                        pOpenErrorTemplate: !iWin.pIsUpdateMergeMacro && iWin.pNameCheck !== 0
                        pErrorTemplateContent: iWin.fNameError(iWin.pNameCheck)
                    }
                    UiButton {
                        objectName: "mergeSettings"
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.tertiary
                        text: qsTranslate("QObject", "Settings")
                        onClicked: iWin.fOpenSettings()
                    }
                    UiButton {
                        objectName: "mergeUnify"
                        visible: iWin.pIsUpdateMergeMacro
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.tertiary
                        text: qsTranslate("QObject", "Unify")
                        onClicked: iUnifyPrompt.createObject(iWin).show()
                    }
                    UiButton {
                        objectName: "mergeSubmit"
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.accent
                        text: iWin.pIsUpdateMergeMacro ? qsTranslate("QObject", "Update") : qsTranslate("QObject", "Merge")
                        enabled: iWin.pCount !== 0 && (iWin.pIsUpdateMergeMacro || iWin.pNameCheck === 0)
                        opacity: enabled ? 1.0 : 0.4
                        onClicked: iWin.fSubmit()
                    }
                }
            }
        }
    }

    Component {
        id: iUnifyPrompt
        UiMessageDialog {
            id: iAsk
            objectName: "unifyPrompt"
            pDialogType: UiDialogWindow.Simple
            title: qsTranslate("QObject", "Unify %1").arg(iWin.pCurrentMergeMacroName)
            pDescription: qsTranslate("QObject", "You will not be able to configure settings for a unified macro")
            onClosed: iAsk.destroy()
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    DialogButtonModel {
                        pText: qsTranslate("QObject", "Unify")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.accent
                        onClicked: {
                            iWin.fUnify()
                            iAsk.close()
                            iWin.close()
                        }
                    },
                    DialogButtonModel {
                        pText: qsTranslate("QObject", "Cancel")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.secondary
                        onClicked: iAsk.close()
                    }
                ]
            }
        }
    }
}
