// The export window: a check box per macro, "Select all", and Export, which asks for the folder the
// chosen macros are written into, in the order they were chosen.
import QtQuick 2.15
import QtQuick.Window 2.15
import UiToolTipControl 1.0
import QtQuick.Controls 2.15
import UiFolderDialog 1.0

Window {
    id: iWin

    UiEscapeShortcut { button: iCloseButton }

    // Entries {name, checked}; filled from the macro list when none is given.
    property var pMacrosListModel: iOwnList
    property var pChosen: []

    function fToggle(index) {
        var entry = pMacrosListModel.get(index)
        var checked = !entry.checked
        pMacrosListModel.setProperty(index, "checked", checked)
        var chosen = pChosen.slice()
        if (checked)
            chosen.push(entry.name)
        else
            chosen.splice(chosen.indexOf(entry.name), 1)
        pChosen = chosen
        iExport.enabled = chosen.length > 0
        iSelectAll.checked = chosen.length === pMacrosListModel.count
    }
    function fSelectAll(on) {
        var chosen = []
        for (var i = 0; i < pMacrosListModel.count; ++i) {
            pMacrosListModel.setProperty(i, "checked", on)
            if (on)
                chosen.push(pMacrosListModel.get(i).name)
        }
        pChosen = chosen
        iExport.enabled = on
    }
    function fExportTo(folder) {
        mnsBackend.onMacroExport(folder, pChosen)
        close()
    }

    objectName: "macroExportWin"
    title: qsTranslate("QObject", "Macro Export Window")
    width: 240 + 2 * iShadow.shadowThickness
    height: 200 + 2 * iShadow.shadowThickness
    flags: Qt.FramelessWindowHint | Qt.Dialog
    modality: Qt.ApplicationModal
    color: "transparent"
    onClosing: {
        pMacrosListModel.clear()
        destroy()
    }
    Component.onCompleted: {
        if (pMacrosListModel !== iOwnList || iOwnList.count > 0)
            return
        var names = mnsBackend.getMacrosListModel()
        for (var i = 0; i < names.length; ++i)
            iOwnList.append({ name: names[i], checked: false })
    }

    ListModel { id: iOwnList }

    UiShadowContainer {
        id: iShadow
        opaqueColor: UiTheme.colors.primary80

        Rectangle {
            anchors.fill: parent
            color: UiTheme.colors.primary80
            radius: 4

            Rectangle {
                id: iTitle
                width: parent.width
                height: 36
                color: UiTheme.colors.subWindowHeader
                Text {
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTranslate("QObject", "Export macro")
                    color: UiTheme.colors.primary10
                    font: UiTheme.fonts.titleSmall
                }
                UiImageButton {
                    id: iCloseButton
                    objectName: "exportClose"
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

            ListView {
                id: iList
                objectName: "exportList"
                anchors.top: iTitle.bottom
                anchors.bottom: iSeparator.top
                width: parent.width
                topMargin: 8
                clip: true
                model: iWin.pMacrosListModel
                ScrollBar.vertical: UiScrollBar { policy: iList.contentHeight > iList.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
                delegate: UiCheckBox {
                    objectName: "exportRow" + index
                    x: 12
                    width: iList.width - 24
                    height: 26
                    pSize: UiTheme.checkBoxes.sizes.small
                    text: name
                    checked: model.checked
                    onClicked: iWin.fToggle(index)
                }
            }

            Rectangle { id: iSeparator; anchors.bottom: iFooter.top; width: parent.width; height: 1; color: UiTheme.colors.seperator }

            Item {
                id: iFooter
                anchors.bottom: parent.bottom
                width: parent.width
                height: 48
                UiCheckBox {
                    id: iSelectAll
                    objectName: "exportSelectAll"
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    pSize: UiTheme.checkBoxes.sizes.small
                    text: qsTranslate("QObject", "Select all")
                    onClicked: iWin.fSelectAll(checked)
                }
                UiButton {
                    id: iExport
                    objectName: "exportButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    pSize: UiTheme.buttons.sizes.small
                    pColor: UiTheme.buttons.colors.accent
                    text: qsTranslate("QObject", "Export")
                    enabled: false
                    opacity: enabled ? 1.0 : 0.4
                    onClicked: iFolderDialog.open()
                }
            }
        }
    }

    // The folder the user chose: the one typed or selected in the dialog, not the one it was browsing.
    UiFolderDialog {
        id: iFolderDialog
        objectName: "exportFolderDialog"
        title: qsTranslate("QObject", "Select destination folder")
        parentWindow: iWin
        onAccepted: iWin.fExportTo(folder)
    }
}
