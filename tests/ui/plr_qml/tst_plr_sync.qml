import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import UiToolTipControl 1.0

// Input sync as a user meets it: the sync window over a small list of instances (check boxes that write
// the list's isChecked, "Select all", start, stop, the empty state, nothing to change while a sync
// runs), and the main window that opens it once, follows the sync's state in its top and side bars and
// hands pause and stop to the macro module. The module is a stand-in that records the calls.
Item {
    id: iRoot
    width: 100
    height: 100

    // The instance list as the module publishes it: name, isChecked, displayName.
    ListModel { id: iInstances }

    QtObject {
        id: iMnsBackend
        property var calls: []
        function fReset() { calls = [] }
        function fNames() { return calls.map(function(c) { return c.name }) }
        function fRecord(name, args) { calls.push({ name: name, args: args }) }
        function syncInstances(instances) { fRecord("syncInstances", Array.prototype.slice.call(instances)) }
        function onSyncStopped() { fRecord("onSyncStopped", []) }
        function onSyncPaused() { fRecord("onSyncPaused", []) }
        // The main window asks it before it opens the macro manager; never opened here.
        function onOpenMacroManagerWindow() { return false }
    }

    TestCase {
        id: iTest
        name: "PlrSync"
        when: windowShown

        property var win: null
        property var main: null

        function initTestCase() {
            uiTest.setContextProperty("mnsBackend", iMnsBackend)
            uiTest.setContextProperty("mnsSyncViewModel", iInstances)
        }
        function cleanupTestCase() {
            uiTest.setContextProperty("mnsBackend", null)
            uiTest.setContextProperty("mnsSyncViewModel", null)
        }
        function init() {
            plrBackend.fReset()
            iMnsBackend.fReset()
            fillInstances([["Pie64_1", false], ["Pie64_2", false], ["Nougat64", false]])
        }
        function cleanup() {
            if (win)
                win.destroy()
            win = null
            if (main) {
                main.fCloseAllChildWindows()
                main.destroy()
            }
            main = null
        }

        function fillInstances(rows) {
            iInstances.clear()
            for (var i = 0; i < rows.length; ++i)
                iInstances.append({ name: rows[i][0], isChecked: rows[i][1], displayName: rows[i][0].replace("_", " ") })
        }
        function openWindow(props) {
            var component = Qt.createComponent("qrc:/MnsSyncOperationWindow.qml")
            compare(component.status, Component.Ready, component.errorString())
            win = component.createObject(null, props || {})
            win.show()
            tryVerify(function() { return win.visible })
            waitForRendering(win.contentItem)
            return win
        }
        function row(name) { return findChild(win.contentItem, "syncRow_" + name) }
        function item(name) { return findChild(win.contentItem, name) }
        function checkedInModel() {
            var out = []
            for (var i = 0; i < iInstances.count; ++i)
                if (iInstances.get(i).isChecked)
                    out.push(iInstances.get(i).name)
            return out
        }
        // The top bar draws its images off the GUI thread: a picture waits for them.
        function waitForSyncImages() {
            for (const name of ["topbarSyncImage", "topbarSyncPause", "topbarSyncStop"]) {
                var button = findChild(main.contentItem, name)
                if (button.visible)
                    tryCompare(button.pImage, "status", Image.Ready)
            }
            waitForRendering(main.contentItem)
        }
        function openMain() {
            var component = Qt.createComponent("qrc:/plr.qml")
            compare(component.status, Component.Ready, component.errorString())
            main = component.createObject(null, { width: 960, height: 580 })
            main.show()
            tryVerify(function() { return main.visible })
            main.fUiHideBootProgressBar(false)
            return main
        }

        // Clicks on rows and on "Select all": the list's isChecked follows each box, the selection keeps
        // the order of checking, and "Start sync" is enabled only while a row is chosen.
        function test_rowsAndSelectAll_data() {
            return [
                { tag: "one row", clicks: ["Pie64_2"], selected: ["Pie64_2"] },
                { tag: "order of checking", clicks: ["Nougat64", "Pie64_1"], selected: ["Nougat64", "Pie64_1"] },
                { tag: "checked and unchecked", clicks: ["Pie64_1", "Pie64_2", "Pie64_1"], selected: ["Pie64_2"] },
                { tag: "select all", clicks: ["*"], selected: ["Pie64_1", "Pie64_2", "Nougat64"] },
                { tag: "select all after one", clicks: ["Pie64_2", "*"], selected: ["Pie64_2", "Pie64_1", "Nougat64"] },
                { tag: "select all twice", clicks: ["*", "*"], selected: [] },
                { tag: "all rows check select all", clicks: ["Pie64_1", "Pie64_2", "Nougat64", "*"], selected: [] },
            ]
        }
        function test_rowsAndSelectAll(data) {
            openWindow()
            var selectAll = item("syncSelectAll")
            var button = item("syncActionButton")
            verify(selectAll.enabled)
            verify(!button.enabled)
            compare(button.opacity, 0.4)
            for (var i = 0; i < data.clicks.length; ++i)
                mouseClick(data.clicks[i] === "*" ? selectAll : row(data.clicks[i]))
            compare(win.pSelectedInstances, data.selected)
            compare(win.pAnyInstanceSelected, data.selected.length > 0)
            compare(checkedInModel().sort(), data.selected.slice().sort())
            compare(selectAll.checked, data.selected.length === 3)
            compare(button.enabled, data.selected.length > 0)
            compare(button.text, "Start sync")
        }

        function test_startSyncSendsTheChosenNamesAndCloses() {
            openWindow()
            mouseClick(row("Nougat64"))
            mouseClick(row("Pie64_1"))
            var closed = false
            win.closing.connect(function() { closed = true })
            mouseClick(item("syncActionButton"))
            compare(iMnsBackend.fNames(), ["syncInstances"])
            compare(iMnsBackend.calls[0].args, ["Nougat64", "Pie64_1"])
            verify(closed)
            win = null  // destroys itself
        }

        // While this instance drives others the rows and "Select all" stay as they are and the button
        // stops the sync; the window shows it ended at once.
        function test_activeSyncOnlyStops() {
            fillInstances([["Pie64_1", true], ["Pie64_2", false]])
            openWindow({ pIsSyncActive: true })
            var button = item("syncActionButton")
            compare(button.text, "Stop syncing")
            verify(button.enabled)
            verify(!row("Pie64_1").enabled && !row("Pie64_2").enabled)
            verify(row("Pie64_1").checked && !row("Pie64_2").checked)
            verify(!item("syncSelectAll").enabled)
            verify(uiTest.saveWindowOver(win, "mns-sync-window-active", "#101010") !== "")
            mouseClick(button)
            compare(iMnsBackend.fNames(), ["onSyncStopped"])
            verify(!win.pIsSyncActive)
            compare(button.text, "Start sync")
            // The row chosen for the sync that ended is still chosen: it can start again at once.
            verify(row("Pie64_1").enabled)
            compare(win.pSelectedInstances, ["Pie64_1"])
            verify(button.enabled)
            // Only an exact true makes it active.
            win.fSetSyncState(1)
            verify(!win.pIsSyncActive)
            win.fSetSyncState(true)
            verify(win.pIsSyncActive)
        }

        function test_emptyStateOffersTheInstanceManager() {
            fillInstances([])
            openWindow()
            verify(item("syncEmptyState").visible)
            verify(!item("syncInstanceList").visible)
            verify(!item("syncSelectAll").enabled)
            verify(!item("syncActionButton").enabled)
            waitForRendering(win.contentItem)
            verify(uiTest.saveWindowOver(win, "mns-sync-window-empty", "#101010") !== "")
            mouseClick(item("syncOpenMimLink"))
            compare(plrBackend.fNames(), ["launchMultiInstanceManager"])
            // An instance that becomes ready shows up as a row.
            iInstances.append({ name: "Pie64_3", isChecked: false, displayName: "Pie64 3" })
            tryVerify(function() { return item("syncInstanceList").visible })
            verify(!item("syncEmptyState").visible)
            verify(item("syncSelectAll").enabled)
        }

        // Rows that go (their instance stopped or joined another sync) leave the selection; when none
        // is left "Start sync" is disabled again.
        function test_rowsThatGoLeaveTheSelection() {
            openWindow()
            mouseClick(row("Pie64_1"))
            mouseClick(row("Pie64_2"))
            iInstances.remove(0)
            tryCompare(win, "pSelectedInstances", ["Pie64_2"])
            verify(item("syncActionButton").enabled)
            iInstances.remove(0)
            tryCompare(win, "pSelectedInstances", [])
            verify(!win.pAnyInstanceSelected)
            verify(!item("syncActionButton").enabled)
        }

        function test_windowWithRowsPicture() {
            fillInstances([["Pie64_1", true], ["Pie64_2", false], ["Nougat64", true], ["Oreo64", false], ["Pie64_5", false],
                           ["Pie64_6", false]])
            openWindow()
            compare(item("syncTitleBar").width, 320)
            compare(item("syncInstanceList").height, 140)
            compare(row("Pie64_1").height, 28)
            compare(win.pSelectedInstances, ["Pie64_1", "Nougat64"])
            verify(item("syncActionButton").enabled)
            verify(uiTest.saveWindowOver(win, "mns-sync-window-rows", "#101010") !== "")
        }

        // The main window opens one sync window, only while its side bar's sync button works, tells it
        // whether a sync runs and forgets it when it closes.
        function test_mainWindowOpensOneWindow() {
            openMain()
            var w = main.fOpenSyncOperationsWindow()
            verify(w)
            compare(main.pSyncOperationsWindow, w)
            verify(!w.pIsSyncActive)
            // Asked for again, the open window comes to the front: no second one.
            compare(main.fOpenSyncOperationsWindow(), w)
            compare(main.pSyncOperationsWindow, w)
            main.fCloseSyncWindow()
            tryCompare(main, "pSyncOperationsWindow", null)
            // As a running source: the window knows.
            main.fUpdateSyncUiState(true, true)
            w = main.fOpenSyncOperationsWindow()
            verify(w.pIsSyncActive)
            // The sync ends elsewhere: the window follows.
            main.fUpdateSyncUiState(false, false)
            verify(!w.pIsSyncActive)
            main.fCloseSyncWindow()
            tryCompare(main, "pSyncOperationsWindow", null)
            // A target cannot open it; neither can an instance that has not booted.
            main.fUpdateSyncUiState(true, false)
            compare(main.fOpenSyncOperationsWindow(), null)
            main.fUpdateSyncUiState(false, false)
            main.pIsBootComplete = false
            compare(main.fOpenSyncOperationsWindow(), null)
        }

        // What the top and side bars show for each state the module reports.
        function test_barsFollowTheSyncState_data() {
            return [
                { tag: "source", visible: true, source: true, shown: true, image: "SyncPlay_hover_2",
                  tip: "Syncing operations to other instance(s)", controls: true, sideEnabled: true, sideAsset: "SidebarSyncActive" },
                { tag: "target", visible: true, source: false, shown: true, image: "SyncPlay_hover",
                  tip: "Syncing operations from another instance.", controls: false, sideEnabled: false, sideAsset: "SidebarSync" },
                { tag: "ended", visible: false, source: false, shown: false, controls: false, sideEnabled: true,
                  sideAsset: "SidebarSync" },
                { tag: "not exactly true", visible: 1, source: 1, shown: false, controls: false, sideEnabled: true,
                  sideAsset: "SidebarSync" },
            ]
        }
        function test_barsFollowTheSyncState(data) {
            openMain()
            // A paused sync before: a new state starts unpaused.
            main.fUpdateSyncUiState(true, true)
            main.fPauseResumeSync()
            main.fUpdateSyncUiState(data.visible, data.source)
            var sync = findChild(main.contentItem, "topbarSync")
            var sidebar = findChild(main.contentItem, "sidebar")
            compare(sync.visible, data.shown)
            if (data.shown) {
                var image = findChild(main.contentItem, "topbarSyncImage")
                compare(image.asset, data.image)
                compare(image.UiToolTip.text, data.tip)
            }
            compare(findChild(main.contentItem, "topbarSyncPause").visible, data.shown && data.controls)
            compare(findChild(main.contentItem, "topbarSyncStop").visible, data.shown && data.controls)
            compare(findChild(main.contentItem, "topbarSyncPause").asset, "PauseSmall")
            compare(sidebar.fIsEnabled("sync"), data.sideEnabled)
            compare(sidebar.fAsset("sync"), data.sideAsset)
        }

        // Pause asks the module, which answers with fPauseResumeSync; stop goes through the open window
        // (which shows the sync as ended) or straight to the module, and shows pause again.
        function test_pauseAndStopFromTheTopBar() {
            openMain()
            main.fUpdateSyncUiState(true, true)
            var pause = findChild(main.contentItem, "topbarSyncPause")
            var stop = findChild(main.contentItem, "topbarSyncStop")
            tryVerify(function() { return pause.visible && pause.width > 0 })
            waitForRendering(main.contentItem)
            mouseClick(pause)
            compare(iMnsBackend.fNames(), ["onSyncPaused"])
            compare(pause.asset, "PauseSmall")
            main.fPauseResumeSync()
            compare(pause.asset, "PlaySmall")
            compare(pause.UiToolTip.text, "Play/pause sync operations")
            compare(stop.UiToolTip.text, "Stop sync operations")
            waitForSyncImages()
            verify(uiTest.saveUserScreenshot(main.contentItem, "plr-topbar-sync-source-paused") !== "")
            mouseClick(stop)
            compare(pause.asset, "PauseSmall")
            compare(iMnsBackend.fNames(), ["onSyncPaused", "onSyncStopped"])
            // Logged as the sync's own actions, apart from a macro's pause and stop.
            compare(plrBackend.fCallsOf("logUIAction").map(function(a) { return a[1] }), ["PlayPauseSync", "StopSync"])
            // With the window open: the window stops it.
            var w = main.fOpenSyncOperationsWindow()
            w.fSetSyncState(true)
            main.fStopSyncOperations()
            verify(!w.pIsSyncActive)
            compare(iMnsBackend.fNames(), ["onSyncPaused", "onSyncStopped", "onSyncStopped"])
        }

        function test_topBarPictures() {
            openMain()
            main.fUpdateSyncUiState(true, true)
            tryVerify(function() { return findChild(main.contentItem, "topbarSyncStop").width > 0 })
            waitForSyncImages()
            verify(uiTest.saveUserScreenshot(main.contentItem, "plr-topbar-sync-source") !== "")
            main.fUpdateSyncUiState(true, false)
            waitForSyncImages()
            verify(uiTest.saveUserScreenshot(main.contentItem, "plr-topbar-sync-target") !== "")
        }
    }
}
