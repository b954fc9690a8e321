import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import SettingElementModel 1.0
import SettingElementModelList 1.0

// The player's game-settings, user-data, advanced and about pages inside the real settings window, over
// the test configuration, the fake plrBackend (calls recorded) and the fake game-settings list: what
// each control stores, when "Save changes" is on, what a save sends and in which order, the guest's
// answers, the questions of the user-data tools and the update check's answers.
Item {
    id: iRoot
    width: 200
    height: 100

    SettingElementModelList {
        id: iItems
        SettingElementModel {
            pButtonId: "gameSettings"; pButtonText: "Game settings"; pQmlSource: "qrc:/PlrGameSetting.qml"
            pComponentArgs: { "pParentWindow": "plr" }
        }
        SettingElementModel {
            pButtonId: "userData"; pButtonText: "User data"; pQmlSource: "qrc:/PlrUserDataSetting.qml"
            pComponentArgs: { "pParentWindow": "plr" }
        }
        SettingElementModel {
            pButtonId: "advanced"; pButtonText: "Advanced"; pQmlSource: "qrc:/PlrAdvancedSetting.qml"
            pComponentArgs: { "pParentWindow": "plr" }
        }
        SettingElementModel {
            pButtonId: "about"; pButtonText: "About"; pQmlSource: "qrc:/PlrAboutSetting.qml"
            pComponentArgs: { "pParentWindow": "plr" }
        }
    }

    TestCase {
        id: iTest
        name: "PlrSettingPages"
        when: windowShown

        property var window: null

        function init() {
            plrBackend.fReset()
            uiBackend.confDiscard()
            uiBackend.confSetInstanceBool("enable_fullscreen_all_apps", false)
            uiBackend.confSetBool("lkv.enable_adb_access", false)
            uiBackend.confSetInstanceI32("status.adb_port", 5555)
            uiBackend.confCommit()
            plrGameSettingViewModel.apps = [
                { appPkg: "com.alpha.app", appLabel: "Alpha", isFullScreen: true },
                { appPkg: "com.beta.app", appLabel: "<b>Beta</b>", isFullScreen: false }]
        }
        function cleanup() {
            if (window) {
                if (window.pActiveDialog)
                    window.pActiveDialog.close()
                window.pCloseConfirmed = true
                window.close()
                window = null
            }
            uiBackend.confDiscard()
        }

        function openOn(tab) {
            window = Qt.createComponent("qrc:/UiSettingsWindow.qml").createObject(null, {
                pSettingsItems: iItems, pParentWindow: "plr", height: 800 })
            verify(window !== null)
            window.fOpenTab(tab)
            var index = window.fIndexOf(tab)
            tryVerify(function() { return iItems.pSettingElements[index].pComponentObj !== null })
            var page = iItems.pSettingElements[index].pComponentObj
            waitForRendering(page)
            return page
        }
        function clickOn(item) {
            verify(item !== null)
            verify(item.visible && item.enabled, item.objectName + " usable")
            mouseClick(item, 5, item.height / 2)
        }
        function save(page) {
            verify(page.pEnableSave, "save enabled")
            mouseClick(page.pSaveButton)
        }
        function findText(item, text) {
            if (item.text === text)
                return item
            var children = item.children !== undefined ? item.children : []
            for (var i = 0; i < children.length; ++i) {
                var found = findText(children[i], text)
                if (found)
                    return found
            }
            return null
        }
        function toastShows(text) {
            var toast = findChild(window.contentItem, "toast")
            tryVerify(function() { return toast.visible })
            verify(findText(toast, text) !== null, "toast " + text)
        }
        function dialogButton(dialog, text) {
            var buttons = dialog.pButtonsList.pButtons
            for (var i = 0; i < buttons.length; ++i)
                if (buttons[i].pText === text)
                    return buttons[i]
            fail("no button " + text)
        }
        function appRow(page, pkg) { return findChild(page, "app_" + pkg) }

        // ---- Game settings ----

        function test_gamePageListsTheAppsAndSavesTheChangedOnes() {
            var page = openOn("gameSettings")
            compare(plrBackend.fCallsOf("populateFullScreenSettingModel").length, 1)
            verify(findChild(page, "allAppsSwitch").visible)
            verify(!findChild(page, "noApps").visible)
            // Labels from the guest are plain text.
            compare(findChild(appRow(page, "com.beta.app"), "appLabel").text, "<b>Beta</b>")
            compare(findChild(appRow(page, "com.beta.app"), "appLabel").textFormat, Text.PlainText)
            verify(findChild(appRow(page, "com.alpha.app"), "appSwitch").checked)
            verify(!page.pEnableSave)

            clickOn(findChild(appRow(page, "com.beta.app"), "appSwitch"))
            compare(plrBackend.fCallsOf("modifyFullScreenSetting"), [[true, false, "com.beta.app"]])
            verify(page.pEnableSave)
            verify(page.fHasUnsavedChanges())
            verify(!uiBackend.confIsModified())
            // Back as it was: nothing to save.
            clickOn(findChild(appRow(page, "com.beta.app"), "appSwitch"))
            verify(!page.pEnableSave)
            clickOn(findChild(appRow(page, "com.beta.app"), "appSwitch"))
            clickOn(findChild(appRow(page, "com.alpha.app"), "appSwitch"))
            plrBackend.calls = []
            save(page)
            compare(plrBackend.fNames(), ["setAppLaunchInFullScreen", "sendGameSettingsStats", "getInstalledAppsCount",
                                          "populateFullScreenSettingModel"])
            compare(plrBackend.fCallsOf("sendGameSettingsStats"), [["com.alpha.app+com.beta.app+"]])
            compare(plrGameSettingViewModel.apps[1].isFullScreen, true)
            compare(plrGameSettingViewModel.apps[0].isFullScreen, false)
            verify(!page.pEnableSave)
            toastShows("Changes saved")
        }

        function test_gamePageAllAppsSwitchIsAPendingChangeWithOneStatistic() {
            var page = openOn("gameSettings")
            clickOn(findChild(page, "allAppsSwitch"))
            compare(plrBackend.fCallsOf("modifyFullScreenSetting"), [[true, true, ""]])
            verify(uiBackend.confIsInstancePropModified("enable_fullscreen_all_apps"))
            verify(findChild(appRow(page, "com.beta.app"), "appSwitch").checked)
            verify(uiTest.confFileText().indexOf("enable_fullscreen_all_apps=\"1\"") < 0)
            plrBackend.calls = []
            save(page)
            // Committed before the list is saved, then the one event for all apps.
            verify(uiTest.confFileText().indexOf("enable_fullscreen_all_apps=\"1\"") >= 0)
            compare(plrBackend.fCallsOf("sendGameSettingsStats"), [[""]])
            verify(findChild(page, "allAppsSwitch").checked)
        }

        function test_gamePageWithoutApps() {
            plrGameSettingViewModel.apps = []
            var page = openOn("gameSettings")
            verify(findChild(page, "noApps").visible)
            verify(!findChild(page, "allAppsSwitch").visible)
        }

        function test_leavingTheGamePageWithUnsavedAppsAsksAndDiscardRestoresTheList() {
            var page = openOn("gameSettings")
            clickOn(findChild(appRow(page, "com.beta.app"), "appSwitch"))
            window.fOpenTab("about")
            verify(window.pActiveDialog !== null)
            compare(window.pActiveDialog.title, "Discard Changes")
            compare(window.pCurrentIndex, 0)
            dialogButton(window.pActiveDialog, "Discard Changes").clicked()
            compare(window.pCurrentIndex, 3)
            verify(!findChild(appRow(page, "com.beta.app"), "appSwitch").checked)
            verify(!page.fHasUnsavedChanges())
            // The list goes with the window.
            window.close()
            window = null
            tryVerify(function() { return plrBackend.fCallsOf("clearGameSettingsModel").length === 1 })
        }

        // ---- Advanced ----

        function test_advancedPageWaitsForEveryGuestAnswer_data() {
            return [
                { tag: "both applied", answers: [0, 0], toast: "Changes saved", taps: true },
                { tag: "one failed", answers: [0, 3], toast: "Changes could not be applied", taps: false },
            ]
        }
        function test_advancedPageWaitsForEveryGuestAnswer(data) {
            var page = openOn("advanced")
            compare(findChild(page, "abiList").text, "x86 32-bit, x86 64-bit")
            compare(findChild(page, "adbSwitch").text, "Connect to Android at 127.0.0.1:5555")
            verify(!page.pEnableSave)
            clickOn(findChild(page, "adbSwitch"))
            clickOn(findChild(page, "tapsSwitch"))
            verify(page.pEnableSave)
            plrBackend.calls = []
            save(page)
            compare(plrBackend.fNames(), ["setEnableInputDebugging", "enableAdbAccess"])
            compare(plrBackend.fCallsOf("setEnableInputDebugging"), [[true, false]])
            compare(plrBackend.fCallsOf("enableAdbAccess"), [[true]])
            // Sent is saved: nothing pending, and the player stores the ADB switch once the guest took it.
            verify(!page.pEnableSave)
            verify(!uiBackend.confIsModified())
            verify(!page.fHasUnsavedChanges())
            verify(uiTest.confFileText().indexOf("lkv.enable_adb_access=\"1\"") < 0)
            verify(findChild(page, "adbSwitch").checked)
            verify(findChild(page, "tapsSwitch").checked)
            // The answers come to the window, which hands them to the page.
            window.fAdvanceSettingChangedClbk(data.answers[0])
            if (data.answers[1] !== 0)
                plrBackend.answers["getShowGuestTouchPoints"] = false
            window.fAdvanceSettingChangedClbk(data.answers[1])
            toastShows(data.toast)
            // The switches show what the player has once every answer is in.
            compare(findChild(page, "tapsSwitch").checked, data.taps)
            verify(!page.pEnableSave)
            // A late answer changes nothing.
            window.fAdvanceSettingChangedClbk(0)
            verify(!page.pEnableSave)
            verify(!uiBackend.confIsModified())
        }

        // A save sent to the guest leaves nothing to discard: leaving the tab before the guest answers
        // (or when it never does) asks no question, and a switch changed again still does.
        function test_leavingTheAdvancedPageAfterASaveAsksNothing_data() {
            return [{ tag: "adb", switchName: "adbSwitch", other: "tapsSwitch" },
                    { tag: "taps", switchName: "tapsSwitch", other: "pointerSwitch" },
                    { tag: "pointer", switchName: "pointerSwitch", other: "adbSwitch" }]
        }
        function test_leavingTheAdvancedPageAfterASaveAsksNothing(data) {
            var page = openOn("advanced")
            clickOn(findChild(page, data.switchName))
            save(page)
            window.fOpenTab("about")
            compare(window.pActiveDialog, null)
            compare(window.pCurrentIndex, 3)
            window.fOpenTab("advanced")
            verify(findChild(page, data.switchName).checked)
            clickOn(findChild(page, data.other))
            verify(page.pEnableSave)
            window.fOpenTab("about")
            verify(window.pActiveDialog !== null)
            compare(window.pCurrentIndex, 2)
        }

        function test_advancedPageOnlyAdbAsksOnlyForIt() {
            var page = openOn("advanced")
            clickOn(findChild(page, "adbSwitch"))
            plrBackend.calls = []
            save(page)
            compare(plrBackend.fNames(), ["enableAdbAccess"])
            window.fAdvanceSettingChangedClbk(0)
            toastShows("Changes saved")
        }

        function test_advancedPageTellsTheAppDataClearing_data() {
            return [{ tag: "cleared", status: 0, toast: "App data cleared" },
                    { tag: "failed", status: 1, toast: "Failed to clear app data" }]
        }
        function test_advancedPageTellsTheAppDataClearing(data) {
            var page = openOn("advanced")
            page.fOnAppDataCleared(data.status)
            toastShows(data.toast)
        }

        // ---- User data ----

        function test_formatCheckAsksAndTheHintGoesHoweverTheQuestionEnds_data() {
            return [
                { tag: "start", button: "Start", launched: 1 },
                { tag: "later", button: "Later", launched: 0 },
            ]
        }
        function test_formatCheckAsksAndTheHintGoesHoweverTheQuestionEnds(data) {
            var page = openOn("userData")
            verify(!page.pSaveButton.visible)
            verify(findChild(page, "formatCheckSection").visible)
            clickOn(findChild(page, "checkFormat"))
            compare(plrBackend.fCallsOf("isOptimizationSpaceAvailable"), [[14336]])
            var dialog = window.pActiveDialog
            compare(dialog.title, "Disk format check")
            compare(dialog.pDescription, "All Larkvale instances should be closed before the format check starts.\n\nWould you like to start?")
            dialogButton(dialog, data.button).clicked()
            compare(plrBackend.fCallsOf("removeDiskOptimizationOnboarding").length, 1)
            compare(plrBackend.fCallsOf("launchDiskOptimization").length, data.launched)
            if (data.launched)
                compare(plrBackend.fCallsOf("launchDiskOptimization")[0], ["Pie64"])
        }

        function test_formatCheckWithoutSpaceSaysHowMuch() {
            plrBackend.answers = { isOptimizationSpaceAvailable: false, computeOptimizationSpaceRequired: 14337 }
            var page = openOn("userData")
            clickOn(findChild(page, "checkFormat"))
            compare(window.pActiveDialog.title, "Low disk space")
            compare(window.pActiveDialog.pDescription,
                    "Cannot start disk format check. Please free up at least 15 GB in / drive and try again.")
            dialogButton(window.pActiveDialog, "Okay").clicked()
            compare(plrBackend.fCallsOf("launchDiskOptimization").length, 0)
        }

        function test_backupAndRestoreStartTheDataManager() {
            var page = openOn("userData")
            clickOn(findChild(page, "createBackup"))
            compare(window.pActiveDialog.title, "Backup warning")
            dialogButton(window.pActiveDialog, "Cancel").clicked()
            clickOn(findChild(page, "restoreBackup"))
            compare(window.pActiveDialog.title, "Restore backup")
            dialogButton(window.pActiveDialog, "Restore anyway").clicked()
            clickOn(findChild(page, "createBackup"))
            dialogButton(window.pActiveDialog, "Start").clicked()
            compare(plrBackend.fCallsOf("launchDataManagerBinary"), [["restore"], ["backup"]])
        }

        function test_formatCheckHiddenOnceTheDisksAreCurrent() {
            plrBackend.answers = { showDiskOptimizationSetting: false }
            var page = openOn("userData")
            verify(!findChild(page, "formatCheckSection").visible)
            compare(plrBackend.fCallsOf("computeOptimizationSpaceRequired").length, 0)
        }

        // ---- About ----

        function test_aboutPageUpdateAnswers_data() {
            return [
                { tag: "latest", error: 0, body: '{"update_available": "false"}', status: "You are on the latest version",
                  download: false },
                { tag: "available in any case", error: 0,
                  body: '{"update_available": "TRUE", "update_details": {"client_version": "<b>5.12</b>",'
                        + ' "detailed_changelogs_url": "https://example.com/notes", "download_url": "https://example.com/get"}}',
                  status: "<b>5.12</b> available", download: true },
                { tag: "a download that is not a web address", error: 0,
                  body: '{"update_available": "true", "update_details": {"client_version": "5.12", "download_url": "file:///bin/sh"}}',
                  status: "5.12 available", download: false },
                { tag: "failed", error: 7, body: "", status: "Could not check for updates. Please try again later.",
                  download: false },
                { tag: "not JSON", error: 0, body: "<html>", status: "Could not check for updates. Please try again later.",
                  download: false },
            ]
        }
        function test_aboutPageUpdateAnswers(data) {
            var page = openOn("about")
            compare(findChild(page, "versionText").text, "Version 5.11.40.1003")
            compare(findChild(page, "supportEmail").text, "support@larkvale.com")
            verify(findChild(page, "legalNotice").text.length > 0)
            clickOn(findChild(page, "checkForUpdates"))
            compare(plrBackend.fCallsOf("checkForUpdate").length, 1)
            compare(findChild(page, "checkForUpdates").text, "Checking")
            verify(!findChild(page, "checkForUpdates").enabled)
            page.fCheckForUpdateCallback(data.error, data.body)
            var status = findChild(page, "updateStatus")
            compare(status.text, data.status)
            compare(status.textFormat, Text.PlainText)
            compare(findChild(page, "downloadUpdate").visible && findChild(page, "downloadUpdate").enabled, data.download)
        }
    }
}
