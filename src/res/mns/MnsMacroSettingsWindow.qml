// A macro's settings: repeat (a count, a duration or until stopped), the interval between runs, the
// playback speed, the restart of the player, start on launch and the window at the end. Save hands the
// edited settings back; closing with changes asks first. Nothing here reaches the configuration.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import QtQuick.Layouts 1.15
import UiToolTipControl 1.0
import UiDialogWindow 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0

Window {
    id: iWin

    UiEscapeShortcut { button: iCloseButton }

    property int pMacroIndex: -1
    property var pMacroDetails
    property var pDiscardPrompt: null
    readonly property var pSpeeds: ["0.5x", "1x", "1.5x", "2x", "2.5x", "3x", "3.5x", "4x", "4.5x", "5x"]
    property bool pCountValid: true
    property bool pRestartValid: true
    property bool pSaveEnabled: true
    // The repeat choice and the restart box as the user last set them. The settings are a value edited
    // in place, which tells no binding of a change: the fields that each enables follow these.
    property int pLoopType: pMacroDetails ? pMacroDetails.loopType : 0
    property bool pRestartPlayer: pMacroDetails ? pMacroDetails.isRestartPlayer : false
    // The window may close without asking: nothing was changed, or the user saved or discarded.
    property bool pCloseConfirmed: false

    signal settingsSaved(var macroSettingsObj, int macroIndex)

    function fPad(v) { return v < 10 ? "0" + v : "" + v }
    function fNumber(text) { var n = parseInt(text, 10); return isNaN(n) ? 0 : n }
    function fSetDuration() {
        pMacroDetails.loopTime = fNumber(iDuration.itemAt(0).text) * 3600 + fNumber(iDuration.itemAt(1).text) * 60
                                 + fNumber(iDuration.itemAt(2).text)
    }
    function fSetInterval() {
        pMacroDetails.loopInterval = fNumber(iIntervalMinutes.text) * 60 + fNumber(iIntervalSeconds.text)
    }
    function fSpeedIndex(acceleration) { return Math.round((acceleration - 0.5) * 2) }
    function fSetSpeed(index) { pMacroDetails.acceleration = index / 2 + 0.5 }
    function fSetLoopType(type) {
        pMacroDetails.loopType = type
        pLoopType = type
    }
    function fSetRestartPlayer(on) {
        pMacroDetails.isRestartPlayer = on
        pRestartPlayer = on
    }
    function fHasChanges() {
        return pMacroIndex !== -1 && !mnsBackend.pMacroViewModel.compareMacroSettings(pMacroDetails, pMacroDetails.name)
    }
    // Any close (the close button, the window manager's, Alt+F4): asks before dropping changes of a
    // macro's settings; the prompt, or null when the window closes.
    function fRequestClose() {
        if (!pCloseConfirmed && fHasChanges()) {
            if (!pDiscardPrompt) {
                pDiscardPrompt = iDiscardComponent.createObject(iWin, { transientParent: iWin })
                pDiscardPrompt.show()
            }
            pDiscardPrompt.raise()
            pDiscardPrompt.requestActivate()
            return pDiscardPrompt
        }
        pCloseConfirmed = true
        close()
        return null
    }
    function fSave() {
        settingsSaved(pMacroDetails, pMacroIndex)
        pCloseConfirmed = true
        close()
    }

    objectName: "iMacroSettingsWindow"
    title: qsTr("Macro Settings Window")
    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    color: "transparent"
    width: 462 + 2 * iShadow.shadowThickness
    height: iContent.implicitHeight + 2 * iShadow.shadowThickness

    onClosing: {
        if (!pCloseConfirmed && fHasChanges()) {
            close.accepted = false
            fRequestClose()
            return
        }
        destroy()
    }

    UiShadowContainer {
        id: iShadow
        opaqueColor: UiTheme.colors.primary80

        Rectangle { anchors.fill: parent; color: UiTheme.colors.primary80; radius: 8 }

        ColumnLayout {
            id: iContent
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 10

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 44
                color: UiTheme.colors.primary90
                radius: 8
                MouseArea { anchors.fill: parent; onPressed: iWin.startSystemMove() }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    Text {
                        id: iTitle
                        objectName: "settingsTitle"
                        Layout.fillWidth: true
                        text: iWin.pMacroDetails && iWin.pMacroDetails.name !== "" ? iWin.pMacroDetails.name + " - " + qsTr("Settings") : qsTr("Settings")
                        elide: Text.ElideRight
                        color: UiTheme.colors.primary10
                        font: UiTheme.fonts.titleSmall
                        UiToolTip.text: truncated ? iWin.pMacroDetails.name : ""
                        UiToolTip.visible: iTitleHover.hovered && truncated
                        HoverHandler { id: iTitleHover }
                    }
                    UiImageButton {
                        id: iCloseButton
                        objectName: "settingsCloseButton"
                        asset: "TitlebarClose"; pImageWidth: 20; pImageHeight: 20
                        UiToolTip.text: qsTr("Close")
                        onClicked: iWin.fRequestClose()
                    }
                }
            }

            ColumnLayout {
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 8
                ButtonGroup { id: iLoopGroup }

                Text { text: qsTr("Repeat execution"); font: UiTheme.fonts.titleSmall; color: UiTheme.colors.primary10 }
                RowLayout {
                    UiRadioButton {
                        objectName: "loopCount"
                        ButtonGroup.group: iLoopGroup
                        text: qsTr("Repeat action")
                        checked: iWin.pLoopType === 0
                        onClicked: iWin.fSetLoopType(0)
                    }
                    UiTextField {
                        id: iCount
                        objectName: "loopNumberField"
                        Layout.preferredWidth: 70
                        pSize: UiTheme.textFields.sizes.small
                        enabled: iWin.pLoopType === 0
                        text: "" + iWin.pMacroDetails.loopNumber
                        validator: IntValidator { bottom: 1; top: 99999 }
                        pInputValidationState: acceptableInput ? UiTextField.InputValidation.Valid : UiTextField.InputValidation.Error
                        pOpenErrorTemplate: !acceptableInput && activeFocus
                        pErrorTemplateContent: qsTr("Enter a valid integer greater than 0")
                        onTextEdited: {
                            iWin.pCountValid = acceptableInput
                            iWin.pSaveEnabled = acceptableInput
                            if (acceptableInput)
                                iWin.pMacroDetails.loopNumber = parseInt(text, 10)
                        }
                    }
                    Text { text: qsTr("time(s)"); font: UiTheme.fonts.bodySmall; color: UiTheme.colors.primary10 }
                }
                RowLayout {
                    UiRadioButton {
                        objectName: "loopDuration"
                        ButtonGroup.group: iLoopGroup
                        text: qsTr("For a duration of")
                        checked: iWin.pLoopType === 1
                        onClicked: iWin.fSetLoopType(1)
                    }
                    Repeater {
                        id: iDuration
                        model: [[QT_TR_NOOP("HH"), Math.floor(iWin.pMacroDetails.loopTime / 3600)],
                                [QT_TR_NOOP("MM"), Math.floor(iWin.pMacroDetails.loopTime % 3600 / 60)],
                                [QT_TR_NOOP("SS"), iWin.pMacroDetails.loopTime % 60]]
                        delegate: UiTextField {
                            objectName: "duration" + modelData[0]
                            Layout.preferredWidth: 48
                            pSize: UiTheme.textFields.sizes.small
                            enabled: iWin.pLoopType === 1
                            placeholderText: qsTr(modelData[0])
                            text: iWin.fPad(modelData[1])
                            validator: IntValidator { bottom: 0; top: 99999 }
                            pInputValidationState: acceptableInput || text === "" ? UiTextField.InputValidation.Valid : UiTextField.InputValidation.Error
                            pErrorTemplateContent: qsTr("Enter a valid integer")
                            onTextEdited: iWin.fSetDuration()
                        }
                    }
                }
                UiRadioButton {
                    objectName: "loopForever"
                    ButtonGroup.group: iLoopGroup
                    text: qsTr("Infinitely until stopped")
                    checked: iWin.pLoopType === 2
                    onClicked: iWin.fSetLoopType(2)
                }

                Text { text: qsTr("Interval between executions"); font: UiTheme.fonts.titleSmall; color: UiTheme.colors.primary10 }
                RowLayout {
                    UiTextField {
                        id: iIntervalMinutes
                        objectName: "intervalMinutes"
                        Layout.preferredWidth: 60
                        pSize: UiTheme.textFields.sizes.small
                        text: iWin.fPad(Math.floor(iWin.pMacroDetails.loopInterval / 60))
                        validator: IntValidator { bottom: 0; top: 99999 }
                        onTextEdited: iWin.fSetInterval()
                    }
                    Text { text: qsTr("minutes"); font: UiTheme.fonts.bodySmall; color: UiTheme.colors.primary10 }
                    UiTextField {
                        id: iIntervalSeconds
                        objectName: "intervalSeconds"
                        Layout.preferredWidth: 60
                        pSize: UiTheme.textFields.sizes.small
                        text: iWin.fPad(iWin.pMacroDetails.loopInterval % 60)
                        validator: IntValidator { bottom: 0; top: 99999 }
                        onTextEdited: iWin.fSetInterval()
                    }
                    Text { text: qsTr("seconds"); font: UiTheme.fonts.bodySmall; color: UiTheme.colors.primary10 }
                }

                Text { text: qsTr("Playback speed"); font: UiTheme.fonts.titleSmall; color: UiTheme.colors.primary10 }
                UiComboBox {
                    id: iSpeed
                    objectName: "speedCombo"
                    Layout.preferredWidth: 120
                    pSize: UiTheme.comboBoxes.sizes.medium
                    model: iWin.pSpeeds
                    currentIndex: iWin.fSpeedIndex(iWin.pMacroDetails.acceleration)
                    onActivated: iWin.fSetSpeed(index)
                }

                Text { text: qsTr("Other settings"); font: UiTheme.fonts.titleSmall; color: UiTheme.colors.primary10 }
                RowLayout {
                    UiCheckBox {
                        objectName: "restartCheck"
                        pSize: UiTheme.checkBoxes.sizes.small
                        text: qsTr("After")
                        checked: iWin.pRestartPlayer
                        onToggled: iWin.fSetRestartPlayer(checked)
                    }
                    UiTextField {
                        objectName: "restartMinutes"
                        Layout.preferredWidth: 60
                        pSize: UiTheme.textFields.sizes.small
                        enabled: iWin.pRestartPlayer
                        text: "" + iWin.pMacroDetails.restartPlayerAfterMinutes
                        validator: IntValidator { bottom: 1; top: 99999 }
                        pInputValidationState: acceptableInput ? UiTextField.InputValidation.Valid : UiTextField.InputValidation.Error
                        pOpenErrorTemplate: !acceptableInput && activeFocus
                        pErrorTemplateContent: qsTr("Enter a valid integer greater than 0")
                        onTextEdited: {
                            iWin.pRestartValid = acceptableInput
                            iWin.pSaveEnabled = acceptableInput
                            if (acceptableInput)
                                iWin.pMacroDetails.restartPlayerAfterMinutes = parseInt(text, 10)
                        }
                    }
                    Text { text: qsTr("minutes, restart %1").arg(uiBackend.productName); font: UiTheme.fonts.bodySmall; color: UiTheme.colors.primary10 }
                }
                UiCheckBox {
                    objectName: "playOnStartCheck"
                    pSize: UiTheme.checkBoxes.sizes.small
                    text: qsTr("Execute macro when player starts")
                    checked: iWin.pMacroDetails.isPlayOnStart
                    onToggled: iWin.pMacroDetails.isPlayOnStart = checked
                }
                UiCheckBox {
                    objectName: "noWindowOnFinishCheck"
                    pSize: UiTheme.checkBoxes.sizes.small
                    text: qsTr("Don’t show macro window when execution finishes")
                    checked: iWin.pMacroDetails.isDoNotShowOnFinish
                    onToggled: iWin.pMacroDetails.isDoNotShowOnFinish = checked
                }
            }

            UiButton {
                objectName: "settingsSaveButton"
                Layout.alignment: Qt.AlignRight
                Layout.rightMargin: 20
                Layout.bottomMargin: 16
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.accent
                text: qsTr("Save")
                enabled: iWin.pSaveEnabled
                opacity: enabled ? 1 : 0.4
                onClicked: iWin.fSave()
            }
        }
    }

    Component {
        id: iDiscardComponent
        UiMessageDialog {
            id: iPrompt
            objectName: "discardPrompt"
            pDialogType: UiDialogWindow.SimpleNarrow
            title: qsTr("%1 macro recorder").arg(uiBackend.productName)
            pDescription: qsTr("Discard changes and close this window?")
            onClosed: {
                iWin.pDiscardPrompt = null
                iPrompt.destroy()
            }
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    DialogButtonModel {
                        pText: qsTr("Discard changes")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.danger
                        // The edits live in this window only: closing drops them, and the user's other
                        // unsaved configuration stays as it is.
                        onClicked: {
                            iPrompt.close()
                            iWin.pCloseConfirmed = true
                            iWin.close()
                        }
                    },
                    DialogButtonModel {
                        pText: qsTr("No")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.tertiary
                        onClicked: iPrompt.close()
                    }
                ]
            }
        }
    }
}
