import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import UiToolTipControl 1.0
import "qrc:/"
import "qrc:/MnsManagerPlacement.js" as Placement

// The macro manager and settings windows over a recording stand-in of the macro backend (it shadows the
// program's "mnsBackend" for the windows made here): renames, toasts, Play, the delete prompts, the
// export list, the settings arithmetic and the saved placement; pictures of what a user sees.
TestCase {
    id: iCase
    name: "MnsManager"
    when: windowShown
    width: 200
    height: 100

    QtObject {
        id: mnsBackend
        property var calls: []
        property int nameCheck: 0
        property ListModel pMacroViewModel: ListModel {
            id: iRows
            property int pTabIndex: 0
            property bool isSearchMode: false
            property bool isAnyMacroPresent: count > 0
            property bool isAnyRecentMacroPresent: false
            signal scrollToViewEnd()
            function searchString(text) {
                var found = text === ""
                for (var i = 0; i < count; ++i)
                    if (get(i).name.toLowerCase().indexOf(text.toLowerCase()) >= 0)
                        found = true
                return found
            }
            function switchTab(tab) { pTabIndex = tab }
            function getMacroSettings(name) {
                return { name: name, loopType: 0, loopNumber: 1, loopTime: 0, loopInterval: 0, acceleration: 1,
                         isPlayOnStart: false, isDoNotShowOnFinish: false, isRestartPlayer: false, restartPlayerAfterMinutes: 60 }
            }
            function compareMacroSettings(settings, name) { return true }
        }
        property ListModel pMacroHistoryViewModel: ListModel {}
        property var pRenameImportMacroModel: null
        property var pInValidImportMacroModel: null
        property var pMacroScheduleListModel: null
        function fRecord(name, args) { calls.push(name + "(" + Array.prototype.slice.call(args).join(", ") + ")") }
        function isMacroNameValid(name, index) { fRecord("isMacroNameValid", arguments); return nameCheck }
        function onRenameMacro(name, index) { fRecord("onRenameMacro", arguments); return true }
        function onMacroPlayClick(name) { fRecord("onMacroPlayClick", arguments) }
        function onMacroDeleteClick(name) { fRecord("onMacroDeleteClick", arguments) }
        function onMacroWindowLoaded() {}
        function onCloseMacroManagerWindow() { fRecord("onCloseMacroManagerWindow", arguments) }
        // The shortcut field: what the key path recorded for the last key, and the shortcuts other macros
        // have.
        property string recorded: ""
        property var taken: ["Ctrl + 1"]
        function setEditingShortcutMode(on) { fRecord("setEditingShortcutMode", arguments) }
        function getShortcutKeyPressed() { return recorded }
        function validateShortcut(text) { fRecord("validateShortcut", arguments); return taken.indexOf(text) < 0 }
        function isPlayerShortcut(text) { return text === "Ctrl + Shift + M" }
        function updateMacroShortcut() { fRecord("updateMacroShortcut", arguments) }
        function getMacrosListModel() {
            var names = []
            for (var i = 0; i < iRows.count; ++i)
                if (!iRows.get(i).isFolder)
                    names.push(iRows.get(i).name)
            return names
        }
    }

    Component { id: iManagerComponent; MnsMacroManagerWindow {} }
    Component { id: iSettingsComponent; MnsMacroSettingsWindow {} }

    function row(name, extra) {
        var r = { name: name, isFolder: false, isNew: false, creationTime: "2026-12-13 10:00", shortcut: "", loopType: 0,
                  loopNumber: 1, loopTime: 0, isPlayOnStart: false, isMergeMacro: false, isDependentMacro: false,
                  folderOpen: false, nestingLevel: 0, isVisible: true, anyChild: false, oddColor: false }
        for (var k in extra)
            r[k] = extra[k]
        return r
    }
    function fillRows() {
        iRows.clear()
        iRows.append(row("Daily login", { isPlayOnStart: true, shortcut: "Ctrl + 1" }))
        iRows.append(row("Farm", { isFolder: true, anyChild: true, folderOpen: true, oddColor: true }))
        iRows.append(row("Farm gold", { nestingLevel: 1, isNew: true, isDependentMacro: true }))
        iRows.append(row("Skip ads", { oddColor: true, loopType: 1, loopTime: 0 }))
    }
    function manager(props) {
        var w = iManagerComponent.createObject(null, props || {})
        verify(w, "the manager")
        w.show()
        tryVerify(function() { return w.visible }, 5000)
        waitForRendering(w.contentItem)
        return w
    }
    function toastOf(w) { return findChild(w.contentItem, "macroToast") }
    // The texts an item shows, its own and its children's.
    function texts(item) {
        var out = []
        if (item.text !== undefined && typeof item.text === "string")
            out.push(item.text)
        for (var i = 0; i < item.children.length; ++i)
            out = out.concat(texts(item.children[i]))
        return out
    }
    // A window just shown has nothing to grab until its first frame is drawn: the grab waits for it.
    function snap(w, name) { tryVerify(function() { return mnsTest.saveScreenshot(w, name) !== "" }, 5000, name) }

    function init() {
        mnsBackend.calls = []
        mnsBackend.nameCheck = 0
        iRows.pTabIndex = 0
        fillRows()
        uiBackend.confSetBool("lkv.show_macro_delete_warning", true)
        uiBackend.confSetBool("lkv.show_macro_folder_delete_warning", true)
    }

    function test_rename_trims_and_skips_an_unchanged_name() {
        var w = manager()
        verify(w.fRename(0, "Daily login", "  Daily run  \n"))
        compare(mnsBackend.calls, ["isMacroNameValid(Daily run, 0)", "onRenameMacro(Daily run, 0)"])
        compare(iRows.get(0).name, "Daily run")
        mnsBackend.calls = []
        verify(w.fRename(0, "Daily run", " Daily run"))
        compare(mnsBackend.calls, ["isMacroNameValid(Daily run, 0)"])
        // An empty text and a refused name show their toasts and rename nothing.
        mnsBackend.calls = []
        verify(!w.fRename(0, "Daily run", "   "))
        compare(toastOf(w).pIsError, true)
        mnsBackend.nameCheck = 15
        verify(!w.fRename(1, "Farm", "a:b"))
        compare(mnsBackend.calls, ["isMacroNameValid(a:b, 1)"])
        w.close()
    }

    function test_toasts_by_code_data() {
        return [
            { tag: "0", code: 0, text: "The macro loop must be run atleast once", error: false },
            { tag: "2", code: 2, text: "A macro with same name already exists", error: true },
            { tag: "4", code: 4, text: "Macro name cannot contain following characters \\ / | ? * < > : \"", error: true },
            { tag: "12", code: 12, text: "Macro unified successfully", error: false },
            { tag: "14", code: 14, text: "You cannot create more sub-folders", error: true },
            { tag: "15", code: 15, text: "Folder name cannot contain following characters \\ / | ? * < > : \"", error: true },
            { tag: "16", code: 16, text: "Macros could not be exported to the chosen folder", error: true }
        ]
    }
    function test_toasts_by_code(d) {
        var w = manager()
        w.fShowMacroMessageToast(d.code)
        var toast = toastOf(w)
        verify(toast.visible)
        compare(toast.pIsError, d.error)
        compare(texts(toast).indexOf(d.text) >= 0, true, texts(toast).join("|"))
        if (d.code === 14) {
            waitForRendering(w.contentItem)
            tryCompare(toast, "opacity", 1, 2000)
            snap(w, "mns_manager_toast14")
        }
        w.fShowMacroImportSuccessToast(7, 3)
        verify(texts(toast).indexOf("3 macros imported successfully.") >= 0)
        w.close()
    }

    function test_play_refuses_a_macro_that_would_not_run() {
        var w = manager()
        verify(!w.fPlay("Zero", 0, 0, 0))
        verify(!w.fPlay("No timer", 1, 5, 0))
        compare(mnsBackend.calls, [])
        verify(w.visible)
        verify(w.fPlay("Daily login", 0, 1, 0))
        compare(mnsBackend.calls, ["onMacroPlayClick(Daily login)"])
    }

    function test_delete_prompt_rules_data() {
        return [
            { tag: "macro, warning on", name: "Daily login", folder: false, dependent: false, warn: true, prompt: "Delete Macro" },
            { tag: "folder, warning on", name: "Farm", folder: true, dependent: false, warn: true, prompt: "Delete folder?" },
            { tag: "macro, warnings off", name: "Daily login", folder: false, dependent: false, warn: false, prompt: "" },
            { tag: "folder, warnings off", name: "Farm", folder: true, dependent: false, warn: false, prompt: "" },
            { tag: "dependent, warnings off", name: "Farm gold", folder: false, dependent: true, warn: false,
              prompt: "Delete a dependent macro?" }
        ]
    }
    function test_delete_prompt_rules(d) {
        uiBackend.confSetBool("lkv.show_macro_delete_warning", d.warn)
        uiBackend.confSetBool("lkv.show_macro_folder_delete_warning", d.warn)
        var w = manager()
        var prompt = w.fDelete(d.name, d.folder, d.dependent)
        if (d.prompt === "") {
            verify(prompt === null)
            compare(mnsBackend.calls, ["onMacroDeleteClick(" + d.name + ")"])
            w.close()
            return
        }
        compare(prompt.title, d.prompt)
        compare(mnsBackend.calls, [])
        tryVerify(function() { return prompt.visible }, 5000)
        waitForRendering(prompt.contentItem)
        snap(prompt, "mns_delete_prompt_" + d.tag.split(",")[0])
        // The prompt's delete button deletes the remembered name.
        prompt.pButtonsList.pButtons[0].clicked()
        compare(mnsBackend.calls, ["onMacroDeleteClick(" + d.name + ")"])
        compare(w.pDeletingMacro, null)
        w.close()
    }

    // The shortcut field: keys pressed while it has the focus (as the key path recorded them), then
    // Return. Modifiers alone change nothing, Backspace clears, another macro's shortcut is refused
    // with the error over the field and dropped.
    function test_shortcut_field_data() {
        return [
            { tag: "a new shortcut is kept", start: "", keys: [[Qt.Key_F6, "F6"]], kept: "F6" },
            { tag: "a modifier alone changes nothing", start: "F7", keys: [[Qt.Key_Shift, "Shift"]], kept: "F7" },
            { tag: "Backspace clears it", start: "F7", keys: [[Qt.Key_Backspace, ""]], kept: "" },
            { tag: "another macro's is refused", start: "F7", keys: [[Qt.Key_1, "Ctrl + 1"]], kept: "F7", refused: true },
            { tag: "the player's is refused", start: "F7", keys: [[Qt.Key_M, "Ctrl + Shift + M"]], kept: "F7",
              refused: "This shortcut is already being used by " },
            { tag: "a refusal then a free one", start: "", keys: [[Qt.Key_1, "Ctrl + 1"], [Qt.Key_F8, "F8"]], kept: "F8" }
        ]
    }
    function test_shortcut_field(d) {
        iRows.setProperty(3, "shortcut", d.start)
        var w = manager()
        // The keys go to the active window.
        w.requestActivate()
        tryVerify(function() { return w.active }, 5000)
        var field = findChild(findChild(w.contentItem, "macroRow_Skip ads"), "shortcutField")
        mouseClick(field)
        tryVerify(function() { return field.activeFocus }, 5000)
        compare(mnsBackend.calls.filter(function(c) { return c.indexOf("setEditingShortcutMode") === 0 }),
                ["setEditingShortcutMode(true)"])
        for (var i = 0; i < d.keys.length; ++i) {
            mnsBackend.recorded = d.keys[i][1]
            keyClick(d.keys[i][0])
        }
        verify(field.contentWidth <= field.width - field.leftPadding - field.rightPadding, "\"" + field.text + "\" is clipped")
        if (d.refused) {
            verify(!field.pValid)
            tryVerify(function() { return field.pErrorBubble !== null && field.pErrorBubble.visible }, 5000)
            var bubble = field.pErrorBubble
            compare(bubble.transientParent, w)
            var above = mnsTest.globalRect(findChild(w.contentItem, "macroRow_Farm gold"))
            var content = bubble.shadowThickness
            verify(bubble.y + content >= above.y + above.height,
                   "the bubble " + Qt.rect(bubble.x, bubble.y, bubble.width, bubble.height) + " covers the row above " + above)
            var message = d.refused === true ? "This shortcut is already being used for another macro" : d.refused
            compare(field.pErrorBubble.pText.substring(0, message.length), message)
            snap(field.pErrorBubble, "mns_shortcut_refused_bubble")
            waitForRendering(w.contentItem)
            verify(mnsTest.saveScreen("mns_shortcut_refused_row_" + d.tag.replace(/[^a-z]+/g, "_")) !== "")
        }
        keyClick(Qt.Key_Return)
        verify(!field.activeFocus)
        verify(field.pErrorBubble === null)
        compare(iRows.get(3).shortcut, d.kept)
        compare(mnsBackend.calls.indexOf("updateMacroShortcut()") >= 0, d.kept !== d.start)
        compare(mnsBackend.calls[mnsBackend.calls.length - 1], "setEditingShortcutMode(false)")
        w.close()
    }

    // Escape in the search field clears the search and the manager stays; in the emptied field it closes
    // the manager as anywhere else in it.
    function test_escape_in_the_search_field() {
        var w = manager()
        w.requestActivate()
        tryVerify(function() { return w.active }, 5000)
        var field = findChild(w.contentItem, "searchField")
        mouseClick(field)
        tryVerify(function() { return field.activeFocus }, 5000)
        keyClick(Qt.Key_F)
        keyClick(Qt.Key_A)
        compare(field.text, "fa")
        keyClick(Qt.Key_Escape)
        compare(field.text, "")
        compare(mnsBackend.calls.indexOf("onCloseMacroManagerWindow()"), -1)
        // The manager closes, and is gone. Escape acts on its press: a click would then send the release
        // to the window that press destroyed (its deletion runs in the events processed between the two).
        keyPress(Qt.Key_Escape)
        verify(mnsBackend.calls.indexOf("onCloseMacroManagerWindow()") >= 0, mnsBackend.calls.join(" "))
    }

    // Escape in a macro's name field while it is renamed cancels the rename: the name stays, nothing is
    // renamed, and the manager stays open.
    function test_escape_in_a_rename_field() {
        var w = manager()
        w.requestActivate()
        tryVerify(function() { return w.active }, 5000)
        var pencil = findChild(w.contentItem, "renameButton")
        var field = findChild(w.contentItem, "nameField")
        var name = field.text
        mouseClick(pencil)
        tryVerify(function() { return field.activeFocus && !field.readOnly }, 5000)
        keyClick(Qt.Key_X)
        verify(field.text !== name)
        keyClick(Qt.Key_Escape)
        compare(field.text, name)
        verify(field.readOnly)
        compare(mnsBackend.calls.indexOf("onCloseMacroManagerWindow()"), -1, mnsBackend.calls.join(" "))
        compare(mnsBackend.calls.filter(function(c) { return c.indexOf("onRenameMacro") === 0 }), [])
        verify(w.visible)
        w.close()
    }

    // A toast centred in a window whose width changes while it shows messages that wrap and do not: its
    // size follows its text without a binding loop, and it is as high as its wrapped text.
    Component {
        id: iToastWindowComponent
        Window {
            width: 640; height: 300
            property alias pToast: iToastInWindow
            Item {
                id: iToastBox
                anchors.fill: parent
                UiToast { id: iToastInWindow; anchors.horizontalCenter: parent.horizontalCenter; y: 32; pMaximumWidth: iToastBox.width - 40 }
            }
        }
    }
    function test_toast_size_follows_its_text_without_a_binding_loop() {
        var w = iToastWindowComponent.createObject(null)
        w.show()
        waitForRendering(w.contentItem)
        var before = mnsTest.bindingLoops()
        var toast = w.pToast
        toast.fShow("1 macro imported successfully.", 4000)
        waitForRendering(w.contentItem)
        toast.fShow("12 macros imported successfully.", 4000)
        w.width = 100
        waitForRendering(w.contentItem)
        w.width = 640
        toast.fShow("A much longer message that will certainly wrap when the toast is narrow enough to make it wrap", 4000)
        w.width = 150
        waitForRendering(w.contentItem)
        compare(mnsTest.bindingLoops(), before)
        var message = findChild(toast, "toastMessage")
        verify(toast.width <= 110, "width " + toast.width)
        verify(message.lineCount > 3, "lines " + message.lineCount)
        verify(toast.height <= message.implicitHeight + toast.topPadding + toast.bottomPadding + 1,
               "toast " + toast.height + " for a text of " + message.implicitHeight)
        w.destroy()
    }

    function test_export_list_holds_each_macro_once() {
        var w = manager()
        // The export windows are modal: closed here, they leave the next test's windows free to take
        // the focus.
        var first = w.fOpenExportWindow()
        var exporting = w.fOpenExportWindow()
        compare(w.pMacroList.count, 3)
        compare(w.pMacroList.get(2).name, "Skip ads")
        compare(w.pMacroList.get(2).checked, false)
        exporting.close()
        first.close()
        w.close()
    }

    // A row's tooltips show whole and leave the rows alone: the creation date on one line, and the
    // folder's "Collapse folder" beside its button inside the window, not over the folder's first macro.
    function test_row_tooltips() {
        var w = manager({ pRunningMacroName: "" })
        var info = findChild(findChild(w.contentItem, "macroRow_Skip ads"), "infoIcon")
        mouseMove(info, info.width / 2, info.height / 2)
        var tip = mnsTest.showToolTipNow()
        verify(tip, "the info tooltip")
        var text = findChild(tip.contentItem, "toolTipText")
        compare(text.text, "Created on: 2026-12-13 10:00")
        compare(text.lineCount, 1)
        compare(text.truncated, false)
        tryVerify(function() { return tip.visible })
        waitForRendering(tip.contentItem)
        snap(tip, "mns_manager_info_tooltip")
        mnsTest.hideToolTip()

        var folder = findChild(findChild(w.contentItem, "macroRow_Farm"), "folderIcon")
        mouseMove(folder, folder.width / 2, folder.height / 2)
        tip = mnsTest.showToolTipNow()
        verify(tip, "the folder tooltip")
        compare(findChild(tip.contentItem, "toolTipText").text, "Collapse folder")
        var child = mnsTest.globalRect(findChild(w.contentItem, "macroRow_Farm gold"))
        var over = Qt.rect(tip.x, tip.y, tip.width, tip.height)
        verify(over.y >= child.y + child.height || over.y + over.height <= child.y
               || over.x >= child.x + child.width || over.x + over.width <= child.x,
               "the tooltip " + over + " covers the folder's first row " + child)
        verify(over.x >= w.x && over.x + over.width <= w.x + w.width,
               "the tooltip " + over + " sticks out of the manager's side " + Qt.rect(w.x, w.y, w.width, w.height))
        tryVerify(function() { return tip.visible })
        waitForRendering(tip.contentItem)
        snap(tip, "mns_manager_folder_tooltip")
        mnsTest.hideToolTip()
        w.close()
    }

    // A scrolled list: its rows stay below the column headers (build/artifacts/ui/mns_manager_scrolled.png).
    function test_scrolled_list_stays_under_its_headers() {
        for (var i = 0; i < 30; ++i)
            iRows.append(row("Macro (" + (i + 10) + ")", { oddColor: i % 2 === 0 }))
        var w = manager({ pRunningMacroName: "" })
        var list = findChild(w.contentItem, "macroList")
        list.contentY = list.contentHeight / 2 + 13
        waitForRendering(w.contentItem)
        var headers = mnsTest.globalRect(findChild(w.contentItem, "macroColumnHeaders"))
        var view = mnsTest.globalRect(list)
        verify(view.y >= headers.y + headers.height, "the list " + view + " reaches under the headers " + headers)
        verify(list.clip)
        snap(w, "mns_manager_scrolled")
        w.close()
    }

    function test_pictures() {
        var w = manager({ pRunningMacroName: "" })
        var play = findChild(findChild(w.contentItem, "macroRow_Skip ads"), "playButton")
        verify(play.enabled)
        compare(play.opacity, 1)
        snap(w, "mns_manager_folders")
        w.fSearch("nothing like it")
        waitForRendering(w.contentItem)
        verify(findChild(w.contentItem, "noMatchText").visible)
        snap(w, "mns_manager_no_match")
        w.fSearch("")
        iRows.pTabIndex = 1
        waitForRendering(w.contentItem)
        snap(w, "mns_manager_recent")
        iRows.pTabIndex = 2
        mnsBackend.pMacroHistoryViewModel.append({ timestamp: "13/12/2026 10:00", activity: "Daily login", source: "Pie64",
                                                   status: "Finished", success: true, oddColor: false })
        mnsBackend.pMacroHistoryViewModel.append({ timestamp: "13/12/2026 10:05", activity: "Farm gold", source: "Pie64",
                                                   status: "Failed", success: false, oddColor: true })
        waitForRendering(w.contentItem)
        snap(w, "mns_manager_logs")
        w.close()
        iRows.pTabIndex = 0
        var running = manager({ pRunningMacroName: "Farm gold" })
        verify(findChild(running.contentItem, "runningText"))
        // The other rows' Play buttons are off and look it: a click plays nothing.
        var otherPlay = findChild(findChild(running.contentItem, "macroRow_Skip ads"), "playButton")
        verify(!otherPlay.enabled)
        compare(otherPlay.opacity, 0.4)
        mouseClick(otherPlay)
        compare(mnsBackend.calls, [])
        snap(running, "mns_manager_running")
        running.close()
        iRows.clear()
        var empty = manager()
        verify(findChild(empty.contentItem, "emptyPage").visible)
        snap(empty, "mns_manager_empty")
        empty.close()
    }

    function test_settings_duration_and_speed() {
        var details = iRows.getMacroSettings("Farm gold")
        details.loopType = 1
        details.loopTime = 5405
        details.acceleration = 2.5
        var w = iSettingsComponent.createObject(null, { pMacroIndex: 2, pMacroDetails: details })
        w.show()
        tryVerify(function() { return w.visible }, 5000)
        waitForRendering(w.contentItem)
        compare(findChild(w.contentItem, "durationHH").text, "01")
        compare(findChild(w.contentItem, "durationMM").text, "30")
        compare(findChild(w.contentItem, "durationSS").text, "05")
        var speed = findChild(w.contentItem, "speedCombo")
        compare(speed.currentIndex, 4)
        compare(w.pSpeeds[speed.currentIndex], "2.5x")
        snap(w, "mns_settings_window")
        // Typed fields set the seconds and the speed.
        findChild(w.contentItem, "durationHH").text = "02"
        findChild(w.contentItem, "durationSS").text = ""
        w.fSetDuration()
        compare(w.pMacroDetails.loopTime, 2 * 3600 + 30 * 60)
        w.fSetSpeed(4)
        compare(w.pMacroDetails.acceleration, 2.5)
        w.fSetSpeed(0)
        compare(w.pMacroDetails.acceleration, 0.5)
        // Save hands the settings and the row back, then closes.
        var saved = []
        w.settingsSaved.connect(function(s, index) { saved.push([s.loopTime, index]) })
        w.fSave()
        compare(saved, [[9000, 2]])
    }

    function test_settings_of_a_new_merged_macro_never_ask_to_discard() {
        var w = iSettingsComponent.createObject(null, { pMacroIndex: -1, pMacroDetails: iRows.getMacroSettings("") })
        w.show()
        compare(w.fRequestClose(), null)
    }

    function test_saved_placement_data() {
        return [
            { tag: "height 200 raised", x: 10, y: 20, h: 200, height: 360 },
            { tag: "height 500 kept", x: 10, y: 20, h: 500, height: 500 },
            { tag: "x unset", x: -1, y: 20, h: 500, height: undefined },
            { tag: "y unset", x: 10, y: -1, h: 500, height: undefined }
        ]
    }
    function test_saved_placement(d) {
        var screens = [{ name: "A", virtualX: 0, virtualY: 0 }, { name: "B", virtualX: 1920, virtualY: 100 }]
        var p = Placement.fPlacement(d.x, d.y, d.h, "B", screens, screens[0])
        compare(p.height, d.height)
        if (d.height !== undefined) {
            compare(p.x, 1930)
            compare(p.y, 120)
            compare(p.screen.name, "B")
        } else {
            compare(p.x, undefined)
        }
        compare(Placement.fPlacement(5, 5, 400, "gone", screens, screens[0]).x, 5)
    }
}
