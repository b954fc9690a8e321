// Import of control schemes from a file the backend has read: one row per scheme of the file with a
// check box, and for a name the package already has, the name it will be imported as. Import adds the
// chosen rows; it stays open when a name is refused (the row showing why) or the schemes are too large to save.
import QtQuick 2.15
import QtQuick.Window 2.15

Window {
    id: iWin

    property var pModel: typeof kmmImportSchemesModel !== "undefined" ? kmmImportSchemesModel : null
    property var pChecked: []
    readonly property int pCount: pModel ? iRows.count : 0

    // Not empty after trimming and none of \ / | ? * < > : and the double quote.
    function fIsValidName(name) {
        return name.trim() !== "" && /^[^<\/*?"\\>:|]+$/.test(name)
    }
    function fChosen() {
        var out = []
        for (var i = 0; i < pCount; ++i)
            if (pChecked[i])
                out.push(i)
        return out
    }
    function fSetChecked(i, on) {
        var c = pChecked.slice()
        c[i] = on
        pChecked = c
    }
    function fSelectAll(on) {
        var c = []
        for (var i = 0; i < pCount; ++i)
            c.push(on)
        pChecked = c
    }
    function fImport() {
        if (kmmBackend.onImportClick(fChosen()))
            close()
    }

    objectName: "schemesImportWin"
    title: qsTr("Import control schemes")
    width: 400 + 2 * iShadow.shadowThickness
    height: 440 + 44 + 2 * iShadow.shadowThickness
    // Drawn by itself, like every other window of the program: its own title bar and shadow.
    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    color: "transparent"

    UiShadowContainer {
        id: iShadow
        opaqueColor: UiTheme.colors.primary80
        Rectangle {
            anchors.fill: parent
            color: UiTheme.colors.primary80
        }
        UiWindowTitleBar {
            id: iTitleBar
            width: parent.width
            text: iWin.title
            onCloseClicked: iWin.close()
        }

    Column {
        anchors.fill: parent
        anchors.margins: 16
        anchors.topMargin: iTitleBar.height + 16
        spacing: 10

        Text {
            text: qsTr("Choose the schemes to import")
            color: UiTheme.colors.primary10
            font: UiTheme.fonts.titleMedium
        }
        UiCheckBox {
            objectName: "selectAll"
            pSize: UiTheme.checkBoxes.sizes.medium
            text: qsTr("Select all")
            checked: iWin.pCount > 0 && iWin.fChosen().length === iWin.pCount
            onToggled: iWin.fSelectAll(checked)
        }
        ListView {
            id: iRows
            width: parent.width
            height: parent.height - 110
            clip: true
            spacing: 6
            model: iWin.pModel
            delegate: Column {
                id: iRow
                objectName: "importRow" + index
                width: ListView.view.width
                spacing: 4
                // A name the import refused although the row needed no new one (the package has it in
                // other letter case) gets the field too: the user types a new name there, which is then
                // the one imported.
                readonly property bool pShowsName: isRenameRequired || !isUpdatedNameValid
                // "" while the typed name is acceptable.
                readonly property string pError: !isRenameRequired ? (isUpdatedNameValid ? "" : qsTr("Scheme exists, enter a new name"))
                                                 : !iWin.fIsValidName(iName.text) ? qsTr("Error: Invalid scheme name")
                                                 : !isUpdatedNameValid ? qsTr("Scheme exists, enter a new name") : ""
                UiCheckBox {
                    objectName: "importCheck"
                    width: parent.width
                    pSize: UiTheme.checkBoxes.sizes.medium
                    text: displayName
                    checked: !!iWin.pChecked[index]
                    onToggled: iWin.fSetChecked(index, checked)
                }
                Text {
                    visible: iRow.pShowsName
                    leftPadding: 28
                    text: qsTr("Scheme will be imported as")
                    color: UiTheme.colors.primary30
                    font: UiTheme.fonts.bodySmall
                }
                UiTextField {
                    id: iName
                    objectName: "importName"
                    visible: iRow.pShowsName
                    x: 28
                    width: parent.width - 28
                    pSize: UiTheme.textFields.sizes.medium
                    text: isRenameRequired ? updatedName : displayName
                    pInputValidationState: iRow.pError === "" ? UiTextField.InputValidation.Valid
                                                              : UiTextField.InputValidation.Error
                    onTextEdited: {
                        var wasInError = !isUpdatedNameValid
                        updatedName = text
                        if (!isRenameRequired)
                            isRenameRequired = true
                        if (!iWin.fIsValidName(text))
                            isUpdatedNameValid = false
                        else if (wasInError)
                            isUpdatedNameValid = true
                    }
                }
                Text {
                    objectName: "importError"
                    visible: iRow.pError !== ""
                    leftPadding: 28
                    text: iRow.pError
                    color: UiTheme.colors.error
                    font: UiTheme.fonts.bodySmall
                }
            }
        }
        UiButton {
            objectName: "importButton"
            anchors.right: parent.right
            pSize: UiTheme.buttons.sizes.medium
            pColor: UiTheme.buttons.colors.accent
            text: qsTr("Import")
            enabled: iWin.fChosen().length > 0
            opacity: enabled ? 1.0 : 0.4
            onClicked: iWin.fImport()
        }
    }
    }
}
