import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import "qrc:/"

// The top bar: which elements fit, the title giving way to the version, the window buttons and the
// closing flow (feedback prompt once per app, then the close question).
Item {
    id: iRoot
    width: 1200
    height: 200

    Component {
        id: iTopbarComponent
        PlrTopbar { width: 1000 }
    }

    // The macro backend as the close question asks it: what it still could not save.
    QtObject {
        id: iMnsBackend
        property var unsaved: []
        property int asked: 0
        function saveKeptChanges() { asked += 1; return unsaved }
        function onMacroStopped() {}
    }

    TestCase {
        id: iTest
        name: "PlrTopbar"
        when: windowShown

        property var bar: null

        function init() {
            plrBackend.fReset()
            plrBackend.title = "Pie64"
            bar = createTemporaryObject(iTopbarComponent, iRoot)
        }
        function cleanup() {
            var windows = [bar.pCloseDialog, bar.pFeedbackDialog, bar.pMenu, bar.pHelpMenu]
            for (var i = 0; i < windows.length; ++i)
                if (windows[i])
                    windows[i].close()
        }

        function widthOf(id) {
            var elements = bar.fElements()
            for (var i = 0; i < elements.length; ++i)
                if (elements[i].id === id)
                    return elements[i].width
            return -1
        }
        // The bar width that leaves `extra` pixels after the fixed parts, the version and `buttons` buttons.
        function widthFor(buttons, extra) {
            return 36 + 3 * 32 + widthOf("version") + buttons * 32 + extra
        }
        function shown(id) { return bar.pElementShown[id] === true }

        // Without a window system move (this platform has none) the bar moves the window by hand, and
        // only once the pointer has gone the drag distance: a press alone starts no move.
        function test_dragMovesTheWindowOncePastTheDragDistance() {
            var w = bar.Window.window
            var x0 = w.x, y0 = w.y
            mousePress(bar, 500, 16)
            mouseMove(bar, 501, 16)
            compare(w.x, x0)
            mouseMove(bar, 540, 26)
            tryCompare(w, "x", x0 + 40)
            compare(w.y, y0 + 10)
            mouseRelease(bar, 540, 26)
            w.x = x0
            w.y = y0
        }

        function test_everythingFitsOnAWideBar() {
            bar.pIsRawMode = true
            bar.width = widthFor(6, 1)
            verify(shown("version") && shown("back") && shown("home") && shown("menu") && shown("help") && shown("recent"))
            verify(shown("rawMode"))
            verify(findChild(bar, "topbarVersion").visible)
            // Quests off: their buttons stay hidden whatever the room.
            verify(!shown("rewardCenter") && !shown("playAndWin"))
        }

        function test_helpThatDoesNotFitHidesEverythingAfterIt_data() {
            return [
                { tag: "one pixel short", extra: 32 },
                { tag: "half", extra: 16 }
            ]
        }
        function test_helpThatDoesNotFitHidesEverythingAfterIt(data) {
            bar.pIsRawMode = true
            bar.pIsQuestEnabled = true
            bar.width = widthFor(3, data.extra)
            verify(shown("menu"))
            verify(!shown("help"))
            verify(!shown("recent") && !shown("rawMode") && !shown("rewardCenter") && !shown("playAndWin"))
            verify(!findChild(bar, "topbar_help").visible)
            verify(!findChild(bar, "topbar_recent").visible)
        }

        function test_titleGivesWayWhenTheVersionDoesNotFit() {
            var full = bar.pTitleWidth
            verify(full > 10)
            bar.width = 36 + 96 + 30
            verify(!shown("version"))
            verify(!shown("back"))
            compare(bar.pTitleWidth, 22)
            verify(findChild(bar, "topbarTitle").visible)
            bar.width = 36 + 96 + 12
            compare(bar.pTitleWidth, 4)
            verify(!findChild(bar, "topbarTitle").visible)
            bar.width = 1000
            compare(bar.pTitleWidth, full)
        }

        function test_runningSyncTakesItsRoomFirst() {
            bar.width = widthFor(5, 1)
            verify(shown("recent"))
            bar.pIsSyncRunning = true
            verify(shown("sync"))
            verify(!shown("recent"))
        }

        function test_windowButtons() {
            mouseClick(findChild(bar, "topbar_maximize"))
            compare(plrBackend.fCallsOf("logUIAction"), [["Topbar", "Maximize"]])
            compare(plrBackend.fCallsOf("onMaximizeClicked").length, 1)
            bar.pIsMaximized = true
            compare(findChild(bar, "topbar_maximize").asset, "TitlebarRestore")
            // A double click on the bar restores.
            mouseDoubleClickSequence(bar, bar.width / 2 + 100, 16)
            compare(plrBackend.fCallsOf("onRestoreClicked").length, 1)
            var minimized = 0
            bar.minimizeClicked.connect(function() { ++minimized })
            mouseClick(findChild(bar, "topbar_minimize"))
            compare(minimized, 1)
            // "Open sidebar" only while the side bar is hidden.
            verify(!findChild(bar, "topbar_openSidebar").visible)
            bar.pIsSidebarVisible = false
            verify(findChild(bar, "topbar_openSidebar").visible)
        }

        function test_navigationLogsFirst_data() {
            return [
                { tag: "back", button: "topbar_back", log: "Back", slot: "onBackClicked" },
                { tag: "home", button: "topbar_home", log: "Home", slot: "onHomeClicked" },
                { tag: "recent", button: "topbar_recent", log: "RecentApps", slot: "onRecentAppsClicked" }
            ]
        }
        function test_navigationLogsFirst(data) {
            mouseClick(findChild(bar, data.button))
            compare(plrBackend.calls[0].args, ["Topbar", data.log])
            compare(plrBackend.calls[1].name, data.slot)
        }

        function test_menuOffersTheSettings() {
            var opened = 0
            bar.settingsClicked.connect(function() { ++opened })
            mouseClick(findChild(bar, "topbar_menu"))
            verify(bar.pMenu)
            findChild(bar.pMenu.contentItem, "menu_settings").clicked()
            compare(opened, 1)
            // The main window clears it once the settings window has the focus.
            verify(plrBackend.pSettingWindowInitializing)
            compare(plrBackend.fCallsOf("logUIAction"), [["Topbar", "HamburgerMenu"], ["Topbar", "HamburgerSettings"]])
            tryCompare(bar, "pMenu", null)
        }

        // The cloud's layout lists the quest app: both buttons show, each opening the quest app its way.
        function test_questButtonsOnceTheCloudOffersThem() {
            bar.width = 1600
            verify(!shown("rewardCenter") && !shown("playAndWin"))
            bar.fToggleQuestIcon(true)
            verify(shown("rewardCenter") && shown("playAndWin"))
            verify(findChild(bar, "topbar_rewardCenter").visible)
            mouseClick(findChild(bar, "topbar_playAndWin"))
            compare(plrBackend.fCallsOf("onQuestIconClick"), [["play_and_win", ""]])
        }

        // Quick Launch only while its feature is on; the window-size switch is stored and committed alone
        // before the other instances are told to reload it.
        function test_menuQuickLaunchAndFixedWindowSize() {
            uiBackend.confSetBool("lkv.fixed_window_size", false)
            uiBackend.confCommit()
            mouseClick(findChild(bar, "topbar_menu"))
            verify(!findChild(bar.pMenu.contentItem, "menu_quickLaunch").visible)
            bar.pMenu.close()
            tryCompare(bar, "pMenu", null)
            plrBackend.answers = { getQuickLaunchEnabled: true }
            wait(450)
            mouseClick(findChild(bar, "topbar_menu"))
            var quick = findChild(bar.pMenu.contentItem, "menu_quickLaunch")
            verify(quick.visible)
            var fixed = findChild(bar.pMenu.contentItem, "menu_fixedWindowSize")
            verify(!fixed.checked)
            // An edit the user has not saved in the settings window stays pending, unsaved.
            uiBackend.confSetString("lkv.media_folder", "/unsaved")
            fixed.toggle()
            fixed.toggled()
            compare(uiBackend.confGetBool("lkv.fixed_window_size"), true)
            verify(!uiBackend.confIsPropModified("lkv.fixed_window_size"))
            verify(uiBackend.confIsPropModified("lkv.media_folder"))
            uiBackend.confDiscard()
            compare(plrBackend.fCallsOf("reloadConfInAllInstances"), [[]])
            quick.clicked()
            compare(plrBackend.fCallsOf("launchAndArrangeAllInstances").length, 1)
            compare(plrBackend.fCallsOf("logUIAction").slice(-2), [["Topbar", "FixedWindowSize"], ["Topbar", "QuickLaunch"]])
            tryCompare(bar, "pMenu", null)
        }

        // The pause says where it came from: the player's shortcut or a click (the playback statistic).
        function test_macroPauseTellsWhetherTheShortcutAskedForIt() {
            var spy = createTemporaryQmlObject("import QtTest 1.15; SignalSpy { signalName: \"pauseResumeMacroClicked\" }", iRoot)
            spy.target = bar
            bar.fToggleMacroPause(true)
            verify(bar.pIsMacroPaused)
            bar.fToggleMacroPause(false)
            verify(!bar.pIsMacroPaused)
            compare(spy.count, 2)
            compare(spy.signalArguments[0][0], true)
            compare(spy.signalArguments[1][0], false)
        }

        function test_closeAsksToExit() {
            bar.fShowClosePlrMsg()
            var dialog = bar.pCloseDialog
            verify(dialog)
            compare(dialog.title, "Close Larkvale")
            compare(dialog.pDescription, "Would you like to exit Larkvale?")
            compare(dialog.pButtonsList.pButtons[0].pText, "Close")
            dialog.pButtonsList.pButtons[0].clicked()
            compare(plrBackend.fCallsOf("onCloseCalled").length, 1)
            tryCompare(bar, "pCloseDialog", null)
        }

        // What the user was told is kept is written once more at the question; what still cannot be is
        // named as lost, and nothing else is said when all was written.
        function test_closeNamesWhatTheExitWouldLose() {
            uiTest.setContextProperty("mnsBackend", iMnsBackend)
            var rows = [
                { unsaved: ["a recording of 2 events", "a new folder"],
                  description: "These could not be saved and will be lost: a recording of 2 events, a new folder. "
                               + "Would you like to exit Larkvale?" },
                { unsaved: [], description: "Would you like to exit Larkvale?" },
            ]
            for (var i = 0; i < rows.length; ++i) {
                iMnsBackend.unsaved = rows[i].unsaved
                iMnsBackend.asked = 0
                bar.fShowClosePlrMsg()
                verify(bar.pCloseDialog)
                compare(iMnsBackend.asked, 1)
                compare(bar.pCloseDialog.pDescription, rows[i].description)
                bar.pCloseDialog.close()
                tryCompare(bar, "pCloseDialog", null)
            }
            iMnsBackend.unsaved = []
        }

        // The menu's fixed window size the configuration could not take: the player's window says so.
        function test_aFixedWindowSizeNotSavedIsTold() {
            var toasts = []
            var tell = function(text) { toasts.push(text) }
            bar.toastRequested.connect(tell)
            verify(uiTest.setConfWritable(false))
            bar.fSetFixedWindowSize(true)
            verify(uiTest.setConfWritable(true))
            bar.toastRequested.disconnect(tell)
            compare(toasts, ["The setting could not be saved."])
            uiBackend.confDiscard()
        }

        function test_feedbackPromptOncePerApp() {
            bar.fShowFeedbackPopup("com.example.game", "<b>Game</b>", true)
            bar.fShowClosePlrMsg()
            var feedback = bar.pFeedbackDialog
            verify(feedback)
            compare(bar.pCloseDialog, null)
            // The app's label from the guest is shown as it stands.
            compare(feedback.title, "Enjoyed playing <b>Game</b> on Larkvale?")
            compare(feedback.pDescription, "Tell us about your experience. We're listening!")
            compare(plrBackend.fCallsOf("addToFeedbackPopupIgnoredList"), [["com.example.game"]])
            compare(feedback.pButtonsList.pButtons[1].pText, "Close Larkvale")
            feedback.close()
            tryCompare(bar, "pFeedbackDialog", null)
            // The second close for the same app goes straight to the close question.
            bar.fShowClosePlrMsg()
            compare(bar.pFeedbackDialog, null)
            verify(bar.pCloseDialog)
        }

        function test_shareFeedbackOpensTheSurveyAndCloses() {
            bar.fShowFeedbackPopup("com.example.game", "", true)
            bar.fShowClosePlrMsg()
            compare(bar.pFeedbackDialog.title, "Enjoyed playing on Larkvale?")
            bar.pFeedbackDialog.pButtonsList.pButtons[0].clicked()
            compare(plrBackend.fCallsOf("openAppSurvey"), [["com.example.game"]])
            compare(plrBackend.fCallsOf("onCloseCalled").length, 1)
        }

        function test_noFeedbackWhenNotAskedOrAlreadyIgnored() {
            bar.fShowFeedbackPopup("com.example.game", "Game", false)
            bar.fShowClosePlrMsg()
            compare(bar.pFeedbackDialog, null)
            bar.pCloseDialog.close()
            tryCompare(bar, "pCloseDialog", null)
            plrBackend.feedbackIgnored = { "com.other": true }
            bar.fShowFeedbackPopup("com.other", "Other", true)
            bar.fShowClosePlrMsg()
            compare(bar.pFeedbackDialog, null)
            verify(bar.pCloseDialog)
        }
    }
}
