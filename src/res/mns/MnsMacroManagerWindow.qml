// The macro manager: the macros and folders with their actions, the recently played macros, the
// activity log, the toolbar (record, scheduler, merge, new folder, search) and the options menu
// (export, import, the macro folder). Its top and bottom edges resize it (the module's hit test).
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import QtQuick.Layouts 1.15
import Qt.labs.platform 1.1 as Platform
import UiToolTipControl 1.0
import UiDialogWindow 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0
import MnsWindowConf 1.0
import "UiWindowPlacement.js" as WindowPlacement

Window {
    id: iWin

    UiEscapeShortcut { button: iCloseButton }

    readonly property var pModel: mnsBackend.pMacroViewModel
    property bool pIsAnyRowPresent: iList.count > 0
    property bool pAnyMacroMatch: true
    property var loadingScreen: null
    property string pRunningMacroName: ""
    property var pDeletingMacro: null
    property var hamburgerWin: null
    property ListModel pMacroList: ListModel {}
    property var pDeletePrompt: null
    readonly property bool pIsMacroRunning: typeof iAppwin !== "undefined" ? iAppwin.pIsMacroRunning : pRunningMacroName !== ""
    readonly property bool pIsMacroPause: typeof iAppwin !== "undefined" ? iAppwin.pIsMacroPause : false
    readonly property string pBadChars: "\\ / | ? * < > : \""
    readonly property var pToastErrorMessagesList: [
        [qsTr("The macro loop must be run atleast once"), false],
        [qsTr("No timer set to run macro"), false],
        [qsTr("A macro with same name already exists"), true],
        [qsTr("Field cannot be left empty"), true],
        [qsTr("Macro name cannot contain following characters") + " " + pBadChars, true],
        [qsTr("No operation was performed"), false],
        [qsTr("Please stop the currently running macro to launch another one"), false],
        [qsTr("%1 macros imported successfully."), false],
        [qsTr("Macros exported successfully."), false],
        [qsTr("Cannot import macro file"), true],
        [qsTr("This is a reserved file name"), true],
        [qsTr("%1 macro imported successfully."), false],
        [qsTr("Macro unified successfully"), false],
        [qsTr("A folder with same name already exists"), true],
        [qsTr("You cannot create more sub-folders"), true],
        [qsTr("Folder name cannot contain following characters") + " " + pBadChars, true],
        [qsTr("Macros could not be exported to the chosen folder"), true]
    ]

    signal stopMacro()
    signal pauseMacro()

    function fShowToast(text, isError) {
        iToast.pIsError = isError
        iToast.fShow(text, 4000)
    }
    function fShowMacroMessageToast(code) {
        var entry = pToastErrorMessagesList[code]
        if (entry)
            fShowToast(entry[0], entry[1])
    }
    function fShowMacroImportSuccessToast(code, count) {
        var entry = pToastErrorMessagesList[code]
        if (entry)
            fShowToast(entry[0].arg(count), entry[1])
    }
    function fImportMacros() {
        if (loadingScreen) {
            loadingScreen.close()
            loadingScreen.destroy()
            loadingScreen = null
        }
        var renames = mnsBackend.pRenameImportMacroModel, invalid = mnsBackend.pInValidImportMacroModel
        if ((renames && renames.rowCount() > 0) || (invalid && invalid.rowCount() > 0)) {
            fOpenWindow("qrc:/MnsMacroImportWindow.qml", {})
            return
        }
        mnsBackend.importMacros()
        mnsBackend.clearImportMacroModels()
    }
    function fOnCloseOperation() { mnsBackend.onCloseMacroManagerWindow() }
    // Committed at once, for these keys alone (the user's unsaved settings stay pending).
    function fSaveMacroWindowGeometry() {
        var s = iWin.screen
        MnsWindowConf.storeManagerGeometry(iWin.x - s.virtualX, iWin.y - s.virtualY, iWin.height, s.name)
    }
    // The place the user left it at stands (the player may lie under it since): only kept whole on its
    // screen.
    function fAdjustLocation() {
        var s = iWin.screen
        if (!s)
            return
        x = Math.min(Math.max(x, s.virtualX), s.virtualX + s.width - width)
        y = Math.min(Math.max(y, s.virtualY), s.virtualY + s.height - height)
    }
    function fClearSearch() {
        iSearch.text = ""
        if (pModel && pModel.searchString)
            pModel.searchString("")
    }
    function fSearch(text) {
        fSwitchTab(0)
        var found = pModel && pModel.searchString ? pModel.searchString(text) : true
        pAnyMacroMatch = found
        iSearch.pInputValidationState = found ? UiTextField.InputValidation.Valid : UiTextField.InputValidation.Error
    }
    function fSwitchTab(tab) {
        if (pModel && pModel.switchTab)
            pModel.switchTab(tab)
    }
    function fRename(index, name, text) {
        text = text.trim().replace(/\r?\n/, "")
        if (text === "") {
            fShowMacroMessageToast(3)
            return false
        }
        var check = mnsBackend.isMacroNameValid(text, index)
        if (check !== 0) {
            fShowMacroMessageToast(check)
            return false
        }
        if (text !== name) {
            if (!mnsBackend.onRenameMacro(text, index))
                return false
            pModel.setProperty ? pModel.setProperty(index, "name", text) : 0
        }
        return true
    }
    function fPlay(name, loopType, loopNumber, loopTime) {
        if (loopType === 0 && loopNumber < 1) {
            fShowMacroMessageToast(0)
            return false
        }
        if (loopType === 1 && loopTime < 1) {
            fShowMacroMessageToast(1)
            return false
        }
        mnsBackend.onMacroPlayClick(name)
        iWin.close()
        return true
    }
    // The prompt for deleting the row (null when it goes at once).
    function fDelete(name, isFolder, isDependent) {
        var kind = isDependent ? "dependent"
                 : isFolder ? (uiBackend.confGetBool("lkv.show_macro_folder_delete_warning") ? "folder" : "")
                 : (uiBackend.confGetBool("lkv.show_macro_delete_warning") ? "macro" : "")
        if (kind === "") {
            mnsBackend.onMacroDeleteClick(name)
            return null
        }
        pDeletingMacro = name
        pDeletePrompt = iDeletePromptComponent.createObject(iWin, { pKind: kind, transientParent: iWin })
        return WindowPlacement.fShowOver(pDeletePrompt, iWin)
    }
    // The row the delete prompt asked about goes.
    function fDeleteConfirmed(name) { mnsBackend.onMacroDeleteClick(name) }
    function fAddFolder() {
        fSwitchTab(0)
        mnsBackend.addNewFolder()
    }
    function fOpenSettings(index, name) {
        var w = iSettingsComponent.createObject(iWin, { pMacroIndex: index, pMacroDetails: pModel.getMacroSettings(name),
                                                        transientParent: iWin })
        w.settingsSaved.connect(fMacroSettingsSaved)
        return WindowPlacement.fShowOver(w, iWin)
    }
    function fMacroSettingsSaved(macroSettingsObj, macroIndex) { mnsBackend.onMacroSettingsSave(macroSettingsObj, macroIndex) }
    function fOpenExportWindow() {
        if (hamburgerWin)
            hamburgerWin.close()
        // A list the export window did not empty (it was not closed the usual way) starts afresh.
        pMacroList.clear()
        var names = mnsBackend.getMacrosListModel()
        for (var i = 0; i < names.length; ++i)
            pMacroList.append({ name: names[i], checked: false })
        return fOpenWindow("qrc:/MnsMacroExportWindow.qml", { pMacrosListModel: pMacroList })
    }
    // A child window of the manager from its file, shown; null (W line) when the file makes none.
    function fOpenWindow(url, properties) {
        var component = Qt.createComponent(url)
        var window = component.status === Component.Ready ? component.createObject(iWin, properties) : null
        if (!window) {
            console.warn("MnsMacroManagerWindow: " + url + ": " + component.errorString())
            return null
        }
        return WindowPlacement.fShowOver(window, iWin)
    }
    // The merge window: a new merged macro (row -1) or the edit of the merged macro at `row`.
    function fOpenMergeWindow(row, name) {
        var editing = row >= 0
        fOpenWindow("qrc:/MnsMergeMacroWindow.qml", {
            pCurrentMergeMacroIndex: row,
            pCurrentMergeMacroName: editing ? name : mnsBackend.getNewMacroName(),
            pIsUpdateMergeMacro: editing,
            pMacrosAvailableToMergeListModel: mnsBackend.pMacroViewModel.allowedMergeConfigrations(row),
            pMergedMacrosListModel: editing ? mnsBackend.getMergeConfigrationListModel(row) : null
        })
    }
    // A row lifted by its drag handle: the row it was on at the press, whether it was an open folder with
    // rows in it (it is closed while it moves and opened again where it lands), the pointer's moves
    // over the rows since (-1 at the press), and where in the row the pointer took it.
    property int pDragFrom: -1
    property int pDragIndex: -1
    property bool pDragWasOpen: false
    property int pDragMoves: -1
    property real pDragGrabY: 0
    property real pDragLastY: 0
    property var pDragRow: null
    function fDragStart(row, index, wasOpen, isFolder, grabY) {
        if (!pModel || pModel.pTabIndex !== 0 || pModel.isSearchMode)
            return
        pDragFrom = index
        pDragIndex = index
        pDragWasOpen = wasOpen
        pDragMoves = -1
        pDragGrabY = grabY
        pDragLastY = row.y + grabY
        pDragRow = row
        if (isFolder)
            pModel.collapseFolder(index, false)
        row.pLifted = true
    }
    // Where the lifted row goes when the pointer enters row `target` at `y` (-1: it stays). A folder
    // row's top quarter is the place before it and the rest is the folder, and a row dropped right
    // behind a folder (and the rows hidden under it) goes into it: from below the row goes behind the
    // folder and only the top quarter takes it above; from above the top quarter leaves it before the
    // folder. (Taking the folder's place at its first pixel from below put a drop on it above it.)
    function fDragTarget(target, y) {
        var item = iList.itemAtIndex(target)
        if (!item || !item.pIsFolder)
            return target
        var before = y < item.y + item.height / 4
        if (pDragIndex < target)
            return before ? -1 : target
        if (before)
            return target
        var behind = target + pModel.collpasedRows(target) + 1
        return behind < pDragIndex ? behind : -1
    }
    // The pointer at `y` in the list's content: the row entered there takes the lifted row's place, and
    // the lifted row follows the pointer. The list lays its rows out again at once, so that the next
    // move finds them where they are now.
    function fDragMove(row, y) {
        if (pDragRow !== row)
            return
        var down = y > pDragLastY
        pDragLastY = y
        var target = iList.indexAt(10, y)
        if (target >= 0) {
            ++pDragMoves
            var dest = target === pDragIndex ? -1 : fDragTarget(target, y)
            if (dest >= 0 && dest !== pDragIndex) {
                var hidden = pModel.collpasedRows(dest)
                var movingDown = pDragIndex < dest
                pModel.moveRow(pDragIndex, dest)
                // Down, the row lands behind the entered row and the rows hidden under it.
                pDragIndex = movingDown ? dest + hidden : dest
                iList.forceLayout()
                var shown = down ? dest + hidden + 1 : dest - 1 - hidden
                iList.positionViewAtIndex(Math.max(0, Math.min(shown, iList.count - 1)), ListView.Contain)
            }
        }
        row.pLiftOffset = y - pDragGrabY - row.y
    }
    // Released: the row is put down where it stands; a folder that would nest too deep goes back.
    function fDragEnd(row) {
        if (pDragRow !== row)
            return
        pDragRow = null
        row.pLifted = false
        row.pLiftOffset = 0
        if (!pModel.dragComplete(pDragFrom, pDragIndex, pDragWasOpen, pDragMoves > 0))
            fShowMacroMessageToast(14)
        pDragFrom = -1
        pDragIndex = -1
        pDragMoves = -1
    }

    // When the options menu last closed: a menu that the press on the options button closed (it lost
    // the focus to this window) is not opened again by that button's click.
    property double pMenuClosedAt: 0
    function fOpenHamburgerPopup() {
        if (hamburgerWin) {
            hamburgerWin.close()
            return
        }
        if (Date.now() - pMenuClosedAt < 400)
            return
        hamburgerWin = iMenuComponent.createObject(iWin)
        var p = iOptions.mapToGlobal(iOptions.width, iOptions.height)
        hamburgerWin.x = p.x - hamburgerWin.width + hamburgerWin.shadowThickness
        hamburgerWin.y = p.y - hamburgerWin.shadowThickness
        hamburgerWin.show()
        hamburgerWin.requestActivate()
    }

    objectName: "iMacroManagerWindow"
    title: qsTr("%1 macro manager").arg(uiBackend.productName)
    // A tool window of the player it is opened for (its transient parent): the window manager keeps it
    // above that window, also when the player is clicked or raised.
    flags: Qt.Tool | Qt.FramelessWindowHint
    color: "transparent"
    width: 640 + 2 * iShadow.shadowThickness
    height: 360 + 2 * iShadow.shadowThickness
    minimumHeight: 360 + 2 * iShadow.shadowThickness
    minimumWidth: width
    maximumWidth: width

    Component.onCompleted: mnsBackend.onMacroWindowLoaded()
    onClosing: {
        fSaveMacroWindowGeometry()
        destroy()
    }

    UiShadowContainer {
        id: iShadow
        opaqueColor: UiTheme.colors.primary80

        Rectangle {
            anchors.fill: parent
            color: UiTheme.colors.primary80
            radius: 8
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            // Title bar
            Rectangle {
                objectName: "macroTitleBar"
                Layout.fillWidth: true
                Layout.preferredHeight: 44
                color: UiTheme.colors.primary90
                radius: 8
                MouseArea {
                    anchors.fill: parent
                    onPressed: iWin.startSystemMove()
                    onReleased: if (iWin.screen && iWin.y < iWin.screen.virtualY) iWin.y = iWin.screen.virtualY
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    spacing: 8
                    UiImage { Layout.preferredWidth: 20; Layout.preferredHeight: 20; pImageWidth: 20; pImageHeight: 20; asset: "MacroManager" }
                    Text {
                        Layout.fillWidth: true
                        text: iWin.title
                        elide: Text.ElideRight
                        color: UiTheme.colors.primary10
                        font: UiTheme.fonts.titleSmall
                    }
                    UiImageButton {
                        objectName: "helpButton"
                        asset: "TitlebarHelp"; pImageWidth: 20; pImageHeight: 20
                        UiToolTip.text: qsTr("Help")
                        onClicked: uiBackend.openHelpArticle("Macro_Help")
                    }
                    UiImageButton {
                        id: iOptions
                        objectName: "optionsButton"
                        asset: "TitlebarMenu"; pImageWidth: 20; pImageHeight: 20
                        UiToolTip.text: qsTr("Options")
                        onClicked: iWin.fOpenHamburgerPopup()
                    }
                    UiImageButton {
                        id: iCloseButton
                        objectName: "closeButton"
                        asset: "TitlebarClose"; pImageWidth: 20; pImageHeight: 20
                        UiToolTip.text: qsTr("Close")
                        onClicked: {
                            iWin.fClearSearch()
                            iWin.fOnCloseOperation()
                            iWin.close()
                        }
                    }
                }
            }

            // Toolbar
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 8
                readonly property bool pMacrosUsable: !iWin.pIsMacroRunning && !!iWin.pModel && iWin.pModel.isAnyMacroPresent
                UiButton {
                    objectName: "recordButton"
                    pSize: UiTheme.buttons.sizes.medium
                    pColor: UiTheme.buttons.colors.accent
                    text: qsTr("Record new macro")
                    enabled: !iWin.pIsMacroRunning
                    opacity: enabled ? 1 : 0.4
                    onClicked: {
                        iWin.fSwitchTab(0)
                        mnsBackend.onMacroRecordClick()
                        iWin.fClearSearch()
                        iWin.close()
                    }
                }
                UiButton {
                    objectName: "schedulerButton"
                    pSize: UiTheme.buttons.sizes.medium
                    pColor: UiTheme.buttons.colors.tertiary
                    text: qsTr("Scheduler")
                    enabled: parent.pMacrosUsable
                    opacity: enabled ? 1 : 0.4
                    onClicked: WindowPlacement.fShowOver(iSchedulerComponent.createObject(iWin, { transientParent: iWin }), iWin)
                }
                UiImageButton {
                    objectName: "mergeButton"
                    asset: "MergeMacros"; pImageWidth: 20; pImageHeight: 20
                    UiToolTip.text: qsTr("Merge macros")
                    enabled: parent.pMacrosUsable
                    opacity: enabled ? 1 : 0.4
                    onClicked: {
                        iWin.fSwitchTab(0)
                        iWin.fOpenMergeWindow(-1, "")
                    }
                }
                UiImageButton {
                    objectName: "createFolderButton"
                    asset: "CreateFolder"; pImageWidth: 20; pImageHeight: 20
                    UiToolTip.text: qsTr("Create folder")
                    enabled: parent.pMacrosUsable
                    opacity: enabled ? 1 : 0.4
                    onClicked: iWin.fAddFolder()
                }
                Item { Layout.fillWidth: true }
                UiTextField {
                    id: iSearch
                    objectName: "searchField"
                    Layout.preferredWidth: 180
                    pSize: UiTheme.textFields.sizes.medium
                    placeholderText: qsTr("Search")
                    onTextEdited: iWin.fSearch(text)
                    onAccepted: iWin.fSearch(text)
                    onPressed: iWin.fSearch(text)
                    // Escape in a search clears it; in an empty field it closes the manager as anywhere in it.
                    Keys.onShortcutOverride: event.accepted = event.key === Qt.Key_Escape && text !== ""
                    Keys.onEscapePressed: {
                        text = ""
                        iWin.fSearch("")
                    }
                }
            }

            // Tabs
            RowLayout {
                Layout.leftMargin: 16
                spacing: 20
                Repeater {
                    model: [qsTr("All macros"), qsTr("Recent"), qsTr("Logs")]
                    delegate: Column {
                        objectName: "tab" + index
                        spacing: 4
                        readonly property bool pCurrent: iWin.pModel && iWin.pModel.pTabIndex === index
                        Text {
                            text: modelData
                            font: UiTheme.fonts.titleSmall
                            color: parent.pCurrent ? UiTheme.colors.accentNormal : UiTheme.colors.primary30
                            MouseArea { anchors.fill: parent; onClicked: iWin.fSwitchTab(index) }
                        }
                        Rectangle { width: parent.width; height: 2; color: parent.pCurrent ? UiTheme.colors.accentNormal : "transparent" }
                    }
                }
            }

            // Column headers
            RowLayout {
                objectName: "macroColumnHeaders"
                readonly property int pTab: iWin.pModel ? iWin.pModel.pTabIndex : 0
                visible: pTab !== 2 && iWin.pAnyMacroMatch && iWin.pIsAnyRowPresent
                         && (pTab === 0 || (iWin.pModel && iWin.pModel.isAnyRecentMacroPresent))
                Layout.fillWidth: true
                Layout.preferredHeight: 28
                Layout.leftMargin: 16
                spacing: 0
                Repeater {
                    model: [[qsTr("Macro name"), 230], [qsTr("Info"), 70], [qsTr("Shortcut"), 120], [qsTr("Actions"), 180]]
                    delegate: Text {
                        Layout.preferredWidth: modelData[1]
                        text: modelData[0]
                        font: UiTheme.fonts.bodySmall
                        color: UiTheme.colors.primary30
                    }
                }
            }
            RowLayout {
                visible: iWin.pModel && iWin.pModel.pTabIndex === 2 && iLogs.count > 0
                Layout.fillWidth: true
                Layout.preferredHeight: 28
                Layout.leftMargin: 16
                spacing: 0
                Repeater {
                    model: [qsTr("TIME STAMP"), qsTr("ACTIVITY"), qsTr("SOURCE"), qsTr("STATUS")]
                    delegate: Text {
                        Layout.preferredWidth: 150
                        text: modelData
                        font: UiTheme.fonts.bodySmall
                        color: UiTheme.colors.primary30
                    }
                }
            }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true

                ListView {
                    id: iList
                    objectName: "macroList"
                    anchors.fill: parent
                    clip: true
                    visible: !iWin.pModel || iWin.pModel.pTabIndex !== 2
                    model: iWin.pModel
                    ScrollBar.vertical: UiScrollBar {}
                    delegate: MnsMacroRow { pWin: iWin; width: ListView.view.width }
                    Connections {
                        target: iWin.pModel
                        ignoreUnknownSignals: true
                        function onScrollToViewEnd() { Qt.callLater(iList.positionViewAtEnd) }
                    }
                }
                ListView {
                    id: iLogs
                    objectName: "logList"
                    anchors.fill: parent
                    clip: true
                    visible: !iList.visible
                    model: mnsBackend.pMacroHistoryViewModel
                    ScrollBar.vertical: UiScrollBar {}
                    delegate: Rectangle {
                        width: ListView.view.width
                        height: 40
                        color: model.oddColor ? UiTheme.colors.primary70 : "transparent"
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            leftPadding: 16
                            Repeater {
                                model: [timestamp, activity, source, status]
                                delegate: Text {
                                    width: 150
                                    elide: Text.ElideRight
                                    // The entry's roles read undefined while its row is being removed.
                                    text: modelData !== undefined ? modelData : ""
                                    font: UiTheme.fonts.bodySmall
                                    color: success ? UiTheme.colors.primary10 : UiTheme.colors.dangerNormal
                                }
                            }
                        }
                    }
                }

                // Empty states
                Column {
                    objectName: "emptyPage"
                    anchors.centerIn: parent
                    spacing: 10
                    visible: iWin.pAnyMacroMatch && iWin.pModel && iWin.pModel.pTabIndex === 0 && !iWin.pIsAnyRowPresent
                    UiImage { anchors.horizontalCenter: parent.horizontalCenter; asset: "NoMacros"; pImageWidth: 48; pImageHeight: 48 }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: qsTr("No macros"); font: UiTheme.fonts.titleMedium; color: UiTheme.colors.primary10 }
                    Text {
                        width: 420
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: qsTr("Record or import macros to automate boring tasks in-game. You can also import macros from %1 4.").arg(uiBackend.productName)
                        font: UiTheme.fonts.bodySmall
                        color: UiTheme.colors.primary30
                    }
                    Row {
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 10
                        UiButton {
                            objectName: "emptyRecordButton"
                            pSize: UiTheme.buttons.sizes.medium
                            pColor: UiTheme.buttons.colors.accent
                            text: qsTr("Record")
                            onClicked: {
                                mnsBackend.onMacroRecordClick()
                                iWin.fClearSearch()
                                iWin.close()
                            }
                        }
                        UiButton {
                            objectName: "emptyImportButton"
                            pSize: UiTheme.buttons.sizes.medium
                            pColor: UiTheme.buttons.colors.tertiary
                            text: qsTr("Import")
                            onClicked: iImportDialog.open()
                        }
                    }
                }
                Column {
                    objectName: "noRecentPage"
                    anchors.centerIn: parent
                    spacing: 6
                    visible: iWin.pAnyMacroMatch && iWin.pModel && iWin.pModel.pTabIndex === 1 && !iWin.pModel.isAnyRecentMacroPresent
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: qsTr("No recent macros"); font: UiTheme.fonts.titleMedium; color: UiTheme.colors.primary10 }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: qsTr("You haven't played any macros recently."); font: UiTheme.fonts.bodySmall; color: UiTheme.colors.primary30 }
                }
                Text {
                    objectName: "noMatchText"
                    anchors.centerIn: parent
                    visible: !iWin.pAnyMacroMatch
                    text: qsTr("No items match your search")
                    font: UiTheme.fonts.titleMedium
                    color: UiTheme.colors.primary10
                }
            }
        }

        UiToast {
            id: iToast
            objectName: "macroToast"
            property bool pIsError: false
            anchors.horizontalCenter: parent.horizontalCenter
            y: 32
            pMaximumWidth: parent.width - 40
            color: pIsError ? UiTheme.colors.dangerNormal : UiTheme.colors.overlayPrimary
        }

        // The top and bottom bands that resize the window are handled by the module before the items.
    }

    Platform.FileDialog {
        id: iImportDialog
        objectName: "importFileDialog"
        title: qsTr("Select files")
        fileMode: Platform.FileDialog.OpenFiles
        nameFilters: [qsTr("JSON files (*.json)")]
        acceptLabel: qsTr("Import")
        onAccepted: {
            iWin.loadingScreen = iLoadingComponent.createObject(iWin, { transientParent: iWin })
            iWin.loadingScreen.show()
            mnsBackend.setImportMacrosModel(currentFiles)
        }
    }

    Component { id: iLoadingComponent; UiLoadingScreen { pText: qsTr("Processing macros") } }
    Component { id: iSettingsComponent; MnsMacroSettingsWindow {} }
    Component { id: iSchedulerComponent; MnsMacroSchedulerWindow {} }

    Component {
        id: iMenuComponent
        UiWindowedPopup {
            id: iMenu
            objectName: "optionsMenu"
            contentWidth: 180
            contentHeight: 3 * 32
            opaqueColor: UiTheme.colors.primary70
            onClosePopup: {
                iWin.hamburgerWin = null
                iWin.pMenuClosedAt = Date.now()
            }
            Rectangle {
                anchors.fill: parent
                color: UiTheme.colors.primary70
                Column {
                    anchors.fill: parent
                    Repeater {
                        model: [
                            { text: qsTr("Export macro"), asset: "ExportMacro", name: "exportEntry",
                              on: !iWin.pIsMacroRunning && iWin.pModel && iWin.pModel.isAnyMacroPresent },
                            { text: qsTr("Import macro"), asset: "ImportMacro", name: "importEntry", on: !iWin.pIsMacroRunning },
                            { text: qsTr("Macro folder"), asset: "MacroFolder", name: "folderEntry", on: true }
                        ]
                        delegate: UiImageLabel {
                            objectName: modelData.name
                            width: parent.width
                            height: 32
                            pText: modelData.text
                            pImageAsset: modelData.asset
                            enabled: modelData.on
                            opacity: enabled ? 1 : 0.4
                            onClicked: {
                                if (index === 0) {
                                    iWin.fOpenExportWindow()
                                } else if (index === 1) {
                                    iWin.fSwitchTab(0)
                                    iMenu.close()
                                    iImportDialog.open()
                                } else {
                                    iMenu.close()
                                    mnsBackend.onOpenMacroFolderClick()
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: iDeletePromptComponent
        UiMessageDialog {
            id: iPrompt
            objectName: "deletePrompt"
            property string pKind: "macro"
            pDialogType: UiDialogWindow.SimpleNarrow
            title: pKind === "dependent" ? qsTr("Delete a dependent macro?")
                 : pKind === "folder" ? qsTr("Delete folder?") : qsTr("Delete Macro")
            pDescription: pKind === "dependent"
                          ? qsTr("The macro you are trying to delete is currently in use by another macro(s). Continuing to delete %1 will result in other macro(s) losing their configurability.").arg(iWin.pDeletingMacro)
                          : pKind === "folder" ? qsTr("Are you sure you want to delete this folder?")
                          // The question mark stays on the line of the word before it.
                          : qsTr("Would you like to delete selected macro ?").replace(" ?", "\u00a0?")
            pCheckBoxText: pKind === "dependent" ? "" : qsTr("Do not show again")
            onCheckBoxClicked: MnsWindowConf.storeBool(pKind === "folder" ? "lkv.show_macro_folder_delete_warning"
                                                                          : "lkv.show_macro_delete_warning", !checked)
            onClosed: {
                iWin.pDeletePrompt = null
                iPrompt.destroy()
            }
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    DialogButtonModel {
                        pText: iPrompt.pKind === "dependent" ? qsTr("Delete anyway") : qsTr("Delete")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.danger
                        onClicked: {
                            var name = iWin.pDeletingMacro
                            iWin.pDeletingMacro = null
                            iPrompt.close()
                            iWin.fDeleteConfirmed(name)
                        }
                    },
                    DialogButtonModel {
                        pText: iPrompt.pKind === "dependent" ? qsTr("Don’t delete") : qsTr("Cancel")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.tertiary
                        onClicked: {
                            iWin.pDeletingMacro = null
                            iPrompt.close()
                        }
                    }
                ]
            }
        }
    }
}
