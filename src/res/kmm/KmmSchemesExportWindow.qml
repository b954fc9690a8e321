// Export of control schemes: the working copy's schemes with a check box each (a user scheme that
// shares its name with another one is marked " (Edited)"), "Select all", and a save dialog for the
// file, named after the package at first.
import QtQuick 2.15
import QtQuick.Window 2.15
import Qt.labs.platform 1.1 as Platform

Window {
    id: iWin

    // [export names, package] as the backend gives them when the window is made: the list of the
    // schemes as they stand then, read once (the backend announces no change of it).
    property var pModel: []
    Component.onCompleted: pModel = kmmBackend.exportSchemesModel
    readonly property var pNames: pModel && pModel.length > 1 ? pModel[0] : []
    readonly property string pPackage: pModel && pModel.length > 1 ? pModel[1] : ""
    property var pChecked: []

    function fChosen() {
        var out = []
        for (var i = 0; i < pNames.length; ++i)
            if (pChecked[i])
                out.push(pNames[i])
        return out
    }
    function fSetChecked(i, on) {
        var c = pChecked.slice()
        c[i] = on
        pChecked = c
    }
    function fSelectAll(on) {
        var c = []
        for (var i = 0; i < pNames.length; ++i)
            c.push(on)
        pChecked = c
    }
    // Writes the chosen schemes to `url` and closes.
    function fExportTo(url) {
        kmmBackend.onSchemesExport(url, fChosen())
        close()
    }

    objectName: "schemesExportWin"
    title: qsTr("Export control schemes")
    width: 360 + 2 * iShadow.shadowThickness
    height: Math.min(520, 150 + pNames.length * 34) + 44 + 2 * iShadow.shadowThickness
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
            text: qsTr("Choose the schemes to export")
            color: UiTheme.colors.primary10
            font: UiTheme.fonts.titleMedium
        }
        UiCheckBox {
            objectName: "selectAll"
            pSize: UiTheme.checkBoxes.sizes.medium
            text: qsTr("Select all")
            checked: iWin.pNames.length > 0 && iWin.fChosen().length === iWin.pNames.length
            onToggled: iWin.fSelectAll(checked)
        }
        ListView {
            width: parent.width
            height: parent.height - 110
            clip: true
            model: iWin.pNames
            delegate: UiCheckBox {
                objectName: "exportRow" + index
                width: ListView.view.width
                height: 34
                pSize: UiTheme.checkBoxes.sizes.medium
                text: modelData
                checked: !!iWin.pChecked[index]
                onToggled: iWin.fSetChecked(index, checked)
            }
        }
        UiButton {
            objectName: "exportButton"
            anchors.right: parent.right
            pSize: UiTheme.buttons.sizes.medium
            pColor: UiTheme.buttons.colors.accent
            text: qsTr("Export")
            enabled: iWin.fChosen().length > 0
            opacity: enabled ? 1.0 : 0.4
            // The dialog takes a file name only once it is open: set before, it is not shown.
            onClicked: {
                iSaveDialog.open()
                iSaveDialog.currentFile = iSaveDialog.folder + "/" + iWin.pPackage + ".cfg"
            }
        }
    }

    }

    Platform.FileDialog {
        id: iSaveDialog
        objectName: "exportFileDialog"
        title: qsTr("Export control schemes")
        fileMode: Platform.FileDialog.SaveFile
        nameFilters: [qsTr("Cfg files (*.cfg)")]
        defaultSuffix: "cfg"
        folder: Platform.StandardPaths.writableLocation(Platform.StandardPaths.DocumentsLocation)
        onAccepted: iWin.fExportTo(file)
    }
}
