import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import "qrc:/"
import SettingElementModel 1.0
import SettingElementModelList 1.0
import UiDialogWindow 1.0

// The settings window in the player with the performance, display and graphics pages, over the test
// configuration and a fake plrBackend that records its calls: what each save does (at once, live,
// restart), the restart and discard questions, the guard against losing pending changes, what the
// pages read on opening, and the shortcut hold. Screenshots of the pages and the restart dialog go
// to build/artifacts/ui/.
Item {
    id: iRoot
    width: 200
    height: 100

    // The player backend as the pages use it: answers from its properties, every call recorded.
    QtObject {
        id: iPlr
        property var calls: []
        property int instances: 1
        property bool vulkan: true
        property int hwAstc: 1
        function record(name, value) { calls.push(value === undefined ? name : name + ":" + value) }
        function setSettingsWindowObject() { record("setSettingsWindowObject") }
        function clearSettingsWindowObject() { record("clearSettingsWindowObject") }
        function shortcutsEditingMode(on) { record("shortcutsEditingMode", on) }
        function getInstancesCount() { return instances }
        function restartPlayer() { record("restartPlayer") }
        function instanceConfigChanged() { record("instanceConfigChanged") }
        function enableFpsDisplay(on) { record("enableFpsDisplay", on) }
        function enableHighFps(on) { record("enableHighFps", on) }
        function enableVsync(on) { record("enableVsync", on) }
        function setPgaAstcConfig(mode) { record("setPgaAstcConfig", mode) }
        function getIsVulkanSupported() { return vulkan }
        function getPgaIsHwAstcSupported() { return hwAstc }
        function getGraphicsRendererName() { return "llvmpipe (LLVM 15.0.6, 256 bits)" }
        function isMobaCursorSupported() { return false }
        function setMouseCursor(style) { record("setMouseCursor", style) }
        function sendInterfaceScalingStat(old) { record("sendInterfaceScalingStat", old) }
        function reloadConfInAllInstances() { record("reloadConfInAllInstances") }
    }

    SettingElementModelList {
        id: iItems
        SettingElementModel {
            pButtonId: "performance"; pButtonText: "Performance"; pQmlSource: "qrc:/UiPerformanceSetting.qml"
            pComponentArgs: { "pParentWindow": "plr", "pVmName": "Pie64" }
        }
        SettingElementModel {
            pButtonId: "display"; pButtonText: "Display"; pQmlSource: "qrc:/UiDisplaySetting.qml"
            pComponentArgs: { "pParentWindow": "plr" }
        }
        SettingElementModel {
            pButtonId: "graphics"; pButtonText: "Graphics"; pQmlSource: "qrc:/UiGraphicsSetting.qml"
            pComponentArgs: { "pParentWindow": "plr", "pVmName": "Pie64" }
        }
    }

    // The same tabs for an instance of an image with the engine choice (the performance engine).
    SettingElementModelList {
        id: iEngineItems
        SettingElementModel {
            pButtonId: "performance"; pButtonText: "Performance"; pQmlSource: "qrc:/UiPerformanceSetting.qml"
            pComponentArgs: { "pParentWindow": "plr", "pVmName": "Nougat64" }
        }
        SettingElementModel {
            pButtonId: "display"; pButtonText: "Display"; pQmlSource: "qrc:/UiDisplaySetting.qml"
            pComponentArgs: { "pParentWindow": "plr" }
        }
        SettingElementModel {
            pButtonId: "graphics"; pButtonText: "Graphics"; pQmlSource: "qrc:/UiGraphicsSetting.qml"
            pComponentArgs: { "pParentWindow": "plr", "pVmName": "Nougat64" }
        }
    }

    Component { id: iMessageDialog; UiMessageDialog { } }

    TestCase {
        id: iTest
        name: "UiSettingsWindow"
        when: windowShown

        property var window: null

        // The configuration every test starts from, committed: a 4-core, 4096 MB instance at
        // 1280 x 720 and 240 DPI, OpenGL on the performance engine, balanced memory mode.
        function init() {
            uiBackend.confDiscard()
            uiBackend.confSetInstanceI32("cpus", 4)
            uiBackend.confSetInstanceI32("ram", 4096)
            uiBackend.confSetInstanceI32("fb_width", 1280)
            uiBackend.confSetInstanceI32("fb_height", 720)
            uiBackend.confSetInstanceBool("custom_resolution_selected", false)
            uiBackend.confSetInstanceI32("dpi", 240)
            uiBackend.confSetInstanceI32("max_fps", 60)
            uiBackend.confSetInstanceBool("enable_high_fps", false)
            uiBackend.confSetInstanceBool("enable_vsync", false)
            uiBackend.confSetInstanceBool("enable_fps_display", false)
            uiBackend.confSetInstanceString("graphics_engine", "pga")
            uiBackend.confSetInstanceString("graphics_renderer", "gl")
            uiBackend.confSetInstanceString("astc_decoding_mode", "software")
            uiBackend.confSetBool("lkv.mem_swap_enabled", false)
            uiBackend.confSetBool("lkv.mem_pcd_enabled", true)
            uiBackend.confSetBool("lkv.mem_pcr_enabled", false)
            uiBackend.confSetI32("lkv.mem_pcd_pclimit", 40)
            uiBackend.confSetI32("lkv.mem_pcr_pclimit", 96)
            uiBackend.confSetString("lkv.qt_renderer", "Auto")
            uiBackend.confSetString("lkv.ui_scale_factor", "1.00")
            uiBackend.confSetBool("lkv.custom_cursor_enabled", false)
            uiBackend.confSetBool("lkv.prefer_dedicated_gpu", false)
            uiBackend.confCommit()
            iPlr.calls = []
            iPlr.instances = 1
            uiTest.setContextProperty("plrBackend", iPlr)
        }

        function cleanup() {
            if (window) {
                if (window.pActiveDialog)
                    window.pActiveDialog.close()
                window.pCloseConfirmed = true
                window.close()
                window.destroy()
                window = null
            }
            if (typeof plrBackend !== "undefined")
                uiTest.setContextProperty("plrBackend", null)
            uiBackend.confDiscard()
        }

        // Opens the window on a tab and gives back that tab's page once loaded. Tall enough for every
        // control to be on screen, unless a height is given.
        function openOn(tab, items, height) {
            if (items === undefined)
                items = iItems
            window = Qt.createComponent("qrc:/UiSettingsWindow.qml").createObject(null, {
                pSettingsItems: items, pParentWindow: "plr", height: height === undefined ? 1100 : height })
            verify(window !== null)
            window.fOpenTab(tab)
            var index = window.fIndexOf(tab)
            tryVerify(function() { return items.pSettingElements[index].pComponentObj !== null })
            var page = items.pSettingElements[index].pComponentObj
            waitForRendering(page)
            return page
        }

        function clickOn(page, name) {
            var item = findChild(page, name)
            verify(item !== null, name)
            verify(item.visible && item.enabled, name + " usable")
            mouseClick(item, 5, item.height / 2)
        }

        function save(page) {
            verify(page.pEnableSave, "save enabled")
            mouseClick(page.pSaveButton)
        }

        function dialogButton(dialog, text) {
            var buttons = dialog.pButtonsList.pButtons
            for (var i = 0; i < buttons.length; ++i) {
                if (buttons[i].pText === text)
                    return buttons[i]
            }
            fail("no button " + text)
        }

        function test_openingSelectsPresetsAndMode_data() {
            return [
                { tag: "4 cores, 4096 MB, balanced", cpus: 4, ram: 4096, swap: false, pcd: true, pcr: false, limit: 96,
                  cpuChoice: 0, ramChoice: 0, mode: 0 },
                { tag: "2 cores, 2048 MB, low memory", cpus: 2, ram: 2048, swap: true, pcd: false, pcr: true, limit: 96,
                  cpuChoice: 1, ramChoice: 1, mode: 2 },
                { tag: "3 cores, 3000 MB, high performance", cpus: 3, ram: 3000, swap: false, pcd: false, pcr: false,
                  limit: 96, cpuChoice: 3, ramChoice: 3, mode: 1 },
                { tag: "1 core, 1024 MB, low memory with another limit is balanced", cpus: 1, ram: 1024, swap: true,
                  pcd: false, pcr: true, limit: 80, cpuChoice: 2, ramChoice: 2, mode: 0 },
            ]
        }
        function test_openingSelectsPresetsAndMode(data) {
            uiBackend.confSetInstanceI32("cpus", data.cpus)
            uiBackend.confSetInstanceI32("ram", data.ram)
            uiBackend.confSetBool("lkv.mem_swap_enabled", data.swap)
            uiBackend.confSetBool("lkv.mem_pcd_enabled", data.pcd)
            uiBackend.confSetBool("lkv.mem_pcr_enabled", data.pcr)
            uiBackend.confSetI32("lkv.mem_pcr_pclimit", data.limit)
            uiBackend.confCommit()
            var page = openOn("performance")
            compare(page.pCpuChoice, data.cpuChoice)
            compare(page.pRamChoice, data.ramChoice)
            compare(page.pMode, data.mode)
            verify(!page.pEnableSave)
            verify(!uiBackend.confIsModified())
            if (data.cpuChoice === 3)
                compare(findChild(page, "customCpus").currentText, String(data.cpus))
            if (data.ramChoice === 3)
                compare(findChild(page, "customRam").text, String(data.ram))
        }

        function test_showingTheWindowWithoutATabOpensTheFirst() {
            window = Qt.createComponent("qrc:/UiSettingsWindow.qml").createObject(null, {
                pSettingsItems: iItems, pParentWindow: "plr" })
            window.show()
            compare(window.pCurrentIndex, 0)
            tryVerify(function() { return iItems.pSettingElements[0].pComponentObj !== null })
            compare(iItems.pSettingElements[0].pComponentObj.objectName, "performanceSetting")
        }

        function test_windowOpensTellsThePlayerAndHoldsShortcuts() {
            verify(uiBackend.pIsShortcutsEnabled)
            var page = openOn("display")
            compare(window.objectName, "settingsWindow")
            compare(window.pCurrentIndex, 1)
            compare(page.pSettingsWindow, window)
            compare(page.pParentWindow, "plr")
            compare(iPlr.calls, ["setSettingsWindowObject"])
            verify(!uiBackend.pIsShortcutsEnabled)

            // A message dialog that outlives the window keeps the shortcuts off, and the other way round.
            // (Not modal here: a modal dialog would keep the window from closing at all.)
            var dialog = iMessageDialog.createObject(null, { title: "Other", modality: Qt.NonModal })
            dialog.show()
            window.close()
            window = null
            compare(iPlr.calls, ["setSettingsWindowObject", "shortcutsEditingMode:false", "clearSettingsWindowObject"])
            compare(iItems.pSettingElements[1].pComponentObj, null)
            verify(!uiBackend.pIsShortcutsEnabled)
            dialog.close()
            verify(uiBackend.pIsShortcutsEnabled)

            openOn("display")
            dialog = iMessageDialog.createObject(null, { title: "Other", modality: Qt.NonModal })
            dialog.show()
            dialog.close()
            verify(!uiBackend.pIsShortcutsEnabled)
            window.close()
            window = null
            verify(uiBackend.pIsShortcutsEnabled)
        }

        function test_onlyTheInterfaceRendererAsksForARestart() {
            var page = openOn("graphics")
            var before = uiTest.confFileText()
            clickOn(page, "interface_Software")
            verify(page.pEnableSave)
            save(page)
            verify(window.pActiveDialog !== null)
            compare(window.pActiveDialog.title, "Restart " + uiBackend.productName)
            compare(window.pActiveDialog.pDescription,
                    "Some of the changes need " + uiBackend.productName + " to restart. Do you want to restart now?")
            compare(window.pActiveDialog.pNotice, "")
            compare(uiTest.confFileText(), before)
            compare(iPlr.calls, ["setSettingsWindowObject"])
        }

        function test_onlyTheAstcModeSavesAtOnceAndLive() {
            var page = openOn("graphics")
            clickOn(page, "astc_disabled")
            save(page)
            compare(window.pActiveDialog, null)
            compare(iPlr.calls, ["setSettingsWindowObject", "setPgaAstcConfig:disabled"])
            verify(uiTest.confFileText().indexOf('lkv.instance.Pie64.astc_decoding_mode="disabled"') >= 0)
            verify(!uiBackend.confIsModified())
            verify(!page.pEnableSave)
            var toast = findChild(window.contentItem, "toast")
            tryVerify(function() { return toast.visible })
        }

        function test_performanceModeWithTwoInstancesAsksWithTheNotice() {
            iPlr.instances = 2
            var page = openOn("performance")
            verify(findChild(page, "mode0").checked)
            clickOn(page, "mode2")
            compare(uiBackend.confGetBool("lkv.mem_swap_enabled"), true)
            compare(uiBackend.confGetBool("lkv.mem_pcd_enabled"), false)
            compare(uiBackend.confGetBool("lkv.mem_pcr_enabled"), true)
            save(page)
            verify(window.pActiveDialog !== null)
            compare(window.pActiveDialog.pNotice,
                    "For the changes to reflect in other running instances, please manually restart them.")
            waitForRendering(window.pActiveDialog.contentItem)
            uiTest.saveWindowOver(window.pActiveDialog, "settings_restart_dialog", "#232642")
        }

        function test_customRamOutOfRangeKeepsSavingOff() {
            var page = openOn("performance")
            clickOn(page, "ramChoice3")
            var field = findChild(page, "customRam")
            // What typing does: the text changes, then the field reports the edit.
            field.text = "599"
            field.textEdited()
            verify(!page.pRamValid)
            verify(!page.pEnableSave)
            verify(!page.pSaveButton.enabled)
            compare(page.pSaveButton.opacity, 0.4)
            compare(uiBackend.confGetInstanceI32("ram"), 4096)
            compare(field.pInputValidationState, 2)
            field.text = "2000"
            field.textEdited()
            verify(page.pRamValid)
            verify(page.pEnableSave)
            compare(uiBackend.confGetInstanceI32("ram"), 2000)
        }

        function test_closingWithPendingChangesAsksFirst() {
            var page = openOn("performance")
            var before = uiTest.confFileText()
            clickOn(page, "cpuChoice1")
            window.close()
            verify(window.visible)
            verify(window.pActiveDialog !== null)
            compare(window.pActiveDialog.title, "Discard Changes")
            // The window's own question, not the one for leaving a tab.
            compare(window.pActiveDialog.pDescription, "Discard changes and close this window?")
            dialogButton(window.pActiveDialog, "No").clicked()
            verify(window.visible)
            verify(uiBackend.confIsModified())

            window.close()
            var closed = createTemporaryObject(iSpy, iTest, { target: window, signalName: "closing" })
            dialogButton(window.pActiveDialog, "Discard Changes").clicked()
            compare(closed.count, 1)
            window = null
            verify(!uiBackend.confIsModified())
            compare(uiTest.confFileText(), before)
        }

        function test_switchingTabsWithPendingChangesAsksFirst() {
            var page = openOn("performance")
            clickOn(page, "cpuChoice2")
            mouseClick(findChild(window.contentItem, "tab_1"))
            compare(window.pCurrentIndex, 0)
            compare(window.pActiveDialog.title, "Discard Changes")
            compare(window.pActiveDialog.pDescription, "Are you sure you want to discard changes and leave this tab?")
            dialogButton(window.pActiveDialog, "No").clicked()
            compare(window.pCurrentIndex, 0)
            compare(page.pCpuChoice, 2)

            mouseClick(findChild(window.contentItem, "tab_1"))
            dialogButton(window.pActiveDialog, "Discard Changes").clicked()
            compare(window.pCurrentIndex, 1)
            verify(!uiBackend.confIsModified())
            compare(page.pCpuChoice, 0)
            // Without pending changes the tab changes at once.
            mouseClick(findChild(window.contentItem, "tab_2"))
            compare(window.pCurrentIndex, 2)
            compare(window.pActiveDialog, null)
        }

        function test_restartNowCommitsNotifiesAndRestarts_data() {
            return [
                { tag: "memory", choice: "ramChoice1", key: 'lkv.instance.Pie64.ram="2048"', notified: true },
                { tag: "cores", choice: "cpuChoice2", key: 'lkv.instance.Pie64.cpus="1"', notified: true },
                { tag: "memory mode", choice: "mode1", key: 'lkv.mem_pcd_enabled="0"', notified: false },
            ]
        }
        function test_restartNowCommitsNotifiesAndRestarts(data) {
            var page = openOn("performance")
            clickOn(page, data.choice)
            save(page)
            dialogButton(window.pActiveDialog, "Restart Now").clicked()
            verify(!window.visible)
            verify(window.pRestartLoader !== null && window.pRestartLoader.visible)
            verify(uiTest.confFileText().indexOf(data.key) >= 0, data.key)
            verify(!uiBackend.confIsModified())
            compare(iPlr.calls, data.notified ? ["setSettingsWindowObject", "instanceConfigChanged", "restartPlayer"]
                                              : ["setSettingsWindowObject", "restartPlayer"])
        }

        function test_discardInTheRestartDialogLeavesTheFile() {
            var page = openOn("display")
            var before = uiTest.confFileText()
            clickOn(page, "resolution_1920 x 1080")
            clickOn(page, "dpiChoice2")
            save(page)
            dialogButton(window.pActiveDialog, "Discard Changes").clicked()
            compare(uiTest.confFileText(), before)
            verify(!uiBackend.confIsModified())
            compare(page.pSelectedResolution, "1280 x 720")
            compare(page.pDpiChoice, 1)
            verify(window.visible)
            compare(iPlr.calls, ["setSettingsWindowObject"])
        }

        function test_recommendedResolution_data() {
            return [
                { tag: "1920 x 1080 landscape", orientation: 0, w: 1920, h: 1080, text: "1600 x 900" },
                { tag: "1921 x 1081 landscape", orientation: 0, w: 1921, h: 1081, text: "1920 x 1080" },
                { tag: "2560 x 1000 landscape", orientation: 0, w: 2560, h: 1000, text: "1600 x 900" },
                { tag: "1280 x 720 landscape", orientation: 0, w: 1280, h: 720, text: "960 x 540" },
                { tag: "1920 x 1080 portrait", orientation: 1, w: 1920, h: 1080, text: "900 x 1600" },
                { tag: "ultrawide", orientation: 2, w: 800, h: 600, text: "2560 x 1080" },
                { tag: "custom", orientation: 3, w: 800, h: 600, text: "1920 x 1080" },
            ]
        }
        function test_recommendedResolution(data) {
            var page = openOn("display")
            compare(page.fRecommended(data.orientation, data.w, data.h), data.text)
        }

        function test_displayOpensOnTheInstanceSizeAndOrientationChoosesTheRecommendedOne() {
            var page = openOn("display")
            compare(page.pOrientation, 0)
            verify(findChild(page, "resolution_1280 x 720").checked)
            clickOn(page, "orientation1")
            var recommended = page.fRecommended(1, page.pDesktopWidth, page.pDesktopHeight)
            compare(findChild(page, "recommended").text, "Recommended resolution: " + recommended)
            var size = recommended.split(" x ")
            compare(uiBackend.confGetInstanceI32("fb_width"), parseInt(size[0]))
            compare(uiBackend.confGetInstanceI32("fb_height"), parseInt(size[1]))
            compare(uiBackend.confGetInstanceBool("custom_resolution_selected"), false)
        }

        function test_customResolutionsAreAddedOnceAndChosenWithTheirFlag() {
            var page = openOn("display")
            clickOn(page, "orientation3")
            var width = findChild(page, "addWidth")
            var height = findChild(page, "addHeight")
            compare(width.text, "1280")
            compare(height.text, "720")
            width.text = "1000"
            height.text = "700"
            clickOn(page, "addResolution")
            compare(page.pCustomList.indexOf("1000 x 700") >= 0, true)
            clickOn(page, "addResolution")
            compare(page.pAddError, "This custom resolution already exists")
            width.text = "479"
            verify(!findChild(page, "addResolution").enabled)
            clickOn(page, "resolution_1000 x 700")
            compare(uiBackend.confGetInstanceBool("custom_resolution_selected"), true)
            compare(uiBackend.confGetInstanceI32("fb_width"), 1000)
            // The list key was committed on its own: the chosen size is still only pending.
            verify(uiTest.confFileText().indexOf("1000 x 700") >= 0)
            verify(uiTest.confFileText().indexOf('fb_width="1000"') < 0)
            uiBackend.updateCustomResolutionList("1000 x 700")
        }

        function test_highFrameRateAndVsyncSwitchEachOtherOff() {
            var page = openOn("performance")
            clickOn(page, "vsync")
            verify(page.pVsync)
            clickOn(page, "highFps")
            verify(page.pHighFps)
            verify(!page.pVsync)
            compare(uiBackend.confGetInstanceBool("enable_high_fps"), true)
            compare(uiBackend.confGetInstanceBool("enable_vsync"), false)
            compare(findChild(page, "frameRate").to, 240)
            page.fSetMaxFps(120)
            clickOn(page, "vsync")
            verify(page.pVsync)
            verify(!page.pHighFps)
            compare(uiBackend.confGetInstanceBool("enable_high_fps"), false)
            compare(uiBackend.confGetInstanceBool("enable_vsync"), true)
            compare(uiBackend.confGetInstanceI32("max_fps"), 60)
            // The limit is back where it was: only the VSync switch is saved, live.
            save(page)
            compare(window.pActiveDialog, null)
            compare(iPlr.calls, ["setSettingsWindowObject", "enableVsync:true"])
        }

        function test_frameRateSwitchesAloneAreAppliedLive() {
            var page = openOn("performance")
            clickOn(page, "fpsDisplay")
            clickOn(page, "vsync")
            save(page)
            compare(window.pActiveDialog, null)
            compare(iPlr.calls, ["setSettingsWindowObject", "enableFpsDisplay:true", "enableVsync:true"])
            verify(uiTest.confFileText().indexOf('lkv.instance.Pie64.enable_vsync="1"') >= 0)
        }

        function test_engineAndRendererChoicesFollowTheImage() {
            var page = openOn("graphics")
            // An image without the performance engine: no engine or renderer choice.
            verify(!findChild(page, "engine_pga").visible)
            window.pCloseConfirmed = true
            window.close()
            window.destroy()
            iPlr.calls = []
            page = openOn("graphics", iEngineItems)
            verify(findChild(page, "engine_pga").visible)
            verify(findChild(page, "engine_pga").checked)
            verify(findChild(page, "renderer_gl").visible)
            // No Direct3D here; Vulkan is not offered for Nougat images.
            verify(!findChild(page, "renderer_dx").visible)
            verify(!findChild(page, "interface_Direct3D11Rhi").visible)
            verify(!findChild(page, "renderer_vlcn").visible)
            clickOn(page, "engine_aga")
            save(page)
            compare(window.pActiveDialog.title, "Restart " + uiBackend.productName)
            dialogButton(window.pActiveDialog, "Restart Now").clicked()
            compare(iPlr.calls, ["setSettingsWindowObject", "instanceConfigChanged", "restartPlayer"])
            verify(uiTest.confFileText().indexOf('lkv.instance.Pie64.graphics_engine="aga"') >= 0)
        }

        function test_screenshotsOfThePages() {
            var names = ["performance", "display", "graphics"]
            openOn("performance", iEngineItems, 600)
            for (var i = 0; i < names.length; ++i) {
                window.fOpenTab(names[i])
                tryVerify(function() { return iEngineItems.pSettingElements[i].pComponentObj !== null })
                var page = iEngineItems.pSettingElements[i].pComponentObj
                waitForRendering(page)
                wait(100)
                verify(uiTest.saveScreenshot(page, "settings_" + names[i]) !== "")
            }
        }
    }

    Component { id: iSpy; SignalSpy { } }
}
