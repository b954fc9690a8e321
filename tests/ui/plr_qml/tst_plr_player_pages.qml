import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import "qrc:/"
import SettingElementModel 1.0
import SettingElementModelList 1.0
import UiDialogWindow 1.0

// The player's Devices, Gamepad, Preferences, Phone and Shortcuts pages in the settings window, over
// the test configuration and the fake plrBackend: what each control leaves pending, what "Save
// changes" calls and commits, and how the pages take the guest's answers.
Item {
    id: iRoot
    width: 200
    height: 100

    SettingElementModelList {
        id: iItems
        SettingElementModel {
            pButtonId: "devices"; pButtonText: "Devices"; pQmlSource: "qrc:/PlrAudioSetting.qml"
            pComponentArgs: { "pParentWindow": "plr" }
        }
        SettingElementModel {
            pButtonId: "gamepad"; pButtonText: "Gamepad"; pQmlSource: "qrc:/PlrGamepadSetting.qml"
            pComponentArgs: { "pParentWindow": "plr" }
        }
        SettingElementModel {
            pButtonId: "preferences"; pButtonText: "Preferences"; pQmlSource: "qrc:/PlrPreferencesSetting.qml"
            pComponentArgs: { "pParentWindow": "plr" }
        }
        SettingElementModel {
            pButtonId: "phone"; pButtonText: "Phone"; pQmlSource: "qrc:/PlrDeviceSetting.qml"
            pComponentArgs: { "pParentWindow": "plr" }
        }
        SettingElementModel {
            pButtonId: "shortcuts"; pButtonText: "Shortcuts"; pQmlSource: "qrc:/PlrShortcutsSetting.qml"
            pComponentArgs: { "pParentWindow": "plr" }
        }
    }

    readonly property string pProfiles: JSON.stringify({
        success: true,
        device_profile_list: ["p1", "p2"],
        device_profile_mapping: [{ pcode: "p1", display_name: "Phone <b>One</b>" }, { pcode: "p2", display_name: "Phone Two" }],
        ca_selector_list: [{ ca_selector: "ca1", display_name: "Carrier One" }, { ca_selector: "ca2", display_name: "Carrier Two" }]
    })

    TestCase {
        id: iTest
        name: "PlrPlayerPages"
        when: windowShown

        property var window: null

        function init() {
            plrBackend.fReset()
            adsBackend.adCloses = 0
            uiBackend.confDiscard()
            uiBackend.confSetBool("lkv.enable_gamepad_detection", true)
            uiBackend.confSetI32("lkv.enable_native_gamepad", 0)
            uiBackend.confSetBool("lkv.enable_gamepad_vibration", true)
            uiBackend.confSetString("lkv.speaker_device", "")
            uiBackend.confSetString("lkv.microphone_device", "")
            uiBackend.confSetInstanceString("camera_device", "")
            uiBackend.confSetString("lkv.locale", "en-US")
            uiBackend.confSetBool("lkv.enable_discord_integration", true)
            uiBackend.confSetBool("lkv.feature.programmatic_ads", true)
            uiBackend.confSetBool("lkv.feature.show_programmatic_ads_preference", true)
            uiBackend.confSetBool("lkv.enable_programmatic_ads", true)
            uiBackend.confSetInstanceBool("android_sound_while_tapping", true)
            uiBackend.confSetString("lkv.media_folder", "/home/user/Pictures/Larkvale")
            uiTest.confSetListString("lkv.shared_folders", "Documents,Pictures,InputMapper,LkvSharedFolder")
            uiBackend.confSetInstanceString("device_profile_code", "p1")
            uiBackend.confSetInstanceString("device_carrier_code", "ca1")
            uiBackend.confSetInstanceString("device_custom_manufacturer", "")
            uiBackend.confSetInstanceString("device_custom_brand", "")
            uiBackend.confSetInstanceString("device_custom_model", "")
            uiBackend.confSetInstanceBool("enable_root_access", false)
            uiBackend.confSetBool("lkv.feature.macros", true)
            uiBackend.confSetString("lkv.shortcut.boss_key", "Ctrl + Shift + X")
            uiBackend.confSetString("lkv.shortcut.shake", "Ctrl + Shift + 3")
            uiBackend.confSetString("lkv.shortcut.rotate", "Ctrl + Shift + 4")
            uiBackend.confCommit()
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
                pSettingsItems: iItems, pParentWindow: "plr", height: 1400 })
            verify(window !== null)
            window.fOpenTab(tab)
            var index = window.fIndexOf(tab)
            tryVerify(function() { return iItems.pSettingElements[index].pComponentObj !== null })
            var page = iItems.pSettingElements[index].pComponentObj
            waitForRendering(page)
            return page
        }

        function control(page, name) {
            var item = findChild(page, name)
            verify(item !== null, name)
            return item
        }

        function choose(page, comboName, row) {
            var combo = control(page, comboName)
            combo.currentIndex = row
            combo.activated(row)
        }

        function toggle(page, name) {
            var item = control(page, name)
            verify(item.visible && item.enabled, name + " usable")
            mouseClick(item, 8, item.height / 2)
        }

        function save(page) {
            verify(page.pEnableSave, "save enabled")
            mouseClick(page.pSaveButton)
        }

        function toastText() {
            var toast = findChild(window.contentItem, "toast")
            if (!toast.visible)
                return ""
            var stack = [toast]
            while (stack.length > 0) {
                var item = stack.pop()
                if (item !== toast && typeof item.text === "string" && item.text !== "")
                    return item.text
                for (var i = 0; i < item.children.length; ++i)
                    stack.push(item.children[i])
            }
            return ""
        }

        function dialogButton(text) {
            verify(window.pActiveDialog !== null, "a dialog")
            var buttons = window.pActiveDialog.pButtonsList.pButtons
            for (var i = 0; i < buttons.length; ++i) {
                if (buttons[i].pText === text)
                    return buttons[i]
            }
            fail("no button " + text)
        }

        function conf(line) { return uiTest.confFileText().indexOf(line) >= 0 }

        // Each page as drawn, saved under build/artifacts/ui/ (the Phone page with the cloud's lists).
        function test_screenshots_data() {
            return [{ tag: "devices" }, { tag: "gamepad" }, { tag: "preferences" }, { tag: "phone" }, { tag: "shortcuts" }]
        }
        function test_screenshots(data) {
            window = Qt.createComponent("qrc:/UiSettingsWindow.qml").createObject(null, {
                pSettingsItems: iItems, pParentWindow: "plr" })
            window.fOpenTab(data.tag)
            var index = window.fIndexOf(data.tag)
            tryVerify(function() { return iItems.pSettingElements[index].pComponentObj !== null })
            var page = iItems.pSettingElements[index].pComponentObj
            if (data.tag === "phone")
                page.fSetDeviceProfile(iRoot.pProfiles)
            waitForRendering(page)
            verify(uiTest.saveScreenshot(page, "plr-settings-" + data.tag) !== "")
        }

        // ---- Gamepad ----

        function test_gamepadSave_data() {
            return [
                { tag: "Auto stores 2", change: function(page) { choose(page, "nativeGamepad", 0) },
                  line: 'lkv.enable_native_gamepad="2"', calls: [["plrSetNativeGamepadMode", [2]]] },
                { tag: "On stores 1", change: function(page) { choose(page, "nativeGamepad", 1) },
                  line: 'lkv.enable_native_gamepad="1"', calls: [["plrSetNativeGamepadMode", [1]]] },
                { tag: "detection off", change: function(page) { toggle(page, "gamepadDetection") },
                  line: 'lkv.enable_gamepad_detection="0"', calls: [["plrGamepadDetectionToggle", [false]]] },
                { tag: "vibration reloads every instance after the commit",
                  change: function(page) { toggle(page, "gamepadVibration") },
                  line: 'lkv.enable_gamepad_vibration="0"', calls: [["reloadConfInAllInstances", []]] }
            ]
        }
        function test_gamepadSave(data) {
            var page = openOn("gamepad")
            compare(control(page, "nativeGamepad").currentText, "Off")
            verify(!page.pEnableSave)
            data.change(page)
            verify(!conf(data.line))
            plrBackend.calls = []
            save(page)
            verify(conf(data.line), data.line)
            verify(!uiBackend.confIsModified())
            var made = plrBackend.calls.map(function(c) { return [c.name, c.args] })
            compare(made, data.calls)
            compare(toastText(), "Changes saved")
            verify(!page.pEnableSave)
        }

        // ---- Devices ----

        function test_devicesChoiceIsPendingUntilSaved() {
            var page = openOn("devices")
            compare(plrBackend.fCallsOf("setDeviceModelIndices").length, 1)
            choose(page, "speakerDevice", 2)
            compare(uiBackend.confGetString("lkv.speaker_device"), "Headphones (USB)")
            choose(page, "cameraDevice", 1)
            compare(uiBackend.confGetInstanceString("camera_device"), "/dev/video0")
            verify(page.pEnableSave)
            plrBackend.calls = []
            save(page)
            compare(plrBackend.fNames().filter(function(n) { return n !== "getCameraDeviceInfo" }),
                    ["setDeviceModelIndices", "setSpeakerDevice", "setCameraDevice", "setDeviceModelIndices"])
            compare(plrBackend.fCallsOf("setSpeakerDevice"), [[2]])
            compare(plrBackend.fCallsOf("setCameraDevice"), [[1, "/dev/video0"]])
            verify(conf('lkv.speaker_device="Headphones (USB)"'))
            compare(toastText(), "Changes saved")

            // Back to the default row: an empty name.
            choose(page, "speakerDevice", 0)
            compare(uiBackend.confGetString("lkv.speaker_device"), "")
        }

        function test_unsupportedCameraBlocksSaving() {
            var page = openOn("devices")
            plrBackend.answers = { isCameraSupported: false }
            choose(page, "cameraDevice", 2)
            verify(control(page, "cameraNotSupported").visible)
            verify(!page.pEnableSave)
            choose(page, "speakerDevice", 1)
            verify(!page.pEnableSave)
            plrBackend.answers = {}
            choose(page, "cameraDevice", 1)
            verify(!control(page, "cameraNotSupported").visible)
            verify(page.pEnableSave)
        }

        // A rebuilt list drops the three device choices, and only those: what another page holds
        // pending (a global key and an instance property) stays as it was.
        function test_refreshedDeviceListDropsOnlyTheDeviceChoices() {
            var page = openOn("devices")
            choose(page, "speakerDevice", 2)
            choose(page, "microphoneDevice", 1)
            choose(page, "cameraDevice", 1)
            verify(page.pEnableSave)
            uiBackend.confSetString("lkv.locale", "de-DE")
            uiBackend.confSetInstanceBool("android_sound_while_tapping", false)
            window.fRefreshAudioSettingModels(false)
            verify(!uiBackend.confIsPropModified("lkv.speaker_device"))
            verify(!uiBackend.confIsPropModified("lkv.microphone_device"))
            verify(!uiBackend.confIsInstancePropModified("camera_device"))
            compare(uiBackend.confGetString("lkv.speaker_device"), "")
            compare(uiBackend.confGetInstanceString("camera_device"), "")
            verify(uiBackend.confIsPropModified("lkv.locale"))
            compare(uiBackend.confGetString("lkv.locale"), "de-DE")
            verify(uiBackend.confIsInstancePropModified("android_sound_while_tapping"))
            verify(!uiBackend.confGetInstanceBool("android_sound_while_tapping"))
            verify(!page.pEnableSave)
            // The combo boxes show the lists' selections again.
            compare(control(page, "microphoneDevice").currentIndex, plrInputDevicesModel.selectedIndex)
            compare(control(page, "cameraDevice").currentIndex, plrCameraDevicesModel.selectedCameraIndex)
        }

        // ---- Phone ----

        function openPhone() {
            var page = openOn("phone")
            compare(plrBackend.fCallsOf("getDeviceProfileList").length, 1)
            page.fSetDeviceProfile(iRoot.pProfiles)
            compare(control(page, "profileList").currentText, "Phone <b>One</b>")
            compare(control(page, "carrierList").currentText, "Carrier One")
            return page
        }

        function test_profileListFailureOffersRetry() {
            var page = openOn("phone")
            page.fDeviceProfileReceiveFailed()
            verify(control(page, "profileListError").visible)
            verify(!control(page, "profileList").visible)
            // No carrier section left saying "Loading": the error above stands for both lists.
            verify(!control(page, "carrierList").parent.visible)
            mouseClick(control(page, "retryProfiles"))
            compare(plrBackend.fCallsOf("getDeviceProfileList").length, 2)
        }

        function test_phoneRootOnlyWaitsForOneAnswer() {
            var page = openPhone()
            toggle(page, "rootAccess")
            save(page)
            compare(plrBackend.fCallsOf("setEnableRootAccess"), [[true]])
            compare(plrBackend.fCallsOf("setDeviceProfile"), [])
            // Nothing stays pending while the guest decides, and nothing can be saved.
            verify(!uiBackend.confIsModified())
            verify(!page.pEnableSave)
            compare(page.pPendingAnswers, 1)
            window.fForwardToPages("fDeviceRootSettingChangedClbk", [0])
            compare(page.pPendingAnswers, 0)
            verify(conf('lkv.instance.Pie64.enable_root_access="1"'))
            verify(!uiBackend.confIsModified())
            compare(toastText(), "Changes saved")
        }

        function test_phoneProfileAndRootWaitForTwoAnswers() {
            var page = openPhone()
            choose(page, "profileList", 1)
            choose(page, "carrierList", 1)
            toggle(page, "rootAccess")
            save(page)
            compare(plrBackend.fCallsOf("setDeviceProfile"), [["p2", "ca2"]])
            compare(plrBackend.fCallsOf("setEnableRootAccess"), [[true]])
            compare(page.pPendingAnswers, 2)
            page.fDeviceRootSettingChangedClbk(0)
            // One answer in: nothing committed yet, and nothing pending that leaving the tab would ask about.
            verify(!conf('enable_root_access="1"'))
            compare(page.pPendingAnswers, 1)
            verify(!uiBackend.confIsModified())
            verify(!window.fHasPendingChanges())
            page.fDeviceProfileSettingChangedClbk(5)
            compare(page.pPendingAnswers, 0)
            verify(conf('lkv.instance.Pie64.enable_root_access="1"'))
            verify(conf('lkv.instance.Pie64.device_profile_code="p1"'))
            verify(conf('lkv.instance.Pie64.device_carrier_code="ca1"'))
            compare(toastText(), "Root access changes saved\nFailed to switch device profile")
            compare(control(page, "profileList").currentText, "Phone <b>One</b>")
        }

        function test_phoneCustomProfileNeedsEveryField() {
            var page = openPhone()
            mouseClick(control(page, "customProfile"), 8, 8)
            verify(page.pCustom)
            verify(!page.pEnableSave)
            var fields = ["manufacturer", "model", "brand"]
            var texts = ["Maker", "M1", ""]
            for (var i = 0; i < fields.length; ++i) {
                var field = control(page, fields[i])
                field.text = texts[i]
                field.textEdited()
            }
            // "Brand" is empty: saving stays off.
            verify(!page.pEnableSave)
            var brand = control(page, "brand")
            brand.text = "B"
            brand.textEdited()
            verify(page.pEnableSave)
            save(page)
            compare(plrBackend.fCallsOf("setCustomDeviceProfile"), [["Maker", "B", "M1", "ca1"]])
            page.fDeviceProfileSettingChangedClbk(0)
            verify(conf('lkv.instance.Pie64.device_profile_code="custom"'))
            verify(conf('lkv.instance.Pie64.device_custom_brand="B"'))
            compare(toastText(), "Changes saved")
        }

        // ---- Preferences ----

        function test_localeIsStoredOnlyWhenTheGuestTakesIt() {
            var page = openOn("preferences")
            var combo = control(page, "language")
            compare(combo.currentText, "English")
            choose(page, "language", 1)
            compare(uiBackend.confGetString("lkv.locale"), "de-DE")
            save(page)
            // Asked of the guest, the old locale written back and committed.
            compare(plrBackend.fCallsOf("setPlayerLocale"), [["en-US", "de-DE", "de-DE"]])
            verify(conf('lkv.locale="en-US"'))
            verify(!uiBackend.confIsModified())

            // Refused: the old one stays.
            window.fPreferenceSettingChangedClbk(1)
            compare(toastText(), "Failed to change language")
            compare(combo.currentText, "English")
            compare(page.pOldLocale, "en-US")

            // Taken (the player stores it): the new one is the page's old locale from now on.
            choose(page, "language", 1)
            save(page)
            uiBackend.confSetString("lkv.locale", "de-DE")
            uiBackend.confCommit()
            window.fPreferenceSettingChangedClbk(0)
            compare(toastText(), "Changes saved")
            compare(page.pOldLocale, "de-DE")
            compare(combo.currentText, "Deutsch")
        }

        // Without a stored locale the program runs in English: the box says so and nothing is pending.
        function test_noStoredLocaleShowsEnglish() {
            uiBackend.confSetString("lkv.locale", "")
            uiBackend.confCommit()
            var page = openOn("preferences")
            compare(control(page, "language").currentText, "English")
            verify(!uiBackend.confIsModified())
            verify(!page.pEnableSave)
        }

        function test_windowsFoldersAskForRestartAndEndTheSave() {
            var page = openOn("preferences")
            verify(control(page, "windowsFolders").checked)
            toggle(page, "discord")
            toggle(page, "windowsFolders")
            compare(plrBackend.fCallsOf("setAccessWindowsFolder"), [[false]])
            var before = uiTest.confFileText()
            save(page)
            verify(window.pActiveDialog !== null)
            compare(window.pActiveDialog.title, "Restart " + uiBackend.productName)
            compare(plrBackend.fCallsOf("discordSettingToggle"), [])
            compare(uiTest.confFileText(), before)
            dialogButton("Restart Now").clicked()
            verify(conf('lkv.shared_folders="InputMapper,LkvSharedFolder"'))
            compare(plrBackend.fCallsOf("restartPlayer").length, 1)
        }

        function test_preferencesSaveCallsOnlyForChangedKeys() {
            var page = openOn("preferences")
            toggle(page, "discord")
            toggle(page, "tapSound")
            plrBackend.calls = []
            save(page)
            compare(plrBackend.fNames().filter(function(n) { return n !== "canAccessWindowsFolder" }),
                    ["discordSettingToggle", "androidSoundWhileTappingToggle"])
            compare(plrBackend.fCallsOf("androidSoundWhileTappingToggle"), [[false]])
            compare(adsBackend.adCloses, 0)
            verify(conf('lkv.enable_discord_integration="0"'))
        }

        function test_switchingAdsOffAsksFirst() {
            var page = openOn("preferences")
            var ads = control(page, "ads")
            toggle(page, "ads")
            compare(window.pActiveDialog.title, "Please keep ads enabled")
            dialogButton("Sure").clicked()
            verify(ads.checked)
            verify(!uiBackend.confIsModified())
            toggle(page, "ads")
            dialogButton("Disable").clicked()
            verify(!ads.checked)
            compare(uiBackend.confGetBool("lkv.enable_programmatic_ads"), false)
            save(page)
            compare(adsBackend.adCloses, 1)
            verify(conf('lkv.enable_programmatic_ads="0"'))
        }

        function test_unwritableMediaFolderIsRefused() {
            var page = openOn("preferences")
            plrBackend.answers = { isDirWritable: false }
            page.fFolderChosen("/root/locked")
            verify(control(page, "mediaFolderError").visible)
            verify(!uiBackend.confIsModified())
            plrBackend.answers = {}
            page.fFolderChosen("/home/user/Media")
            verify(!control(page, "mediaFolderError").visible)
            compare(uiBackend.confGetString("lkv.media_folder"), "/home/user/Media")
        }

        // ---- Shortcuts ----

        function record(page, name, combo) {
            var field = control(page, "shortcut_" + name)
            field.forceActiveFocus()
            plrBackend.answers = { getShortcutCombo: combo }
            keyClick(Qt.Key_A)
            plrBackend.answers = {}
        }

        function test_sameCombinationMarksBothRowsAndBlocksSaving() {
            var page = openOn("shortcuts")
            compare(control(page, "shortcut_shake").text, "Ctrl + Shift + 3")
            record(page, "rotate", "Ctrl + Shift + 3")
            tryCompare(plrBackend.fCallsOf("shortcutsEditingMode"), "length", 1)
            compare(plrBackend.fCallsOf("shortcutsEditingMode")[0], [true])
            compare(uiBackend.confGetString("lkv.shortcut.rotate"), "Ctrl + Shift + 3")
            verify(page.pDuplicates["shake"] === true)
            verify(page.pDuplicates["rotate"] === true)
            compare(control(page, "shortcut_shake").pInputValidationState, 2)
            verify(!page.pEnableSave)
            // Moving from one row to another keeps the recording on.
            record(page, "shake", "Ctrl + Alt + 0")
            wait(0)
            compare(plrBackend.fCallsOf("shortcutsEditingMode"), [[true]])
            verify(page.pDuplicates["shake"] !== true)
            verify(page.pDuplicates["rotate"] !== true)
            verify(page.pEnableSave)
            save(page)
            verify(conf('lkv.shortcut.rotate="Ctrl + Shift + 3"'))
            compare(plrBackend.fCallsOf("updateShortcutList").length, 1)
        }

        function test_restoreDefaultsAsksAndRevertsEveryRow() {
            var page = openOn("shortcuts")
            mouseClick(control(page, "restoreDefaults"))
            compare(window.pActiveDialog.title, "Restore defaults")
            compare(window.pActiveDialog.pDialogType, UiDialogWindow.SimpleNarrow)
            dialogButton("No").clicked()
            compare(plrBackend.fCallsOf("revertDefaultShortcuts"), [])
            mouseClick(control(page, "restoreDefaults"))
            dialogButton("Restore defaults").clicked()
            var keys = plrBackend.fCallsOf("revertDefaultShortcuts")[0][0]
            compare(keys.length, 28)
            verify(keys.indexOf("lkv.shortcut.boss_key") >= 0)
            verify(keys.indexOf("lkv.shortcut.screen_translate") >= 0)
        }

        function test_macroRowFollowsTheFeature() {
            uiBackend.confSetBool("lkv.feature.macros", false)
            uiBackend.confCommit()
            var page = openOn("shortcuts")
            verify(!control(page, "shortcut_open_macro_recorder").visible)
            verify(control(page, "shortcut_open_mim").visible)
        }
    }
}
