// The player backend as the player's QML sees it, for tests: every slot the main window, the top bar,
// the side bar, the boot screen and the settings pages call records its name and arguments in `calls`;
// answers come from `answers` (by slot name) or a neutral value. The feedback ignore list keeps its entries as the real
// one does.
import QtQuick 2.15

QtObject {
    property string title: "Pie64"
    property string version: "5.11.40.1003"
    property bool pDiskOptimizationOnboarding: false
    property bool pSettingWindowInitializing: false
    // The input-debugging flags as the player keeps them: the last ones asked for.
    property bool pShowTouchPoints: false
    property bool pShowPointerLocation: false
    property QtObject pExitPromotionViewModel: null
    property var calls: []
    property var answers: ({})
    property var feedbackIgnored: ({})

    function fReset() {
        calls = []
        answers = {}
        feedbackIgnored = {}
        pDiskOptimizationOnboarding = false
        pSettingWindowInitializing = false
        pShowTouchPoints = false
        pShowPointerLocation = false
        pExitPromotionViewModel = null
    }
    // The calls of one slot, each as its argument array.
    function fCallsOf(name) {
        var out = []
        for (var i = 0; i < calls.length; ++i)
            if (calls[i].name === name)
                out.push(calls[i].args)
        return out
    }
    function fNames() {
        var out = []
        for (var i = 0; i < calls.length; ++i)
            out.push(calls[i].name)
        return out
    }
    function fRecord(name, args, fallback) {
        calls.push({ name: name, args: Array.prototype.slice.call(args) })
        return answers[name] !== undefined ? answers[name] : fallback
    }

    function logUIAction(location, name) { fRecord("logUIAction", arguments) }
    function setBackendUiParams(l, t, r, b, m) { fRecord("setBackendUiParams", arguments) }
    function onSidebarVisibilityChanged() { fRecord("onSidebarVisibilityChanged", arguments) }
    function onFullscreenClicked(showPopup) { fRecord("onFullscreenClicked", arguments) }
    function onMaximizeClicked() { fRecord("onMaximizeClicked", arguments) }
    function onRestoreClicked() { fRecord("onRestoreClicked", arguments) }
    function setWindowMaximizedState(v) { fRecord("setWindowMaximizedState", arguments) }
    function setWindowMinimizedState(v) { fRecord("setWindowMinimizedState", arguments) }
    function onRestoreOrientation() { fRecord("onRestoreOrientation", arguments) }
    function onCloseCalled() { fRecord("onCloseCalled", arguments) }
    function onLockMouseCursorClicked() { fRecord("onLockMouseCursorClicked", arguments) }
    function onTrimMemoryClicked() { fRecord("onTrimMemoryClicked", arguments) }
    function onInstallApkClicked(path) { fRecord("onInstallApkClicked", arguments) }
    function openMediaFolder(name) { fRecord("openMediaFolder", arguments) }
    function openMediaManager() { fRecord("openMediaManager", arguments) }
    function takeScreenshot(folder) { fRecord("takeScreenshot", arguments) }
    function getMediaFolder() { return fRecord("getMediaFolder", arguments, "/home/user/Pictures/Larkvale") }
    function isDirWritable(folder) { return fRecord("isDirWritable", arguments, true) }
    function setAirplaneModeSetting(on) { fRecord("setAirplaneModeSetting", arguments) }
    function shake() { fRecord("shake", arguments) }
    function openLocationProvider() { fRecord("openLocationProvider", arguments) }
    function launchMultiInstanceManager() { fRecord("launchMultiInstanceManager", arguments) }
    function launchAppStore(store, pkg, extraData, source) { fRecord("launchAppStore", arguments) }
    function onBackClicked() { fRecord("onBackClicked", arguments) }
    function onHomeClicked() { fRecord("onHomeClicked", arguments) }
    function onRecentAppsClicked() { fRecord("onRecentAppsClicked", arguments) }
    function requestSetVolume(muted, volume, maxVolume) { fRecord("requestSetVolume", arguments) }
    function enableMuteModeForRunningInstances(mute) { fRecord("enableMuteModeForRunningInstances", arguments) }
    function enableEcoMode(enable, fps) { fRecord("enableEcoMode", arguments) }
    function setEcoModeMaxFps(fps) { fRecord("setEcoModeMaxFps", arguments); return true }
    function getEcoModeMaxFps() { return fRecord("getEcoModeMaxFps", arguments, 5) }
    function forceMuteUnmute(mute) { fRecord("forceMuteUnmute", arguments) }
    function saveOverlayOpacityInConf(opacity) { fRecord("saveOverlayOpacityInConf", arguments); return true }
    function isGameOrientationSupported() { return fRecord("isGameOrientationSupported", arguments, false) }
    function onRotateClicked() { fRecord("onRotateClicked", arguments) }
    function setGameOrientation(orientation) { fRecord("setGameOrientation", arguments) }
    function getDisplayComboFromNameCombo(combo) { return fRecord("getDisplayComboFromNameCombo", arguments, combo) }
    function onQuestIconClick(source, extras) { fRecord("onQuestIconClick", arguments) }
    function onNotificationBarButtonClicked(notificationJson) { fRecord("onNotificationBarButtonClicked", arguments) }
    function sendNotificationBarStats(event, notificationJson) { fRecord("sendNotificationBarStats", arguments) }
    function sendPopupStats(popupType, eventType, pkg, popupUrl, arg1) { fRecord("sendPopupStats", arguments) }
    function isChargerWarningRequired() { return fRecord("isChargerWarningRequired", arguments, true) }
    function getQuickLaunchEnabled() { return fRecord("getQuickLaunchEnabled", arguments, false) }
    function launchAndArrangeAllInstances() { fRecord("launchAndArrangeAllInstances", arguments) }
    function showRawModeWarningPopup() { fRecord("showRawModeWarningPopup", arguments) }
    function getTranslatedImage() { fRecord("getTranslatedImage", arguments) }
    function openAppSurvey(pkg) { fRecord("openAppSurvey", arguments) }
    function launchLarkvaleX(param) { fRecord("launchLarkvaleX", arguments) }
    function checkInFeedbackPopupIgnoredList(pkg) {
        fRecord("checkInFeedbackPopupIgnoredList", arguments)
        return feedbackIgnored[pkg] === true
    }
    function addToFeedbackPopupIgnoredList(pkg) {
        fRecord("addToFeedbackPopupIgnoredList", arguments)
        feedbackIgnored[pkg] = true
    }
    function getBootDuration() { return fRecord("getBootDuration", arguments, 30000) }
    function bootPromotionButtonClicked() { fRecord("bootPromotionButtonClicked", arguments) }
    function getOrientation() { return fRecord("getOrientation", arguments, 0) }
    function sendDisplayAdsStats(type, a1, a2, a3, a4) { fRecord("sendDisplayAdsStats", arguments) }
    function setSettingsWindowObject() { fRecord("setSettingsWindowObject", arguments) }
    // Settings pages: devices, gamepad, preferences, phone, shortcuts.
    function setDeviceModelIndices() { fRecord("setDeviceModelIndices", arguments) }
    function setSpeakerDevice(row) { fRecord("setSpeakerDevice", arguments) }
    function setMicrophoneDevice(row) { fRecord("setMicrophoneDevice", arguments) }
    function setCameraDevice(row, name) { fRecord("setCameraDevice", arguments) }
    function getCameraDeviceInfo(row) { return fRecord("getCameraDeviceInfo", arguments, "/dev/video" + (row - 1)) }
    function isCameraSupported(row, name) { return fRecord("isCameraSupported", arguments, true) }
    function plrGamepadDetectionToggle(on) { fRecord("plrGamepadDetectionToggle", arguments) }
    function plrSetNativeGamepadMode(mode) { fRecord("plrSetNativeGamepadMode", arguments) }
    function reloadConfInAllInstances(currentOnly) { fRecord("reloadConfInAllInstances", arguments) }
    function discordSettingToggle() { fRecord("discordSettingToggle", arguments) }
    function toggleSignInOnGameLaunchPopup(on) { fRecord("toggleSignInOnGameLaunchPopup", arguments) }
    function androidSoundWhileTappingToggle(on) { fRecord("androidSoundWhileTappingToggle", arguments) }
    function setPlayerLocale(oldLocale, newLocale) {
        // What the guest would be asked, and the stored locale at that moment.
        fRecord("setPlayerLocale", [oldLocale, newLocale, uiBackend.confGetString("lkv.locale")])
    }
    function canAccessWindowsFolder() {
        fRecord("canAccessWindowsFolder", arguments)
        var folders = uiTest.confGetListString("lkv.shared_folders").split(",")
        return folders.indexOf("Documents") >= 0 || folders.indexOf("Pictures") >= 0
    }
    function setAccessWindowsFolder(on) {
        fRecord("setAccessWindowsFolder", arguments)
        uiTest.confSetListString("lkv.shared_folders", on ? "Documents,Pictures,InputMapper,LkvSharedFolder"
                                                           : "InputMapper,LkvSharedFolder")
    }
    function getDeviceProfileList() { fRecord("getDeviceProfileList", arguments) }
    function getDefaultDeviceProfile() { return fRecord("getDefaultDeviceProfile", arguments, "") }
    function setDeviceProfile(code, carrier) { fRecord("setDeviceProfile", arguments) }
    function setCustomDeviceProfile(manufacturer, brand, model, carrier) { fRecord("setCustomDeviceProfile", arguments) }
    function getRootAccessEnabled() { return fRecord("getRootAccessEnabled", arguments, true) }
    function setEnableRootAccess(on) { fRecord("setEnableRootAccess", arguments) }
    function getShortcutCombo() { return fRecord("getShortcutCombo", arguments, "") }
    function updateShortcutList() { fRecord("updateShortcutList", arguments) }
    function revertDefaultShortcuts(keys) { fRecord("revertDefaultShortcuts", [keys.slice()]) }
    function getVmName() { return fRecord("getVmName", arguments, "Pie64") }

    // Full-screen launch and the game settings page.
    function showFullScreenSetting() { return fRecord("showFullScreenSetting", arguments, false) }
    function getFullScreenSettingForApp(pkg) { return fRecord("getFullScreenSettingForApp", arguments, false) }
    function setLaunchInFullScreenForAppPkg(on) { fRecord("setLaunchInFullScreenForAppPkg", arguments) }
    function getInstalledAppsCount() {
        return fRecord("getInstalledAppsCount", arguments, plrGameSettingViewModel.apps.length > 0)
    }
    function populateFullScreenSettingModel() {
        fRecord("populateFullScreenSettingModel", arguments)
        plrGameSettingViewModel.fFill()
    }
    function clearGameSettingsModel() {
        fRecord("clearGameSettingsModel", arguments)
        plrGameSettingViewModel.clear()
    }
    function modifyFullScreenSetting(on, allApps, pkg) {
        fRecord("modifyFullScreenSetting", arguments)
        for (var i = 0; i < plrGameSettingViewModel.count; ++i)
            if (allApps || plrGameSettingViewModel.get(i).appPkg === pkg)
                plrGameSettingViewModel.setProperty(i, "isFullScreen", on)
    }
    function setAppLaunchInFullScreen(fromSettings) {
        fRecord("setAppLaunchInFullScreen", arguments)
        plrGameSettingViewModel.fSave()
    }
    function sendGameSettingsStats(packages) { fRecord("sendGameSettingsStats", arguments) }

    // The settings window and the user-data, advanced and about pages.
    function clearSettingsWindowObject() { fRecord("clearSettingsWindowObject", arguments) }
    function shortcutsEditingMode(on) { fRecord("shortcutsEditingMode", arguments) }
    function getShowGuestTouchPoints() { return fRecord("getShowGuestTouchPoints", arguments, pShowTouchPoints) }
    function getShowGuestPointerLocation() { return fRecord("getShowGuestPointerLocation", arguments, pShowPointerLocation) }
    function setEnableInputDebugging(taps, pointer) {
        fRecord("setEnableInputDebugging", arguments)
        pShowTouchPoints = taps
        pShowPointerLocation = pointer
    }
    function enableAdbAccess(on) { fRecord("enableAdbAccess", arguments) }
    function showDiskOptimizationSetting() { return fRecord("showDiskOptimizationSetting", arguments, true) }
    function computeOptimizationSpaceRequired() { return fRecord("computeOptimizationSpaceRequired", arguments, 14336) }
    function isOptimizationSpaceAvailable(mib) { return fRecord("isOptimizationSpaceAvailable", arguments, true) }
    function getDataDrive() { return fRecord("getDataDrive", arguments, "/") }
    function launchDiskOptimization(instance) { fRecord("launchDiskOptimization", arguments) }
    function removeDiskOptimizationOnboarding() { fRecord("removeDiskOptimizationOnboarding", arguments) }
    function launchDataManagerBinary(param) { fRecord("launchDataManagerBinary", arguments) }
    function checkForUpdate() { fRecord("checkForUpdate", arguments) }
    function restartPlayer() { fRecord("restartPlayer", arguments) }
    // The Display, Graphics and Performance pages inside the player.
    function isMobaCursorSupported() { return fRecord("isMobaCursorSupported", arguments, true) }
    function setMouseCursor(style) { fRecord("setMouseCursor", arguments) }
    function sendInterfaceScalingStat(scale) { fRecord("sendInterfaceScalingStat", arguments) }
    function getIsVulkanSupported() { return fRecord("getIsVulkanSupported", arguments, false) }
    function getGraphicsRendererName() { return fRecord("getGraphicsRendererName", arguments, "Software") }
    function getPgaIsHwAstcSupported() { return fRecord("getPgaIsHwAstcSupported", arguments, false) }
    function setPgaAstcConfig(mode) { fRecord("setPgaAstcConfig", arguments) }
    function instanceConfigChanged() { fRecord("instanceConfigChanged", arguments) }
    function getInstancesCount() { return fRecord("getInstancesCount", arguments, 1) }
    function enableFpsDisplay(on) { fRecord("enableFpsDisplay", arguments) }
    function enableHighFps(on) { fRecord("enableHighFps", arguments) }
    function enableVsync(on) { fRecord("enableVsync", arguments) }
}
