// The import window: files whose name is already a macro's (replace it, or import under a new name),
// files that can be imported as they are, and files that cannot be read. Import adds the checked
// rows; closing the window in any way empties the lists.
import QtQuick 2.15
import QtQuick.Window 2.15
import UiToolTipControl 1.0
import QtQuick.Controls 2.15

Window {
    id: iWin

    UiEscapeShortcut { button: iCloseButton }

    readonly property var pRenameModel: mnsBackend.pRenameImportMacroModel
    readonly property var pValidModel: mnsBackend.pValidImportMacroModel
    readonly property var pInvalidModel: mnsBackend.pInValidImportMacroModel
    // Moves on after every edit: what depends on the rows is worked out again.
    property int pRevision: 0
    readonly property int pChoosable: iRenameRows.count + iValidRows.count
    readonly property int pChecked: { pRevision; return mnsBackend.selectedImportMacroCount() }
    readonly property bool pCanImport: { pRevision; return pChecked > 0 && fNameErrors() === 0 }

    // The check of a renamed row's name, 0 when the row has no name to check.
    function fRowCheck(checked, rename, newName) {
        return checked && rename ? mnsBackend.validateImportMacroName(newName) : 0
    }
    function fNameErrors() {
        var errors = 0
        for (var i = 0; i < iRenameRows.count; ++i) {
            var row = iRenameRows.itemAt(i)
            if (row && row.pCheck !== 0)
                ++errors
        }
        return errors
    }
    function fNameError(code) {
        switch (code) {
        case 1: return qsTranslate("QObject", "Name cannot be empty")
        case 4: return qsTranslate("QObject", "Macro name cannot contain following characters") + " \\ / | ? * < > : \""
        case 10: return qsTranslate("QObject", "This is a reserved file name")
        case 2: return qsTranslate("QObject", "A macro with same name already exists")
        case 13: return qsTranslate("QObject", "A folder with same name already exists")
        }
        return ""
    }
    function fEdited() { ++pRevision }
    function fSelectAll(on) {
        for (var i = 0; i < iRenameRows.count; ++i) iRenameRows.itemAt(i).fSetChecked(on)
        for (var k = 0; k < iValidRows.count; ++k) iValidRows.itemAt(k).fSetChecked(on)
        fEdited()
    }
    function fImport() {
        mnsBackend.importMacros()
        close()
    }

    objectName: "macroImportWin"
    title: qsTranslate("QObject", "Macro Import Window")
    width: 240 + 2 * iShadow.shadowThickness
    height: iContent.implicitHeight + 2 * iShadow.shadowThickness
    flags: Qt.FramelessWindowHint | Qt.Dialog
    modality: Qt.ApplicationModal
    color: "transparent"
    onClosing: {
        mnsBackend.clearImportMacroModels()
        destroy()
    }

    UiShadowContainer {
        id: iShadow
        opaqueColor: UiTheme.colors.primary80

        Rectangle {
            anchors.fill: parent
            color: UiTheme.colors.primary80
            radius: 4

            Column {
                id: iContent
                width: parent.width

                Rectangle {
                    width: parent.width
                    height: 36
                    color: UiTheme.colors.subWindowHeader
                    Text {
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTranslate("QObject", "Import Macro")
                        color: UiTheme.colors.primary10
                        font: UiTheme.fonts.titleSmall
                    }
                    UiImageButton {
                        id: iCloseButton
                        objectName: "importClose"
                        anchors.right: parent.right
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        asset: "CloseIcon"
                        pImageWidth: 14
                        pImageHeight: 14
                        UiToolTip.text: qsTranslate("QObject", "Close")
                        onClicked: iWin.close()
                    }
                }

                Flickable {
                    id: iScroll
                    width: parent.width
                    height: Math.min(242, iLists.implicitHeight)
                    contentHeight: iLists.implicitHeight
                    clip: true
                    ScrollBar.vertical: UiScrollBar { policy: iScroll.contentHeight > iScroll.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }

                    Column {
                        id: iLists
                        width: parent.width
                        padding: 12
                        spacing: 8

                        Repeater {
                            id: iRenameRows
                            model: iWin.pRenameModel
                            delegate: Column {
                                id: iRow
                                objectName: "renameRow" + index
                                readonly property int pCheck: { iWin.pRevision; return iWin.fRowCheck(isChecked, isRename, newName) }
                                function fSetChecked(on) { isChecked = on }
                                width: iLists.width - 24
                                spacing: 4
                                UiCheckBox {
                                    objectName: "renameCheck"
                                    width: parent.width
                                    pSize: UiTheme.checkBoxes.sizes.small
                                    text: name
                                    checked: isChecked
                                    onToggled: { isChecked = checked; iWin.fEdited() }
                                }
                                Text {
                                    leftPadding: 20
                                    text: qsTranslate("QObject", "Macro with the same name exists.")
                                    color: UiTheme.colors.warning
                                    font: UiTheme.fonts.bodySmallest
                                }
                                Row {
                                    leftPadding: 20
                                    spacing: 12
                                    UiRadioButton {
                                        objectName: "replaceRadio"
                                        pSize: UiTheme.radioButtons.sizes.small
                                        text: qsTranslate("QObject", "Replace")
                                        checked: !isRename
                                        onClicked: { isRename = false; newName = newName; iWin.fEdited() }
                                    }
                                    UiRadioButton {
                                        objectName: "renameRadio"
                                        pSize: UiTheme.radioButtons.sizes.small
                                        text: qsTranslate("QObject", "Rename")
                                        checked: isRename
                                        onClicked: { isRename = true; newName = newName; iWin.fEdited() }
                                    }
                                }
                                UiTextField {
                                    objectName: "renameField"
                                    visible: isRename
                                    x: 20
                                    width: parent.width - 20
                                    pSize: UiTheme.textFields.sizes.small
                                    text: newName
                                    pInputValidationState: iRow.pCheck === 0 ? UiTextField.InputValidation.Valid
                                                                             : UiTextField.InputValidation.Error
                                    onTextEdited: { newName = text; iWin.fEdited() }
                                }
                                Text {
                                    objectName: "renameError"
                                    visible: iRow.pCheck !== 0
                                    leftPadding: 20
                                    width: parent.width
                                    wrapMode: Text.WordWrap
                                    text: iWin.fNameError(iRow.pCheck)
                                    color: UiTheme.colors.error
                                    font: UiTheme.fonts.bodySmallest
                                }
                            }
                        }

                        Repeater {
                            id: iValidRows
                            model: iWin.pValidModel
                            delegate: UiCheckBox {
                                objectName: "validRow" + index
                                function fSetChecked(on) { isChecked = on }
                                width: iLists.width - 24
                                pSize: UiTheme.checkBoxes.sizes.small
                                text: name
                                checked: isChecked
                                onToggled: { isChecked = checked; iWin.fEdited() }
                            }
                        }

                        Row {
                            visible: iInvalidRows.count > 0
                            spacing: 6
                            Text {
                                objectName: "incompatibleHeading"
                                text: qsTranslate("QObject", "Incompatible macros")
                                color: UiTheme.colors.primary20
                                font: UiTheme.fonts.titleSmallest
                            }
                            UiImageButton {
                                asset: "TitlebarHelp"
                                pImageWidth: 12
                                pImageHeight: 12
                                onClicked: uiBackend.openHelpArticle("IncompatibleMacros_help")
                            }
                        }
                        Repeater {
                            id: iInvalidRows
                            model: iWin.pInvalidModel
                            delegate: Row {
                                objectName: "invalidRow" + index
                                spacing: 6
                                UiImage {
                                    asset: "UiError_colored"
                                    pImageWidth: 12
                                    pImageHeight: 12
                                }
                                Text {
                                    text: name
                                    color: UiTheme.colors.primary30
                                    font: UiTheme.fonts.bodySmall
                                }
                            }
                        }
                    }
                }

                Rectangle { width: parent.width; height: 1; color: UiTheme.colors.seperator }

                Item {
                    width: parent.width
                    height: 52
                    UiCheckBox {
                        id: iSelectAll
                        objectName: "importSelectAll"
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        pSize: UiTheme.checkBoxes.sizes.small
                        text: qsTranslate("QObject", "Select all")
                        enabled: iWin.pChoosable > 0
                        tristate: true
                        checkState: iWin.pChecked === 0 ? Qt.Unchecked
                                  : iWin.pChecked === iWin.pChoosable ? Qt.Checked : Qt.PartiallyChecked
                        nextCheckState: function() { return checkState === Qt.Checked ? Qt.Unchecked : Qt.Checked }
                        onClicked: iWin.fSelectAll(checkState === Qt.Checked)
                    }
                    UiButton {
                        objectName: "importButton"
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        pSize: UiTheme.buttons.sizes.small
                        pColor: UiTheme.buttons.colors.accent
                        text: qsTranslate("QObject", "Import")
                        enabled: iSelectAll.enabled && iWin.pCanImport
                        opacity: enabled ? 1.0 : 0.4
                        onClicked: iWin.fImport()
                    }
                }
            }
        }
    }
}
