import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15

// The main window: its frame in full screen, the margins it gives the player, opening and closing the
// side bar, the boot screen giving way to the render area, and the settings pages it offers.
Item {
    id: iRoot
    width: 100
    height: 100

    // A promotion's picture as the cloud would hand it out: drawn here and saved as a file.
    Component {
        id: iPromotionArt
        Window {
            width: 960
            height: 540
            Rectangle {
                anchors.fill: parent
                gradient: Gradient {
                    GradientStop { position: 0.0; color: "#0d2a8a" }
                    GradientStop { position: 1.0; color: "#1f6fd6" }
                }
                Text {
                    anchors.centerIn: parent
                    text: "SKY RACER\nNow on Larkvale"
                    horizontalAlignment: Text.AlignHCenter
                    color: "white"
                    font.pixelSize: 56
                    font.bold: true
                }
            }
        }
    }

    TestCase {
        id: iTest
        name: "PlrMainWindow"
        when: windowShown

        property var win: null

        function init() {
            plrBackend.fReset()
            uiBackend.confDiscard()
            uiBackend.confSetInstanceBool("show_sidebar", true)
            uiBackend.confCommit()
            var component = Qt.createComponent("qrc:/plr.qml")
            compare(component.status, Component.Ready, component.errorString())
            win = component.createObject(null, { width: 960, height: 580 })
            win.show()
            tryVerify(function() { return win.visible })
        }
        // A macro failure reaches a window the user sees: the manager while it shows, else the player's
        // own toast (during a recording the manager is hidden).
        function test_macroFailureToastReachesAVisibleWindow() {
            var manager = createTemporaryQmlObject("import QtQuick.Window 2.15; Window { width: 50; height: 50; "
                                                   + "property var shown: []; "
                                                   + "function fShowToast(text, isError) { shown.push(text) } }", iRoot)
            win.pMacroManagerWindow = manager
            var rows = [ { visible: true, byManager: 1 }, { visible: false, byManager: 0 } ]
            for (var i = 0; i < rows.length; ++i) {
                manager.visible = rows[i].visible
                manager.shown = []
                win.pToast = null
                win.fShowMacroErrorToast("not saved")
                compare(manager.shown.length, rows[i].byManager)
                compare(win.pToast ? win.pToast.pToastMessage : "", rows[i].byManager ? "" : "not saved")
            }
            manager.visible = false
            win.pMacroManagerWindow = null
        }

        function cleanup() {
            win.fCloseAllChildWindows()
            win.destroy()
            win = null
        }
        function lastMargins() {
            var calls = plrBackend.fCallsOf("setBackendUiParams")
            return calls[calls.length - 1]
        }

        function test_marginsOfTheFrame() {
            compare(lastMargins(), [1, 33, 33, 1, 244])
            verify(win.pCompLoaded)
            // The top bar has room for its elements.
            var topbar = findChild(win.contentItem, "topbar")
            var help = findChild(win.contentItem, "topbar_help")
            verify(help.visible)
            compare(help.width, 32)
            // No ad: the slots take no room.
            compare(findChild(win.contentItem, "leftAdSlot").visible, false)
            compare(findChild(win.contentItem, "topAdSlot").height, 0)
        }

        function test_fullScreenHidesTheTopBarAndTheBorder() {
            var topbar = findChild(win.contentItem, "topbar")
            var sidebar = findChild(win.contentItem, "sidebar")
            verify(topbar.visible)
            win.showFullScreen()
            tryVerify(function() { return win.pIsFullScreen })
            compare(win.pBorderWidth, 0)
            verify(!topbar.visible)
            verify(!sidebar.visible)
            compare(lastMargins(), [0, 0, 0, 0, 192])
            win.showNormal()
            tryVerify(function() { return !win.pIsFullScreen })
            compare(win.pBorderWidth, 1)
            verify(topbar.visible && sidebar.visible)
        }

        function test_fullScreenPopupWithTheFrontAppsSwitch() {
            // From the user's full-screen button: the pop-up; without it (an app's own request) none.
            win.fUiShowFullscreen(false)
            tryVerify(function() { return win.pIsFullScreen })
            compare(win.pFullScreenPopup, null)
            win.showNormal()
            tryVerify(function() { return !win.pIsFullScreen })
            plrBackend.answers = { showFullScreenSetting: true, getFullScreenSettingForApp: true }
            uiBackend.confSetString("lkv.shortcut.toggle_fullscreen", "F11")
            win.fUiShowFullscreen(true)
            var popup = win.pFullScreenPopup
            verify(popup)
            tryVerify(function() { return popup.visible })
            compare(findChild(popup.contentItem, "fullScreenExitText").text, "Press F11 to exit fullscreen")
            var toggle = findChild(popup.contentItem, "launchInFullScreenSwitch")
            verify(toggle.visible)
            verify(toggle.checked)
            waitForRendering(popup.contentItem)
            verify(uiTest.saveWindowOver(popup, "plr-fullscreen-popup", "#101010") !== "")
            // It goes by itself.
            findChild(popup, "fullScreenPopupAutoClose").interval = 50
            findChild(popup, "fullScreenPopupAutoClose").restart()
            tryCompare(win, "pFullScreenPopup", null)
            // The switch saves at once; the pop-up goes at the latest when full screen ends.
            win.fUiShowFullscreen(true)
            popup = win.pFullScreenPopup
            tryVerify(function() { return popup.visible })
            toggle = findChild(popup.contentItem, "launchInFullScreenSwitch")
            mouseClick(toggle, 5, toggle.height / 2)
            compare(plrBackend.fCallsOf("setLaunchInFullScreenForAppPkg"), [[false]])
            win.showNormal()
            tryCompare(win, "pFullScreenPopup", null)
            uiBackend.confDiscard()
        }

        function test_fullScreenPopupWithoutAKnownApp() {
            win.fUiShowFullscreen(true)
            var popup = win.pFullScreenPopup
            verify(popup)
            verify(!findChild(popup.contentItem, "launchInFullScreenSwitch").visible)
            win.showNormal()
            tryCompare(win, "pFullScreenPopup", null)
        }

        function test_closingAndOpeningTheSidebar() {
            var sidebar = findChild(win.contentItem, "sidebar")
            var width = win.width
            findChild(sidebar, "sidebar_collapse").clicked()
            verify(!sidebar.visible)
            compare(win.width, width - 32)
            compare(lastMargins(), [1, 33, 1, 1, 244])
            compare(uiBackend.confGetInstanceBool("show_sidebar"), false)
            verify(!uiBackend.confIsModified())
            var open = findChild(win.contentItem, "topbar_openSidebar")
            verify(open.visible)
            plrBackend.calls = []
            open.clicked()
            compare(plrBackend.fCallsOf("logUIAction"), [["Topbar", "ExpandSidebar"]])
            verify(sidebar.visible)
            compare(win.width, width)
            compare(lastMargins(), [1, 33, 33, 1, 244])
            compare(uiBackend.confGetInstanceBool("show_sidebar"), true)
            compare(plrBackend.fCallsOf("onSidebarVisibilityChanged").length, 1)
            verify(!open.visible)
        }

        function test_bootScreenUntilBootCompletes() {
            var container = findChild(win.contentItem, "iGlContainer")
            // Made while the window shows.
            var loader = findChild(win.contentItem, "bootLoader")
            tryCompare(loader, "status", Loader.Ready)
            verify(findChild(win.contentItem, "bootProgressBar"))
            verify(!container.visible)
            var sidebar = findChild(win.contentItem, "sidebar")
            verify(!findChild(sidebar, "sidebar_shake").enabled)
            win.fUiHideBootProgressBar(false)
            verify(container.visible)
            tryCompare(loader, "item", null)
            verify(findChild(sidebar, "sidebar_shake").enabled)
            verify(uiBackend.confGetInstanceI32("boot_duration") >= 0)
        }

        // A boot promotion replaces the picture and offers its button; the click shows the message, and
        // three empty texts give the boot screen back its own picture. Saved as a screenshot.
        function test_bootScreenWithAPromotion() {
            var loader = findChild(win.contentItem, "bootLoader")
            tryCompare(loader, "status", Loader.Ready)
            var art = iPromotionArt.createObject(null)
            art.show()
            tryVerify(function() { return art.visible })
            wait(100)
            var picture = uiTest.saveScreenshot(art.contentItem, "boot_promotion_picture")
            art.destroy()
            verify(picture !== "")
            win.fChangeBootPromotion(picture, "Play now", "Opening Sky Racer")
            var boot = loader.item
            var background = findChild(boot, "bootBackground")
            tryCompare(background, "status", Image.Ready)
            var button = findChild(boot, "bootPromotionButton")
            verify(button.visible)
            compare(button.text, "Play now")
            var middle = grabImage(win.contentItem)
            // The promotion's deep blue fills the render area instead of the boot picture.
            var pixel = middle.pixel(300, 150)
            verify(pixel.b > 0.5 && pixel.r < 0.3, "promotion picture not shown: " + pixel)
            verify(uiTest.saveUserScreenshot(win.contentItem, "boot_screen_promotion_button") !== "")
            mouseClick(button)
            compare(plrBackend.fCallsOf("bootPromotionButtonClicked").length, 1)
            verify(!button.visible)
            var message = findChild(boot, "bootPromotionMessage")
            verify(message.visible)
            compare(message.text, "Opening Sky Racer\nAction will resume after boot up")
            wait(100)
            verify(uiTest.saveUserScreenshot(win.contentItem, "boot_screen_promotion") !== "")
            win.fChangeBootPromotion("", "", "")
            verify(!button.visible)
            verify(!message.visible)
            compare(String(background.source).indexOf("bootBackgroundImage") >= 0, true)
        }

        // The launched app's banner (picture, name, details) shows on the boot screen while no promotion
        // does; a promotion takes its place and gives it back when cleared. Saved as a screenshot.
        function test_bootScreenWithTheAppBanner() {
            var loader = findChild(win.contentItem, "bootLoader")
            tryCompare(loader, "status", Loader.Ready)
            var art = iPromotionArt.createObject(null)
            art.show()
            tryVerify(function() { return art.visible })
            wait(100)
            var picture = uiTest.saveScreenshot(art.contentItem, "boot_app_banner_picture")
            art.destroy()
            verify(picture !== "")
            var boot = loader.item
            var banner = findChild(boot, "bootAppBanner")
            verify(!banner.visible)
            win.fSetDefaultAppSpecificBootBanner(picture, "Sky Racer", "Racing | Cloud Games Ltd")
            verify(banner.visible)
            compare(findChild(boot, "bootAppBannerTitle").text, "Sky Racer")
            compare(findChild(boot, "bootAppBannerDetails").text, "Racing | Cloud Games Ltd")
            tryCompare(findChild(boot, "bootAppBannerImage"), "status", Image.Ready)
            wait(100)
            verify(uiTest.saveUserScreenshot(win.contentItem, "boot_screen_app_banner") !== "")
            win.fChangeBootPromotion(picture, "Play now", "")
            verify(!banner.visible)
            win.fChangeBootPromotion("", "", "")
            verify(banner.visible)
            win.fSetDefaultAppSpecificBootBanner("", "", "")
            verify(!banner.visible)
        }

        function test_settingsPages() {
            var pages = win.pSettingsItems.pSettingElements
            compare(pages.length, 12)
            var texts = []
            for (var i = 0; i < pages.length; ++i)
                texts.push(pages[i].pButtonText)
            compare(texts, ["Performance", "Display", "Graphics", "Game settings", "Devices", "Gamepad", "Preferences",
                            "Phone", "Shortcuts", "User data", "Advanced", "About"])
            compare(pages[3].pButtonId, "gameSettings")
            compare(pages[8].pButtonId, "shortcuts")
            compare(pages[0].pComponentArgs, { "pParentWindow": "plr", "pVmName": "Pie64" })
            compare(pages[4].pComponentArgs, { "pParentWindow": "plr" })
            verify(!pages[9].pShowRedDot)
            plrBackend.pDiskOptimizationOnboarding = true
            verify(pages[9].pShowRedDot)
            // The player's pages are there to be loaded, each with its title.
            for (var k = 3; k < pages.length; ++k) {
                var component = Qt.createComponent("qrc:/" + pages[k].pQmlSource)
                compare(component.status, Component.Ready, pages[k].pQmlSource)
                var page = component.createObject(iRoot, pages[k].pComponentArgs)
                compare(page.pTitle, pages[k].pButtonText)
                compare(page.pParentWindow, "plr")
                page.destroy()
            }
        }

        function test_dialogsOfTheMainWindow() {
            win.fShowInstallApkFailureMsg()
            compare(win.pInstallFailurePrompt.title, "Installation error")
            win.fShowGameControlsUpdatedInfo("")
            compare(win.pControlsUpdatedPrompt.pButtonsList.pButtons[0].pText, "Okay")
            win.pControlsUpdatedPrompt.close()
            tryCompare(win, "pControlsUpdatedPrompt", null)
            win.fShowGameControlsUpdatedInfo("controls_article")
            compare(win.pControlsUpdatedPrompt.pButtonsList.pButtons[0].pText, "Know more")
            // "Do not show this again" is kept when the dialog closes.
            uiBackend.confSetBool("lkv.show_camera_detection_message", true)
            uiBackend.confCommit()
            win.fShowMultipleCameraDetectedPrompt()
            var camera = win.pCameraPrompt
            compare(camera.pDescription, "You can change your default camera from Settings > Devices > Camera")
            verify(!camera.pCloseBtnVisible)
            camera.pCheckBoxState = true
            camera.close()
            tryCompare(win, "pCameraPrompt", null)
            compare(uiBackend.confGetBool("lkv.show_camera_detection_message"), false)
            verify(!uiBackend.confIsModified())
            win.fShowMultipleCameraDetectedPrompt()
            compare(win.pCameraPrompt, null)
        }

        // The menu's mark on the settings window that is coming goes once that window has the focus, and
        // at once when there is no window to wait for.
        function test_settingsWindowMarkGoesOnceTheWindowIsActive() {
            plrBackend.pSettingWindowInitializing = true
            win.fOpenSettingsWindow()
            verify(win.pSettingsWindow)
            tryVerify(function() { return win.pSettingsWindow.active })
            verify(!plrBackend.pSettingWindowInitializing)
            plrBackend.pSettingWindowInitializing = true
            win.fOpenSettingsWindow()
            verify(!plrBackend.pSettingWindowInitializing)
            win.pSettingsWindow.close()
            tryCompare(win, "pSettingsWindow", null)
        }

        // Neither prompt comes over the settings window; the ads information not while minimized either.
        function test_promptsWaitWhileTheSettingsAreOpen() {
            uiBackend.confSetBool("lkv.show_camera_detection_message", true)
            uiBackend.confCommit()
            win.fOpenSettingsWindow()
            verify(win.pSettingsWindow)
            win.fShowMultipleCameraDetectedPrompt()
            compare(win.pCameraPrompt, null)
            win.fShowAdsInfoPrompt(false)
            compare(win.pAdsInfoPrompt, null)
            win.pSettingsWindow.close()
            tryCompare(win, "pSettingsWindow", null)
            win.showMinimized()
            tryCompare(win, "visibility", Window.Minimized)
            win.fShowAdsInfoPrompt(false)
            compare(win.pAdsInfoPrompt, null)
            win.showNormal()
            tryCompare(win, "visibility", Window.Windowed)
            win.fShowAdsInfoPrompt(false)
            verify(win.pAdsInfoPrompt)
        }

        function test_importResults() {
            win.fShowImportSuccessPopup()
            compare(win.pToast.pToastMessage, "Files imported successfully")
            compare(win.pImportResultPrompt, null)
            win.fShowPartialImportFailedPopup()
            var prompt = win.pImportResultPrompt
            compare(prompt.title, "Some files were not imported")
            // A later outcome replaces the texts of the dialog shown.
            win.fShowAllImportFailedPopup()
            compare(win.pImportResultPrompt, prompt)
            compare(prompt.title, "Import failed")
            compare(prompt.pDescription, "The files could not be imported. Please try again.")
            tryVerify(function() { return prompt.visible })
            waitForRendering(prompt.contentItem)
            verify(uiTest.saveUserScreenshot(prompt.contentItem, "plr_import_failed_popup") !== "")
            prompt.pButtonsList.pButtons[0].clicked()
            tryCompare(win, "pImportResultPrompt", null)
            win.fShowImportFolderUnsupportedPopup()
            compare(win.pImportResultPrompt.title, "Folders cannot be imported")
            // Hiding the main window closes it with the others.
            win.fCloseAllChildWindows()
            tryCompare(win, "pImportResultPrompt", null)
        }

        function test_reenablingAdsAtBoot() {
            win.fUiHideBootProgressBar(true)
            var prompt = win.pAdsReenablePrompt
            compare(prompt.title, "Help Keep Larkvale Free and Awesome")
            prompt.pButtonsList.pButtons[0].clicked()
            tryCompare(win, "pAdsReenablePrompt", null)
            compare(uiBackend.confGetBool("lkv.enable_programmatic_ads"), true)
            compare(plrBackend.fCallsOf("sendDisplayAdsStats"), [["reset_setting_popup_click", "enable"]])
        }
    }
}
