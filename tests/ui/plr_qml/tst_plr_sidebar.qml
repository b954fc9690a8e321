import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import UiToolTipControl 1.0
import "qrc:/"

// The side bar: how it fits its height, which elements work before boot, what a click logs and calls,
// the images of each state, the shortcut tooltips and the pop-ups.
Item {
    id: iRoot
    width: 200
    height: 700

    // The images by name, six a row on the bar's colour at the bar's size (inside the test's window).
    Component {
        id: iIconSheet
        Rectangle {
            property var pNames: []
            function fCell(i) { return iCells.itemAt(i) }
            function fAllReady() {
                for (var i = 0; i < iCells.count; ++i)
                    if (!iCells.itemAt(i) || iCells.itemAt(i).status !== Image.Ready)
                        return false
                return iCells.count === pNames.length
            }
            width: 32 * 6
            height: 32 * Math.ceil(pNames.length / 6)
            color: UiTheme.colors.primary90
            Repeater {
                id: iCells
                model: pNames
                Image {
                    x: 32 * (index % 6)
                    y: 32 * Math.floor(index / 6)
                    width: 32
                    height: 32
                    sourceSize: Qt.size(32, 32)
                    source: "qrc:/qrcAssets/" + modelData + ".svg"
                }
            }
        }
    }

    Component {
        id: iSidebarComponent
        PlrSidebar { x: 150; width: 32 }
    }

    TestCase {
        id: iTest
        name: "PlrSidebar"
        when: windowShown

        property var bar: null

        function init() {
            plrBackend.fReset()
            uiBackend.confSetBool("lkv.feature.macros", true)
            uiBackend.confSetString("lkv.media_folder", "")
            bar = createTemporaryObject(iSidebarComponent, iRoot, { height: 672 })
        }
        function cleanup() {
            if (bar)
                bar.fCloseAllPopups()
        }

        function shownColumn() {
            var ids = []
            for (var i = 0; i < 16; ++i) {
                var id = bar.pElements[i].id
                if (bar.pColumnShown[id] === true)
                    ids.push(id)
            }
            return ids
        }
        function button(id) { return findChild(bar, "sidebar_" + id) }

        function test_fitting_data() {
            // 32 collapse + 4 fixed + n column elements of 32 each.
            return [
                { tag: "room for all sixteen", height: 672, shown: 16, kebab: false, fixedHidden: [] },
                { tag: "one short", height: 671, shown: 14, kebab: true, fixedHidden: [] },
                { tag: "room for three", height: 32 * 8, shown: 2, kebab: true, fixedHidden: [] },
                // From 192 the kebab is not counted: all four fixed buttons stay.
                { tag: "exactly 192", height: 192, shown: 0, kebab: true, fixedHidden: [] },
                // Below 192 it is: settings goes to the menu first.
                { tag: "below 192", height: 191, shown: 0, kebab: true, fixedHidden: ["settings"] },
                { tag: "tiny", height: 100, shown: 0, kebab: true, fixedHidden: ["settings", "back", "home"] }
            ]
        }
        function test_fitting(data) {
            bar.height = data.height
            compare(shownColumn().length, data.shown)
            compare(bar.pKebabVisible, data.kebab)
            compare(button("kebab").visible, data.kebab)
            // The shown ones are the first ones, and the menu offers the rest in order, then the hidden
            // fixed buttons.
            var shown = shownColumn()
            for (var i = 0; i < shown.length; ++i)
                compare(shown[i], bar.pElements[i].id)
            var expectedMenu = []
            for (var k = shown.length; k < 16; ++k)
                expectedMenu.push(bar.pElements[k].id)
            compare(bar.pKebabItems, expectedMenu.concat(data.fixedHidden))
            for (var f = 0; f < data.fixedHidden.length; ++f)
                compare(bar.pFixedShown[data.fixedHidden[f]], undefined)
            verify(button("recent").visible)
            // What the buttons show matches the decision.
            compare(button("fullscreen").visible, data.shown > 0)
        }

        function test_macrosFeatureOffIsNeitherCountedNorShown() {
            bar.pIsMacroFeatureOn = false
            bar.height = 32 + 4 * 32 + 15 * 32
            compare(shownColumn().length, 15)
            verify(shownColumn().indexOf("macro") < 0)
            compare(bar.pKebabVisible, false)
            verify(bar.pKebabItems.indexOf("macro") < 0)
            bar.height -= 1
            verify(bar.pKebabItems.indexOf("macro") < 0)
            compare(shownColumn().length, 13)
        }

        function test_enabledRules() {
            var always = ["mediaFolder", "mim", "settings", "macro"]
            for (var i = 0; i < bar.pElements.length; ++i) {
                var id = bar.pElements[i].id
                compare(button(id).enabled, always.indexOf(id) >= 0, id + " before boot")
            }
            bar.pIsBootComplete = true
            for (var j = 0; j < bar.pElements.length; ++j)
                verify(button(bar.pElements[j].id).enabled, bar.pElements[j].id + " after boot")
            bar.pIsSyncAllowed = false
            verify(!button("sync").enabled)
            bar.fUpdateMacroBtnEnabled(false)
            verify(!button("macro").enabled)
            compare(bar.fGetMacroBtnEnabled(), false)
        }

        function test_clickLogsFirstThenCalls_data() {
            return [
                { tag: "fullscreen", id: "fullscreen", log: "ToggleFullscreen", slot: "onFullscreenClicked", args: [true] },
                { tag: "lockCursor", id: "lockCursor", log: "LockMouseCursor", slot: "onLockMouseCursorClicked", args: [] },
                { tag: "memoryTrim", id: "memoryTrim", log: "TrimMemory", slot: "onTrimMemoryClicked", args: [] },
                { tag: "mediaFolder", id: "mediaFolder", log: "OpenMediaFolder", slot: "openMediaFolder", args: [""] },
                { tag: "airplaneMode", id: "airplaneMode", log: "AirplaneMode", slot: "setAirplaneModeSetting", args: [true] },
                { tag: "rotate", id: "rotate", log: "Rotate", slot: "onRotateClicked", args: [] },
                { tag: "shake", id: "shake", log: "Shake", slot: "shake", args: [] },
                { tag: "setLocation", id: "setLocation", log: "SetLocation", slot: "openLocationProvider", args: [] },
                { tag: "mim", id: "mim", log: "MultiInstanceManager", slot: "launchMultiInstanceManager", args: [] },
                { tag: "back", id: "back", log: "Back", slot: "onBackClicked", args: [] },
                { tag: "home", id: "home", log: "Home", slot: "onHomeClicked", args: [] },
                { tag: "recent", id: "recent", log: "RecentApps", slot: "onRecentAppsClicked", args: [] }
            ]
        }
        function test_clickLogsFirstThenCalls(data) {
            bar.pIsBootComplete = true
            bar.pIsAirplaneModeOn = false
            mouseClick(button(data.id))
            compare(plrBackend.calls[0].name, "logUIAction")
            compare(plrBackend.calls[0].args, ["Sidebar", data.log])
            compare(plrBackend.fCallsOf(data.slot), [data.args])
        }

        function test_clickBeforeBootDoesNothing() {
            mouseClick(button("shake"))
            compare(plrBackend.calls.length, 0)
        }

        function test_signalsOfTheMainWindowsActions() {
            bar.pIsBootComplete = true
            var fired = []
            bar.settingsClicked.connect(function() { fired.push("settings") })
            bar.macroManagerClicked.connect(function() { fired.push("macro") })
            bar.syncOperationsClicked.connect(function() { fired.push("sync") })
            bar.collapseClicked.connect(function() { fired.push("collapse") })
            mouseClick(button("settings"))
            mouseClick(button("macro"))
            mouseClick(button("sync"))
            mouseClick(button("collapse"))
            compare(fired, ["settings", "macro", "sync", "collapse"])
            var logs = plrBackend.fCallsOf("logUIAction").map(function(a) { return a[1] })
            compare(logs, ["Settings", "OpenMacroManager", "OpenSyncOperationsWindow", "CollapseSidebar"])
        }

        function test_assetsFollowTheState_data() {
            return [
                { tag: "muted", id: "volume", prop: "pIsMuted", off: "SidebarSound", on: "SidebarMute" },
                { tag: "locked", id: "lockCursor", prop: "pIsCursorLocked", off: "SidebarLockCursor", on: "SidebarLockCursorActive" },
                { tag: "sync", id: "sync", prop: "pIsSyncRunning", off: "SidebarSync", on: "SidebarSyncActive" },
                { tag: "airplane", id: "airplaneMode", prop: "pIsAirplaneModeOn", off: "AirplaneModeOff", on: "AirplaneModeActive" },
                { tag: "eco", id: "ecoMode", prop: "pIsEcoModeEnabled", off: "SidebarEcoMode", on: "SidebarEcoModeActive" }
            ]
        }
        function test_assetsFollowTheState(data) {
            bar[data.prop] = false
            compare(button(data.id).asset, data.off)
            bar[data.prop] = true
            compare(button(data.id).asset, data.on)
            // The file the image loads is there (a missing state variant would leave it empty).
            bar.pIsBootComplete = true
            var image = button(data.id).pImage
            tryCompare(image, "status", Image.Ready)
        }

        // Every image the side bar can show, in each state of its flags, is a picture of its own: no two
        // of them are drawn alike (compared pixel by pixel as drawn), so a user can tell the buttons apart.
        function test_noTwoIconsAlike() {
            var names = ["SidebarCollapse", "SidebarKebab"]
            var flags = ["pIsMuted", "pIsCursorLocked", "pIsSyncRunning", "pIsAirplaneModeOn", "pIsEcoModeEnabled"]
            for (var on = 0; on < 2; ++on) {
                for (var f = 0; f < flags.length; ++f)
                    bar[flags[f]] = on === 1
                for (var i = 0; i < bar.pElements.length; ++i) {
                    var asset = bar.fAsset(bar.pElements[i].id)
                    verify(asset !== "", bar.pElements[i].id)
                    if (names.indexOf(asset) < 0)
                        names.push(asset)
                }
            }
            compare(names.length, 2 + bar.pElements.length + flags.length)
            var sheet = createTemporaryObject(iIconSheet, iRoot, { pNames: names })
            tryVerify(function() { return sheet.fAllReady() }, 10000)
            waitForRendering(sheet)
            var images = []
            for (var n = 0; n < names.length; ++n) {
                var cell = sheet.fCell(n)
                images.push(grabImage(cell))
                for (var m = 0; m < n; ++m)
                    verify(!images[n].equals(images[m]), names[n] + " is drawn like " + names[m])
            }
            verify(uiTest.saveScreenshot(sheet, "plr-sidebar-icons") !== "")
        }

        function test_shortcutTooltips() {
            compare(button("fullscreen").UiToolTip.uiFilePath, "qrc:/UiShortcutTooltip.qml")
            compare(button("fullscreen").UiToolTip.shortcutMap, [{ text: "Toggle fullscreen", value: "toggle_fullscreen" }])
            compare(button("volume").UiToolTip.shortcutMap,
                    [{ text: "Increase volume", value: "increase_volume" }, { text: "Decrease volume", value: "decrease_volume" }])
            // Without a shortcut the text is the tooltip's own.
            compare(button("gameControl").UiToolTip.text, "Game controls")
            compare(button("gameControl").UiToolTip.shortcutMap, [])
        }

        function test_volumePopup() {
            bar.pIsBootComplete = true
            bar.fInitVolume(false, 7, 15)
            bar.fOpenVolumePopup(false)
            var popup = bar.pVolumePopup
            verify(popup)
            tryVerify(function() { return popup.visible })
            // Beside the bar, at the volume button's height.
            var at = bar.mapToGlobal(0, 0)
            compare(popup.x + popup.width - popup.shadowThickness, Math.round(at.x))
            var slider = findChild(popup.contentItem, "volumeSlider")
            compare(slider.to, 15)
            compare(slider.value, 7)
            bar.fSetVolumeLevel(11)
            compare(plrBackend.fCallsOf("requestSetVolume"), [[false, 11, 15]])
            compare(bar.pCurrentVolumeLevel, 11)
            bar.fVolumeChangedCb(true, 11)
            bar.fRequestMuteUnmute()
            compare(plrBackend.fCallsOf("requestSetVolume")[1], [false, 11, 15])
            compare(slider.value, 0)
            // A second call closes it.
            bar.fOpenVolumePopup(false)
            tryCompare(bar, "pVolumePopup", null)
        }

        function test_volumePopupFromShortcutClosesByItself() {
            bar.fOpenVolumePopup(true)
            var timer = findChild(bar.pVolumePopup, "volumeAutoClose")
            verify(timer.running)
            compare(timer.interval, 3000)
            timer.triggered()
            tryCompare(bar, "pVolumePopup", null)
        }

        function test_orientationChangeClosesEveryPopup() {
            bar.pIsBootComplete = true
            bar.fOpenVolumePopup(false)
            bar.fOpenEcoModePopup(bar)
            bar.fOpenGameControlsPopup(bar)
            bar.fOpenScreenshotSavedPopup("shot.png")
            verify(bar.pVolumePopup && bar.pEcoModePopup && bar.pGameControlsPopup && bar.pScreenshotPopup)
            bar.fCloseAllPopupsOnOrientationChange()
            tryVerify(function() {
                return !bar.pVolumePopup && !bar.pEcoModePopup && !bar.pGameControlsPopup && !bar.pScreenshotPopup
            })
        }

        // Warnings whose text has `part`, among those kept since uiTest.keepWarnings(true).
        function keptWarningsWith(part) {
            return uiTest.keptWarnings().filter(function(w) { return w.indexOf(part) >= 0 })
        }

        function test_ecoModePopup() {
            uiTest.keepWarnings(true)
            bar.fOpenEcoModePopup(bar)
            var popup = bar.pEcoModePopup
            tryVerify(function() { return popup.visible })
            waitForRendering(popup.contentItem)
            uiTest.keepWarnings(false)
            compare(keptWarningsWith("Binding loop"), [])
            verify(uiTest.saveWindowOver(popup, "plr-eco-mode-popup", "#101010") !== "")
            var fps = findChild(popup.contentItem, "ecoFps")
            compare(fps.value, 5)
            var sound = findChild(popup.contentItem, "ecoSoundSwitch")
            verify(!sound.enabled)
            var toggled = []
            bar.ecoModeToggled.connect(function(on) { toggled.push(on) })
            var eco = findChild(popup.contentItem, "ecoModeSwitch")
            eco.toggle()
            eco.toggled()
            compare(plrBackend.fCallsOf("enableEcoMode"), [[true, 5]])
            compare(toggled, [true])
            bar.pIsEcoModeEnabled = true
            verify(sound.enabled)
            sound.toggle()
            sound.toggled()
            compare(plrBackend.fCallsOf("forceMuteUnmute"), [[false]])
            // Closing with eco mode on keeps the frame rate.
            popup.close()
            tryCompare(bar, "pEcoModePopup", null)
            compare(plrBackend.fCallsOf("setEcoModeMaxFps"), [[5]])
        }

        function test_gameControlsPopupCallsTheKeyMapping() {
            kmmBackend.fReset()
            bar.fOpenGameControlsPopup(bar)
            var popup = bar.pGameControlsPopup
            var onScreen = findChild(popup.contentItem, "onScreenControlsSwitch")
            var game = findChild(popup.contentItem, "gameControlsSwitch")
            var opacity = findChild(popup.contentItem, "overlayOpacity")
            var gamepad = findChild(popup.contentItem, "controlsForGamepad")
            verify(onScreen.checked)
            game.toggle()
            game.toggled()
            game.toggle()
            game.toggled()
            onScreen.toggle()
            onScreen.toggled()
            opacity.pressed = true
            opacity.value = 35
            opacity.moved()
            opacity.pressed = false
            verify(gamepad.enabled)
            mouseClick(gamepad)
            compare(kmmBackend.fCalls(), ["kmmPopupStart()", "hasPanControl()",
                                          "setKeyMappingState(false)", "toggleOverlayVisibility(false, false)",
                                          "setKeyMappingState(true)", "toggleOverlayVisibility(true, false)",
                                          "toggleOverlayVisibility(false, true)", "saveOverlayOpacityInConf(80)",
                                          "setOverlayTransparency(35)", "saveOverlayOpacityInConf(35)",
                                          "gamepadControlsSelected(true)"])
            verify(gamepad.checked)
            kmmBackend.hasGamepadControls = false
            verify(!gamepad.enabled)
        }

        function test_controlsEditorOpensFromThePopupAndTheRightButton() {
            kmmBackend.fReset()
            // A gamepad is connected: the editor opens on the gamepad tab.
            kmmBackend.gamepadTabSelected = true
            bar.fOpenGameControlsPopup(bar)
            mouseClick(findChild(bar.pGameControlsPopup.contentItem, "controlsEditorButton"))
            tryCompare(bar, "pGameControlsPopup", null)
            var editor = bar.pControlsEditorWindow
            verify(editor)
            verify(editor.visible)
            compare(editor.objectName, "controlsEditorWin")
            compare(editor.pSchemeNames, ["A", "B"])
            compare(editor.pSchemeIndex, 1)
            compare(editor.pBuiltinIndex, 1)
            verify(adsBackend.editorWindowVisible)
            verify(editor.pGamepadTab)
            kmmBackend.gamepadTabSelected = false
            // The popup closes (and commits) before the editor starts from the saved data.
            compare(kmmBackend.fCalls(), ["kmmPopupStart()", "hasPanControl()", "kmmPopupCommit()", "kmmEditorStart()"])
            // Open already: the right button opens no second one.
            bar.fOpenControlsEditorWindow()
            compare(bar.pControlsEditorWindow, editor)
            // Nothing changed: closing asks nothing and lets the program close the editor.
            editor.fRequestClose()
            tryCompare(bar, "pControlsEditorWindow", null)
            compare(kmmBackend.fCalls(), ["kmmPopupStart()", "hasPanControl()", "kmmPopupCommit()", "kmmEditorStart()",
                                          "kmmEditorClose()"])
            adsBackend.editorWindowVisible = false
        }

        function test_controlsPopupSchemeAndSensitivity_data() {
            return [
                // A has no mouse-look control: the row stays off and nothing is handed back on closing.
                { tag: "closed on A", choose: "", calls: ["kmmPopupStart()", "hasPanControl()", "kmmPopupCommit()"],
                  row: false },
                // The choice is written at once; B's values fill the row and go back on closing.
                { tag: "B chosen", choose: "B",
                  calls: ["kmmPopupStart()", "hasPanControl()", "setActiveScheme(B)", "hasPanControl()",
                          "setMouseSensitivity(2.5, 0.75)", "kmmPopupCommit()"], row: true },
            ]
        }
        function test_controlsPopupSchemeAndSensitivity(data) {
            kmmBackend.fReset()
            bar.fOpenGameControlsPopup(bar)
            var popup = bar.pGameControlsPopup
            var box = findChild(popup.contentItem, "schemeBox")
            var row = findChild(popup.contentItem, "mouseSensitivity")
            var x = findChild(popup.contentItem, "mouseSensitivityX")
            var y = findChild(popup.contentItem, "mouseSensitivityY")
            compare(box.model, ["A", "B"])
            compare(box.currentIndex, 0)
            verify(!row.enabled)
            if (data.choose !== "") {
                box.currentIndex = box.find(data.choose)
                box.activated(box.currentIndex)
                compare(x.realValue, 1.5)
                compare(y.realValue, 0.75)
                compare(x.contentItem.text, "1.50")
                compare(x.realFrom, 0.01)
                compare(x.realTo, 10)
                compare(x.realStepSize, 0.01)
                x.realValue = 2.5
            }
            compare(row.enabled, data.row)
            // Closed twice before it is gone: one commit.
            popup.close()
            popup.close()
            tryCompare(bar, "pGameControlsPopup", null)
            compare(kmmBackend.fCalls(), data.calls)
        }

        // A choice the scheme file could not take is told at once, and again at the close, whose commit
        // writes it again.
        function test_controlsPopupTellsAChoiceNotSaved() {
            kmmBackend.fReset()
            var toasts = []
            var tell = function(text) { toasts.push(text) }
            bar.toastRequested.connect(tell)
            bar.fOpenGameControlsPopup(bar)
            var box = findChild(bar.pGameControlsPopup.contentItem, "schemeBox")
            kmmBackend.saves = false
            box.currentIndex = 1
            box.activated(1)
            compare(toasts, ["Game controls could not be saved. Choose them again."])
            bar.pGameControlsPopup.close()
            tryCompare(bar, "pGameControlsPopup", null)
            compare(toasts.length, 2)
            bar.toastRequested.disconnect(tell)
        }

        // An opacity the configuration could not take is told when the slider is let go.
        function test_controlsPopupTellsAnOpacityNotSaved() {
            kmmBackend.fReset()
            var toasts = []
            var tell = function(text) { toasts.push(text) }
            bar.toastRequested.connect(tell)
            bar.fOpenGameControlsPopup(bar)
            var opacity = findChild(bar.pGameControlsPopup.contentItem, "overlayOpacity")
            kmmBackend.saves = false
            opacity.pressed = true
            opacity.value = 35
            opacity.pressed = false
            verify(toasts.length > 0)
            compare(toasts[toasts.length - 1], "The opacity could not be saved.")
            bar.toastRequested.disconnect(tell)
            bar.pGameControlsPopup.close()
            tryCompare(bar, "pGameControlsPopup", null)
        }

        function test_rotatePopupOnlyForAKnownApp() {
            bar.fOpenRotatePopup(bar)
            compare(bar.pRotatePopup, null)
            compare(plrBackend.fCallsOf("onRotateClicked").length, 1)
            plrBackend.answers = { isGameOrientationSupported: true }
            bar.fOpenRotatePopup(bar)
            verify(bar.pRotatePopup)
            var save = findChild(bar.pRotatePopup.contentItem, "rotateSaveButton")
            verify(!save.enabled)
        }

        function test_screenshotAsksForTheFolderOnce() {
            bar.fTakeScreenshot()
            var prompt = bar.pMediaFolderPrompt
            verify(prompt)
            compare(prompt.pNotice, "/home/user/Pictures/Larkvale")
            compare(plrBackend.fCallsOf("takeScreenshot").length, 0)
            // A folder that cannot be written keeps the prompt and says why.
            plrBackend.answers = { isDirWritable: false }
            verify(!bar.fUseChosenMediaFolder("/readonly"))
            compare(prompt.pNotice, "Larkvale does not have the required permissions to store in the folder you have selected")
            plrBackend.answers = {}
            verify(bar.fUseChosenMediaFolder("/tmp/shots"))
            compare(uiBackend.confGetString("lkv.media_folder"), "/tmp/shots")
            compare(plrBackend.fCallsOf("takeScreenshot"), [["/tmp/shots"]])
            tryCompare(bar, "pMediaFolderPrompt", null)
            // With a folder set the screenshot is taken at once.
            bar.fTakeScreenshot()
            compare(bar.pMediaFolderPrompt, null)
            compare(plrBackend.fCallsOf("takeScreenshot")[1], ["/tmp/shots"])
        }

        function test_screenshotSavedNotice() {
            bar.fOpenScreenshotSavedPopup("shot 1.png")
            var popup = bar.pScreenshotPopup
            verify(popup)
            compare(popup.pFileName, "shot 1.png")
            compare(findChild(popup.contentItem, "popupTitle").text, "Screenshot saved")
        }

        function test_kebabMenuRunsWhatItOffers() {
            bar.pIsBootComplete = true
            bar.height = 32 * 8
            mouseClick(button("kebab"))
            var menu = bar.pKebabMenu
            verify(menu)
            tryVerify(function() { return menu.visible })
            var shakeEntry = findChild(menu.contentItem, "kebab_shake")
            verify(shakeEntry)
            compare(shakeEntry.pText, "Shake")
            shakeEntry.clicked()
            tryCompare(bar, "pKebabMenu", null)
            compare(plrBackend.fCallsOf("shake").length, 1)
            compare(plrBackend.fCallsOf("logUIAction")[0], ["Sidebar", "Shake"])
        }

        function test_settingsRedDot() {
            var dot = null
            var settings = button("settings")
            for (var i = 0; i < settings.children.length; ++i)
                if (settings.children[i].color !== undefined && settings.children[i].radius === 2)
                    dot = settings.children[i]
            verify(dot)
            verify(!dot.visible)
            plrBackend.pDiskOptimizationOnboarding = true
            verify(dot.visible)
        }

        function test_fullScreenHintBesideItsButtonOnly() {
            uiTest.keepWarnings(true)
            bar.fShowFullScreenBlurbPrompt()
            var blurb = bar.pFullScreenBlurb
            verify(blurb)
            tryVerify(function() { return blurb.visible })
            uiTest.keepWarnings(false)
            compare(keptWarningsWith("Binding loop"), [])
            // Beside the full-screen button: its right edge at the bar, its top at the button's top.
            var at = button("fullscreen").mapToGlobal(0, 0)
            compare(blurb.y + blurb.shadowThickness, Math.round(at.y))
            compare(blurb.x + blurb.width - blurb.shadowThickness, Math.round(bar.mapToGlobal(0, 0).x))
            compare(findChild(blurb.contentItem, "popupTitle").text, "Launch in fullscreen")
            waitForRendering(blurb.contentItem)
            verify(uiTest.saveWindowOver(blurb, "plr-fullscreen-blurb", "#101010") !== "")
            // Offered again while shown: still one.
            bar.fShowFullScreenBlurbPrompt()
            compare(bar.pFullScreenBlurb, blurb)
            findChild(blurb.contentItem, "fullScreenBlurbOk").clicked()
            tryCompare(bar, "pFullScreenBlurb", null)
            // The button in the kebab menu: no hint.
            bar.height = 32 * 5
            verify(!button("fullscreen").visible)
            bar.fShowFullScreenBlurbPrompt()
            compare(bar.pFullScreenBlurb, null)
        }
    }
}
