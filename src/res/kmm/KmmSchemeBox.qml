// The editor's scheme box: the scheme in use, and a list to switch to another one (a click on its
// name), copy one, give a user scheme a new name (its pencil) or delete it, and make a new profile;
// below it the import and export of schemes. Built-in entries come first (pBuiltinIndex of them) and keep their names.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import Qt.labs.platform 1.1 as Platform
import UiDialogWindow 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0
import UiToolTipControl 1.0
import "UiWindowPlacement.js" as WindowPlacement

Column {
    id: iBox

    property var pEditor
    readonly property string pForbidden: "\\ / | ? * < > : \""

    spacing: 8

    function fApply(info) { pEditor.fSetModelAndIndex(info[1], info[0], info[2]) }
    // The items are made again for the scheme switched to: a settings window of the old scheme's
    // control closes first, else what is typed there would go to a control no longer shown.
    function fSwitch(index) {
        pEditor.fDestroyChildWindows()
        pEditor.pSchemeIndex = index
        kmmBackend.schemeChanged(pEditor.pSchemeNames[index])
        iList.close()
    }
    function fCopy(name) {
        pEditor.fDestroyChildWindows()
        fApply(kmmBackend.cloneScheme(name))
        iList.close()
    }
    // An error text for `name` as the new name of entry `index`, "" when it may be used.
    // A name is taken by the rule every scheme name meets (blanks at the ends dropped, letter case
    // ignored), as the import checks it.
    function fRenameError(index, name) {
        if (name.trim() !== "" && !/^[^<\/*?"\\>:|\x00-\x1f\x7f]+$/.test(name))
            return qsTr("Error: Scheme name cannot contain") + "\n" + pForbidden
        if (name.trim() === "")
            return qsTr("Error: Invalid scheme name")
        if (kmmBackend.isSchemeNameTaken(name, pEditor.pSchemeNames[index]))
            return qsTr("Scheme exists, enter a new name")
        return ""
    }
    // False (and the error shown) when the name is refused; the old name stays then.
    function fRename(index, given) {
        var old = pEditor.pSchemeNames[index]
        var name = given.trim()
        if (name === old || index < pEditor.pBuiltinIndex)
            return true
        var error = fRenameError(index, given)
        if (error !== "") {
            fShowRefusal(index, error)
            return false
        }
        fApply(kmmBackend.onSchemeNameChanged(old, name))
        return true
    }
    // A refused new name is told right under the entry it was typed into, long enough to be read; with
    // the list closed, by the editor's toast.
    readonly property int pRefusalTime: 4000
    function fShowRefusal(index, error) {
        var entry = iList.opened ? iEntries.itemAtIndex(index) : null
        if (!entry) {
            pEditor.fShowErrorMessageToast(error)
            return
        }
        var below = entry.mapToItem(iRefusal.parent, 0, entry.height)
        iRefusal.x = 6
        iRefusal.y = below.y + 2
        iRefusal.fShow(error, pRefusalTime)
    }
    function fAskDelete(index) {
        if (index < pEditor.pBuiltinIndex)
            return
        if (uiBackend.confGetBool("lkv.show_scheme_delete_warning")) {
            // The prompt names the scheme it deletes.
            var dialog = iDeletePromptComponent.createObject(pEditor, { transientParent: pEditor, pIndex: index,
                                                                         pSubtitle: pEditor.pSchemeNames[index] })
            dialog.show()
        } else {
            fDelete(index)
        }
    }
    function fDelete(index) {
        var current = pEditor.pSchemeIndex
        var names = kmmBackend.deleteScheme(pEditor.pSchemeNames, pEditor.pSchemeNames[index], index)
        var next = index < current ? current - 1 : index === current ? 0 : current
        pEditor.fSetModelAndIndex(names, names.length > 0 ? next : -1, pEditor.pBuiltinIndex)
    }
    function fOpenImport(url) {
        if (String(url).toLowerCase().endsWith(".lnk"))
            return
        if (!kmmBackend.getImportSchemesModel(url)) {
            var refused = iIncompatibleComponent.createObject(pEditor, { transientParent: pEditor })
            refused.show()
            return
        }
        fOpenWindow("qrc:/KmmSchemesImportWindow.qml")
    }
    function fOpenWindow(url) {
        var component = Qt.createComponent(url)
        if (component.status !== Component.Ready) {
            console.debug("fOpenWindow: " + component.errorString())
            return null
        }
        var win = component.createObject(pEditor, { transientParent: pEditor })
        var windows = pEditor.pChildWindows.slice()
        windows.push(win)
        pEditor.pChildWindows = windows
        return WindowPlacement.fShowOver(win, pEditor)
    }

    Rectangle {
        objectName: "schemeBox"
        width: parent.width
        height: 32
        color: UiTheme.colors.primary70
        border.color: UiTheme.colors.primary50
        Text {
            id: iSchemeName
            objectName: "schemeName"
            anchors.left: parent.left
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 30
            elide: Text.ElideRight
            text: iBox.pEditor.pSchemeIndex >= 0 && iBox.pEditor.pSchemeIndex < iBox.pEditor.pSchemeNames.length
                  ? iBox.pEditor.pSchemeNames[iBox.pEditor.pSchemeIndex] : qsTr("No scheme yet")
            color: UiTheme.colors.primary10
            font: UiTheme.fonts.bodyLarge
        }
        Text {
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: "\u25be"
            color: UiTheme.colors.primary30
            font: UiTheme.fonts.bodyLarge
        }
        // A name too long for the box shows whole in a tooltip.
        MouseArea {
            id: iBoxMouse
            anchors.fill: parent
            hoverEnabled: true
            onClicked: iList.opened ? iList.close() : iList.open()
        }
        UiToolTip.text: iSchemeName.text
        UiToolTip.visible: iBoxMouse.containsMouse && iSchemeName.truncated && !iList.opened

        Popup {
            id: iList
            objectName: "schemeList"
            y: parent.height
            // As wide as the side panel lets it be: long names fit beside the entry's buttons.
            width: Math.max(parent.width, iBox.pEditor.pPanelWidth - 24)
            padding: 0
            height: Math.min(320, iEntries.contentHeight + 34)
            background: Rectangle { color: UiTheme.colors.primary70; border.color: UiTheme.colors.primary50 }
            Column {
                anchors.fill: parent
                ListView {
                    id: iEntries
                    width: parent.width
                    height: parent.height - 34
                    clip: true
                    model: iBox.pEditor.pSchemeNames
                    delegate: Rectangle {
                        id: iEntry
                        objectName: "schemeEntry" + index
                        readonly property bool pUser: index >= iBox.pEditor.pBuiltinIndex
                        property bool pEditing: false
                        width: ListView.view.width
                        height: 30
                        color: index === iBox.pEditor.pSchemeIndex ? UiTheme.colors.primary60 : "transparent"
                        Text {
                            id: iEntryName
                            objectName: "schemeEntryName"
                            visible: !iEntry.pEditing
                            anchors.left: parent.left
                            anchors.leftMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 92
                            elide: Text.ElideRight
                            text: modelData
                            color: UiTheme.colors.primary10
                            font: UiTheme.fonts.bodyMedium
                        }
                        TextInput {
                            id: iRename
                            objectName: "schemeRename"
                            visible: iEntry.pEditing
                            anchors.left: parent.left
                            anchors.leftMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 92
                            color: UiTheme.colors.primary10
                            font: UiTheme.fonts.bodyMedium
                            onAccepted: {
                                if (!iBox.fRename(index, text))
                                    text = modelData
                                iEntry.pEditing = false
                            }
                            onActiveFocusChanged: if (!activeFocus) iEntry.pEditing = false
                        }
                        function fStartRename() {
                            iRename.text = modelData
                            iEntry.pEditing = true
                            iRename.forceActiveFocus()
                            iRename.selectAll()
                        }
                        UiToolTip.text: modelData
                        UiToolTip.visible: iEntryMouse.containsMouse && iEntryName.truncated && !iEntry.pEditing
                        MouseArea {
                            id: iEntryMouse
                            anchors.fill: parent
                            anchors.rightMargin: 82
                            hoverEnabled: true
                            onClicked: if (!iEntry.pEditing) iBox.fSwitch(index)
                        }
                        Row {
                            anchors.right: parent.right
                            anchors.rightMargin: 6
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 6
                            // Renaming has a button of its own: a click on the name switches to the
                            // scheme and closes the list.
                            UiImageButton {
                                objectName: "schemeRenameButton" + index
                                visible: iEntry.pUser
                                anchors.verticalCenter: parent.verticalCenter
                                asset: "EditIcon"
                                pImageWidth: 16
                                pImageHeight: 16
                                UiToolTip.text: qsTr("Rename")
                                // Not over the name being typed or the refusal shown under the entry.
                                UiToolTip.visible: hovered && !pressed && !iEntry.pEditing && !iRefusal.visible
                                onClicked: iEntry.fStartRename()
                            }
                            // Two overlapping sheets: copy.
                            Item {
                                objectName: "copyButton"
                                width: 16
                                height: 18
                                Rectangle { x: 4; y: 0; width: 10; height: 12; color: "transparent"; border.color: UiTheme.colors.primary20 }
                                Rectangle { x: 0; y: 4; width: 10; height: 12; color: UiTheme.colors.primary70; border.color: UiTheme.colors.primary20 }
                                MouseArea { anchors.fill: parent; onClicked: iBox.fCopy(modelData) }
                            }
                            Text {
                                objectName: "deleteButton"
                                visible: iEntry.pUser
                                text: "\u2715"
                                color: UiTheme.colors.primary20
                                font: UiTheme.fonts.bodyLarge
                                MouseArea { anchors.fill: parent; onClicked: iBox.fAskDelete(index) }
                            }
                        }
                    }
                }
                Rectangle {
                    objectName: "newProfile"
                    width: parent.width
                    height: 34
                    color: UiTheme.colors.primary70
                    border.color: UiTheme.colors.primary50
                    Text {
                        anchors.centerIn: parent
                        text: "+ " + qsTr("Create new profile")
                        color: UiTheme.colors.accentNormal
                        font: UiTheme.fonts.buttonMedium
                    }
                    MouseArea { anchors.fill: parent; onClicked: iBox.fCopy("") }
                }
            }
            UiToast {
                id: iRefusal
                objectName: "schemeRenameRefusal"
                pMaximumWidth: iList.width - 12
                z: 5
            }
        }
    }

    Row {
        width: parent.width
        spacing: 8
        Repeater {
            model: [qsTr("Import"), qsTr("Export")]
            Rectangle {
                objectName: index === 0 ? "importButton" : "exportButton"
                width: (parent.width - 8) / 2
                height: 28
                color: iPortMouse.pressed ? UiTheme.colors.primary50 : UiTheme.colors.primary60
                Text {
                    anchors.centerIn: parent
                    text: modelData
                    color: UiTheme.colors.primary10
                    font: UiTheme.fonts.buttonMedium
                }
                MouseArea {
                    id: iPortMouse
                    anchors.fill: parent
                    onClicked: index === 0 ? iOpenDialog.open() : iBox.fOpenWindow("qrc:/KmmSchemesExportWindow.qml")
                }
            }
        }
    }

    Platform.FileDialog {
        id: iOpenDialog
        objectName: "importFileDialog"
        title: qsTr("Import control schemes")
        fileMode: Platform.FileDialog.OpenFile
        nameFilters: [qsTr("Cfg files (*.cfg)")]
        folder: Platform.StandardPaths.writableLocation(Platform.StandardPaths.DocumentsLocation)
        onAccepted: iBox.fOpenImport(file)
    }

    PlrSettingStore { id: iSettingStore }

    Component {
        id: iDeletePromptComponent
        UiMessageDialog {
            id: iPrompt
            objectName: "deletePrompt"
            property int pIndex: -1
            pDialogType: UiDialogWindow.Simple
            title: qsTr("Delete control scheme")
            pDescription: qsTr("Are you sure you want to delete this control scheme?")
            onClosed: iPrompt.destroy()
            pCheckBoxText: qsTr("Do not show again")
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    DialogButtonModel {
                        pText: qsTr("Delete")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.accent
                        onClicked: {
                            if (iPrompt.pCheckBoxState)
                                iSettingStore.fStore("confSetBool", "lkv.show_scheme_delete_warning", false)
                            var index = iPrompt.pIndex
                            iPrompt.close()
                            iBox.fDelete(index)
                        }
                    },
                    DialogButtonModel {
                        pText: qsTr("Cancel")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.tertiary
                        onClicked: iPrompt.close()
                    }
                ]
            }
        }
    }

    Component {
        id: iIncompatibleComponent
        UiMessageDialog {
            id: iRefused
            objectName: "incompatiblePrompt"
            pDialogType: UiDialogWindow.Simple
            title: qsTr("Incompatible control scheme")
            pDescription: qsTr("You can only import and use Control Schemes exported from %1 version 4.180 and above.")
                          .arg(typeof uiBackend !== "undefined" ? uiBackend.productName : "")
            onClosed: iRefused.destroy()
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    DialogButtonModel {
                        pText: qsTr("OK")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.accent
                        onClicked: iRefused.close()
                    }
                ]
            }
        }
    }
}
