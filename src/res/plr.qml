// The player's main window in its first form: a frameless window with a one-pixel border, the top bar
// and side bar strips, and the black render area the render window is laid over. It tells the player
// its frame through plrBackend.setBackendUiParams and offers every function the program calls on the
// main window; those whose work comes with the top bar, side bar, dialogs, macros and ads log their
// name.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

ApplicationWindow {
    id: iAppwin
    objectName: "mainWindow"
    flags: Qt.Window | Qt.FramelessWindowHint | Qt.WindowMinMaxButtonsHint
    x: 10
    y: 10
    width: 960
    height: 540
    visible: false
    color: UiTheme.colors.primary80
    title: plrBackend.title

    property bool pCompLoaded: false
    property int pBorderWidth: 1
    property int pSidebarWidth: 32
    property int pTopbarHeight: 32
    property bool pIsBootComplete: false
    property bool pIsEcoModeEnabled: false
    property string pImageName: ""
    property string pState: ""

    function fUiShowNormal() { iAppwin.showNormal() }
    function fUiShowMaximized() { iAppwin.showMaximized() }
    function fUiShowFullscreen(showPopup) { console.debug("fUiShowFullscreen", showPopup) }
    function fSetImageName(imageName) { pImageName = imageName }
    function fUiHideBootProgressBar(showAdInfoPopup) { pIsBootComplete = true }
    function fUpdateForRawMode() { console.debug("fUpdateForRawMode") }
    function fShowRawModeWarningAfterBoot() { console.debug("fShowRawModeWarningAfterBoot") }
    function fUiShowPanControlTooltip(panKey) { console.debug("fUiShowPanControlTooltip") }
    function fChangeBootPromotion(imagePath, buttonText, buttonClickMessage) { console.debug("fChangeBootPromotion") }
    function fSetDefaultAppSpecificBootBanner(fileName, title, appDetails) { console.debug("fSetDefaultAppSpecificBootBanner") }
    function fShowChargerWarning() { console.debug("fShowChargerWarning") }
    function fToggleEcoMode(enable) { pIsEcoModeEnabled = enable }
    function fShowCheckEffectUpgrade() { console.debug("fShowCheckEffectUpgrade") }
    function fShowEffectUpgradeFinished() { console.debug("fShowEffectUpgradeFinished") }
    function fShowAllImportFailedPopup() { console.debug("fShowAllImportFailedPopup") }
    function fShowImportFolderUnsupportedPopup() { console.debug("fShowImportFolderUnsupportedPopup") }
    function fShowImportSuccessPopup() { console.debug("fShowImportSuccessPopup") }
    function fShowPartialImportFailedPopup() { console.debug("fShowPartialImportFailedPopup") }
    function fShowInstallApkFailureMsg() { console.debug("fShowInstallApkFailureMsg") }
    function fShowMultipleCameraDetectedPrompt() { console.debug("fShowMultipleCameraDetectedPrompt") }
    function fShowMemoryTrimmedToast(mbMemory) { console.debug("fShowMemoryTrimmedToast") }
    function fTranslatedImageResponse(success) { console.debug("fTranslatedImageResponse") }
    function fShowAirplaneSettingChangedToast(airplaneModeEnabled) { console.debug("fShowAirplaneSettingChangedToast") }
    function fShowQuestNotificationWindow(notificationJson, contentTitle, contentText, buttonText, showRewardsCenterRedDot) {
        console.debug("fShowQuestNotificationWindow")
    }
    function fCreateFlePopup(packageName, instance) { console.debug("fCreateFlePopup") }
    function fShowFlePopup(store, packageName, extraData, source, instance) { console.debug("fShowFlePopup") }
    function fCloseFlePopup() { console.debug("fCloseFlePopup") }
    function fOpenLaunchLvxWindow() { console.debug("fOpenLaunchLvxWindow") }
    function fGamepadDetectionMessage() { console.debug("fGamepadDetectionMessage") }
    function fCloseAllChildWindows() { console.debug("fCloseAllChildWindows") }
    function fUiEnableMouseCursorLock(enabled) { console.debug("fUiEnableMouseCursorLock") }
    function fShowGameControlsUpdatedInfo(articleKey) { console.debug("fShowGameControlsUpdatedInfo") }
    function fOpenSettingsWindow() { console.debug("fOpenSettingsWindow") }
    function fOpenSyncOperationsWindow() { console.debug("fOpenSyncOperationsWindow") }
    function fOpenScreenTranslateWindow() { console.debug("fOpenScreenTranslateWindow") }
    function fOpenMacroManagerWindow() { console.debug("fOpenMacroManagerWindow") }
    function fToggleMacroPause() { console.debug("fToggleMacroPause") }
    function fDestroyMacroManagerWindow() { console.debug("fDestroyMacroManagerWindow") }
    function fCloseMacroManagerWindow() { console.debug("fCloseMacroManagerWindow") }
    function fStopMacro() { console.debug("fStopMacro") }
    function fImportMacros() { console.debug("fImportMacros") }
    function fShowMacroMessageToast(code) { console.debug("fShowMacroMessageToast") }
    function fTopbarMacroControlVisibility(visible, isMacroRecording, enableTimer) { console.debug("fTopbarMacroControlVisibility") }
    function fTopbarMacroControlNameUpdate(macroName, dependentName) { console.debug("fTopbarMacroControlNameUpdate") }
    function fTopbarMacroControlIterationUpdate(count) { console.debug("fTopbarMacroControlIterationUpdate") }
    function fShowMacroImportSuccessToast(code, count) { console.debug("fShowMacroImportSuccessToast") }
    function fUpdateSyncUiState(visible, source) { console.debug("fUpdateSyncUiState") }
    function fPauseResumeSync() { console.debug("fPauseResumeSync") }
    function fCloseSyncWindow() { console.debug("fCloseSyncWindow") }
    function fCloseAdComponents() { console.debug("fCloseAdComponents") }
    function fSetAdUrlAndSize(url, width, height, location) { console.debug("fSetAdUrlAndSize") }
    function fRunJsFunctionInWebView(script, adSlot) { console.debug("fRunJsFunctionInWebView") }
    function fUpdateWebViewSize(width, height, location) { console.debug("fUpdateWebViewSize") }
    function fShowAdsInfoPrompt(showBootAdsInfo) { console.debug("fShowAdsInfoPrompt") }

    Rectangle {
        id: iTopbar
        objectName: "topbar"
        x: pBorderWidth
        y: pBorderWidth
        width: parent.width - 2 * pBorderWidth
        height: pTopbarHeight
        color: UiTheme.colors.primary90
        Text {
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: plrBackend.title + (iAppwin.pImageName !== "" ? "  ·  " + iAppwin.pImageName : "")
            color: UiTheme.colors.primary10
            font: UiTheme.fonts.titleSmall
        }
        Text {
            objectName: "stateText"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: iAppwin.pState + "   " + plrBackend.version
            color: UiTheme.colors.primary30
            font: UiTheme.fonts.bodySmall
        }
    }

    Row {
        x: pBorderWidth
        y: pBorderWidth + pTopbarHeight
        width: parent.width - 2 * pBorderWidth
        height: parent.height - pTopbarHeight - 2 * pBorderWidth

        Rectangle {
            id: iGlContainer
            objectName: "iGlContainer"
            width: parent.width - iSidebar.width
            height: parent.height
            color: UiTheme.colors.black
            // Shown until the guest's first frame covers the render area.
            Column {
                anchors.centerIn: parent
                spacing: 10
                visible: !iAppwin.pIsBootComplete
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: uiBackend.productName
                    color: UiTheme.colors.primary30
                    font: UiTheme.fonts.titleLarge
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: iAppwin.pState !== "" ? iAppwin.pState + " ..." : ""
                    color: UiTheme.colors.accentHover
                    font: UiTheme.fonts.bodyLarge
                }
            }
        }

        Rectangle {
            id: iSidebar
            objectName: "sidebar"
            width: pSidebarWidth
            height: parent.height
            color: UiTheme.colors.primary90
            function fCloseAllPopupsOnOrientationChange() { console.debug("fCloseAllPopupsOnOrientationChange") }
        }
    }

    // The window's one-pixel border, above everything.
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: pBorderWidth
        border.color: UiTheme.colors.primary50
        z: 100
    }

    Component.onCompleted: {
        plrBackend.setBackendUiParams(pBorderWidth, pTopbarHeight + pBorderWidth, pBorderWidth + pSidebarWidth,
                                      pBorderWidth, 244)
        pCompLoaded = true
    }
}
