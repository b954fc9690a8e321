// The player's main window: a frameless window with a border, the top bar above the content row and
// the side bar to its right. The content row holds the render area (which the render window is laid
// over), with a slot for an ad on each side, and the boot screen over it until Android has booted.
// It tells the player its frame through plrBackend.setBackendUiParams, owns the dialogs, pop-ups and
// the settings window of the player (made on first use) and offers every function the program calls on
// the main window.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import UiDialogWindow 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0
import SettingElementModel 1.0
import SettingElementModelList 1.0
import "MnsManagerPlacement.js" as Placement
import "UiWindowPlacement.js" as WindowPlacement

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
    readonly property bool pIsFullScreen: visibility === Window.FullScreen
    readonly property bool pIsMaximized: visibility === Window.Maximized
    property int pBorderWidth: pIsFullScreen ? 0 : 1
    property int pSidebarWidth: 32
    property int pTopbarHeight: 32
    property bool pIsEcoModeEnabled: false
    property bool pIsSidebarVisible: uiBackend.confGetInstanceBool("show_sidebar")
    property bool pSidebarVisibleBeforeFullscreen: true
    property bool pIsMacroRunning: false
    property bool pIsMacroRecording: false
    property bool pIsMacroPause: false
    property bool pIsRawMode: false
    property bool pIsBootComplete: false
    // What the boot screen shows besides its progress, kept here so that a call made before the
    // boot screen has loaded is not lost: the promotion (picture, button, click message) and the
    // launched app's banner (picture, name, details).
    property var pBootPromotion: ["", "", ""]
    property var pBootAppBanner: ["", "", ""]
    property string pArticleKey: ""
    property string pImageName: ""
    property string pState: ""
    readonly property bool pIsPartnerEdition: uiBackend.oem === "ravo5"
    // Windows made on first use.
    property QtObject pSettingsWindow: null
    property Window pLoadingScreen: null
    property Window pFullScreenPopup: null
    property Window pMacroManagerWindow: null
    // The macro the top bar shows as playing; the manager window is given it and kept current.
    property string pRunningMacroName: ""
    onPRunningMacroNameChanged: if (pMacroManagerWindow) pMacroManagerWindow.pRunningMacroName = pRunningMacroName
    property Window pSyncOperationsWindow: null
    property QtObject pFlePopup: null
    property Window pNotificationBar: null
    property Window pScreenTranslateWindow: null
    property Window pToast: null
    property Window pLauncherWindow: null
    property QtObject pInstallFailurePrompt: null
    property QtObject pImportResultPrompt: null
    property QtObject pGamepadPrompt: null
    property QtObject pLaunchLvxWindow: null
    property QtObject pControlsUpdatedPrompt: null
    property QtObject pCameraPrompt: null
    property QtObject pAdsInfoPrompt: null
    property QtObject pAdsReenablePrompt: null
    property QtObject pChargerWarningPrompt: null

    // The pages of the settings window, in their order. Every page learns that the player opened it.
    property SettingElementModelList pSettingsItems: SettingElementModelList {
        SettingElementModel {
            pButtonText: qsTr("Performance")
            pQmlSource: "UiPerformanceSetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr", "pVmName": plrBackend.getVmName() })
        }
        SettingElementModel {
            pButtonText: qsTr("Display")
            pQmlSource: "UiDisplaySetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr" })
        }
        SettingElementModel {
            pButtonText: qsTr("Graphics")
            pQmlSource: "UiGraphicsSetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr", "pVmName": plrBackend.getVmName() })
        }
        SettingElementModel {
            pButtonId: "gameSettings"
            pButtonText: qsTr("Game settings")
            pQmlSource: "PlrGameSetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr" })
        }
        SettingElementModel {
            pButtonText: qsTr("Devices")
            pQmlSource: "PlrAudioSetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr" })
        }
        SettingElementModel {
            pButtonText: qsTr("Gamepad")
            pQmlSource: "PlrGamepadSetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr" })
        }
        SettingElementModel {
            pButtonText: qsTr("Preferences")
            pQmlSource: "PlrPreferencesSetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr" })
        }
        SettingElementModel {
            pButtonText: qsTr("Phone")
            pQmlSource: "PlrDeviceSetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr" })
        }
        SettingElementModel {
            pButtonId: "shortcuts"
            pButtonText: qsTr("Shortcuts")
            pQmlSource: "PlrShortcutsSetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr" })
        }
        SettingElementModel {
            pButtonText: qsTr("User data")
            pQmlSource: "PlrUserDataSetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr" })
            pShowRedDot: plrBackend.pDiskOptimizationOnboarding
        }
        SettingElementModel {
            pButtonText: qsTr("Advanced")
            pQmlSource: "PlrAdvancedSetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr" })
        }
        SettingElementModel {
            pButtonText: qsTr("About")
            pQmlSource: "PlrAboutSetting.qml"
            pComponentArgs: ({ "pParentWindow": "plr" })
        }
    }

    // ---- The frame ----

    // The margins the QML frame takes round the render area: left, top, right, bottom.
    function fRenderMargins(sidebarShown) {
        var border = pBorderWidth
        var top = border + (pIsFullScreen ? 0 : pTopbarHeight) + iTopAd.height
        var right = border + (sidebarShown && !pIsFullScreen ? pSidebarWidth : 0) + iRightAd.width
        return [border + iLeftAd.width, top, right, border + iBottomAd.height]
    }
    // Tells the player the frame round the render area with the side bar shown or not, and the
    // narrowest the window may get: room for six top-bar buttons (and the title) besides the border.
    // Full screen has no frame and no title to keep.
    function fSetUiParams(sidebarShown) {
        if (pIsFullScreen) {
            plrBackend.setBackendUiParams(0, 0, 0, 0, 6 * pTopbarHeight + 2 * pBorderWidth)
            return
        }
        var m = fRenderMargins(sidebarShown)
        plrBackend.setBackendUiParams(m[0], m[1], m[2], m[3], 6 * pTopbarHeight + 50 + 2 * pBorderWidth)
    }
    function fStoreSetting(setter, key, value) { iSettingStore.fStore(setter, key, value) }
    PlrSettingStore {
        id: iSettingStore
        onNotSaved: fShowToast(pNotSavedText)
    }

    function fOpenSidebar() {
        pIsSidebarVisible = true
        fSetUiParams(true)
        if (!pIsMaximized && !pIsFullScreen)
            iAppwin.width += pSidebarWidth
        fStoreSetting("confSetInstanceBool", "show_sidebar", true)
        plrBackend.onSidebarVisibilityChanged()
        iTopbar.fReloadTopbarElements()
    }
    function fCloseSidebar() {
        pIsSidebarVisible = false
        fSetUiParams(false)
        if (!pIsMaximized && !pIsFullScreen)
            iAppwin.width -= pSidebarWidth
        fStoreSetting("confSetInstanceBool", "show_sidebar", false)
        plrBackend.onSidebarVisibilityChanged()
        iTopbar.fReloadTopbarElements()
    }
    // The player follows every change of the frame (full screen, ad slots).
    readonly property var pMargins: fRenderMargins(pIsSidebarVisible)
    onPMarginsChanged: if (pCompLoaded) fSetUiParams(pIsSidebarVisible)
    onPIsFullScreenChanged: {
        if (pIsFullScreen)
            pSidebarVisibleBeforeFullscreen = pIsSidebarVisible
        else if (pFullScreenPopup)
            pFullScreenPopup.close()
    }

    // ---- Functions the program calls ----

    // ---- Window state: normal, maximized, full screen ----
    // The normal window's geometry, kept while maximized or in full screen and put back after.
    property rect pNormalGeometry: Qt.rect(0, 0, 0, 0)
    property bool pCheckMaximizedSize: false
    function fSaveNormalGeometry() {
        if (visibility === Window.Windowed)
            pNormalGeometry = Qt.rect(x, y, width, height)
    }
    function fUiShowNormal() {
        pCheckMaximizedSize = false
        iAppwin.showNormal()
        if (pNormalGeometry.width > 0) {
            iAppwin.x = pNormalGeometry.x
            iAppwin.y = pNormalGeometry.y
            iAppwin.width = pNormalGeometry.width
            iAppwin.height = pNormalGeometry.height
        }
        plrBackend.onRestoreOrientation()
    }
    function fUiShowMaximized() {
        fSaveNormalGeometry()
        pCheckMaximizedSize = true
        iAppwin.showMaximized()
        fCheckMaximizedSize()
    }
    function fUiShowFullscreen(showPopup) {
        fSaveNormalGeometry()
        pCheckMaximizedSize = false
        // Not showFullScreen(): it also asks for the focus, which the key's window (the macro manager)
        // would lose to the main window for good.
        iAppwin.visibility = Window.FullScreen
        if (showPopup)
            fShowFullScreenPopup()
    }
    // How to leave full screen, and the front app's launch-in-full-screen switch.
    function fShowFullScreenPopup() {
        if (pFullScreenPopup)
            pFullScreenPopup.close()
        var component = Qt.createComponent("qrc:/PlrFullScreenPopup.qml")
        if (component.status !== Component.Ready) {
            console.debug("fShowFullScreenPopup: " + component.errorString())
            return
        }
        pFullScreenPopup = component.createObject(iAppwin, { transientParent: iAppwin })
        // The window turns full screen after this call: the note goes over the screen it fills.
        pFullScreenPopup.fPlaceOver(iAppwin.screen)
        pFullScreenPopup.show()
    }
    // A maximized window as large as the whole screen (the work area was not kept free) leaves room
    // for the taskbar.
    function fCheckMaximizedSize() {
        if (!pCheckMaximizedSize || visibility !== Window.Maximized)
            return
        if (width === Screen.width && height === Screen.height) {
            pCheckMaximizedSize = false
            plrBackend.setMainWindowGeometryOnMaximized(x, y, width, height)
        }
    }
    onWidthChanged: fCheckMaximizedSize()
    onHeightChanged: fCheckMaximizedSize()
    onVisibilityChanged: {
        plrBackend.setWindowMinimizedState(visibility === Window.Minimized)
        // Maximized or restored by the window manager as well; full screen keeps the flag.
        if (visibility === Window.Maximized || visibility === Window.Windowed)
            plrBackend.setWindowMaximizedState(visibility === Window.Maximized)
        fCheckMaximizedSize()
    }
    function fSetImageName(imageName) { pImageName = imageName }
    function fUiHideBootProgressBar(showAdInfoPopup) {
        if (iBootLoader.item)
            iBootLoader.item.fBootCompleted(Date.now())
        pIsBootComplete = true
        if (showAdInfoPopup)
            pAdsReenablePrompt = fOpenDialog(pAdsReenablePrompt, iAdsReenableComponent, {})
    }
    function fUpdateForRawMode() { pIsRawMode = true }
    // Android came up limited to one CPU core: the player's warning, once; it is not offered again.
    function fShowRawModeWarningAfterBoot() {
        fStoreSetting("confSetBool", "lkv.show_raw_mode_warning", false)
        plrBackend.showRawModeWarningPopup()
    }
    function fUiShowPanControlTooltip(panKey) { fShowToast(qsTr("Press %1 to turn mouse look on or off").arg(panKey)) }
    function fChangeBootPromotion(imagePath, buttonText, buttonClickMessage) {
        pBootPromotion = [imagePath, buttonText, buttonClickMessage]
        if (iBootLoader.item)
            iBootLoader.item.fChangeBootPromotion(imagePath, buttonText, buttonClickMessage)
    }
    function fSetDefaultAppSpecificBootBanner(fileName, title, appDetails) {
        pBootAppBanner = [fileName, title, appDetails]
    }
    // The computer runs on battery (only one player shows it until the charger is back). The user
    // may have switched the warning off, and it comes at most once a day.
    function fShowChargerWarning() {
        if (pChargerWarningPrompt) {
            pChargerWarningPrompt.requestActivate()
            return
        }
        if (!plrBackend.isChargerWarningRequired())
            return
        pChargerWarningPrompt = fOpenDialog(pChargerWarningPrompt, iChargerWarningComponent, {})
        plrBackend.sendPopupStats("charger_warning", "impression")
    }
    function fToggleEcoMode(enable) { pIsEcoModeEnabled = enable }
    // Creator effects: the look for new ones has started, and new ones for the app in front have arrived.
    function fShowCheckEffectUpgrade() { fShowToast(qsTr("Looking for new creator effects...")) }
    function fShowEffectUpgradeFinished() { fShowToast(qsTr("New creator effects are ready")) }
    // The outcome of files handed to the guest: a toast when all arrived, a dialog otherwise (one at a
    // time: a later outcome replaces the texts of the one shown).
    function fShowImportResult(title, description) {
        if (pImportResultPrompt) {
            pImportResultPrompt.title = title
            pImportResultPrompt.pDescription = description
        }
        pImportResultPrompt = fOpenDialog(pImportResultPrompt, iImportResultComponent,
                                          { title: title, pDescription: description })
    }
    function fShowAllImportFailedPopup() {
        fShowImportResult(qsTr("Import failed"), qsTr("The files could not be imported. Please try again."))
    }
    function fShowImportFolderUnsupportedPopup() {
        fShowImportResult(qsTr("Folders cannot be imported"),
                          qsTr("Drop the files themselves to import them; folders are not supported."))
    }
    function fShowImportSuccessPopup() { fShowToast(qsTr("Files imported successfully")) }
    function fShowPartialImportFailedPopup() {
        fShowImportResult(qsTr("Some files were not imported"),
                          qsTr("Some of the files could not be imported. Please try them again."))
    }
    function fShowInstallApkFailureMsg() {
        pInstallFailurePrompt = fOpenDialog(pInstallFailurePrompt, iInstallFailureComponent, {})
    }
    // Not over the settings window, where the user may be choosing the camera already.
    function fShowMultipleCameraDetectedPrompt() {
        if (pCameraPrompt || pSettingsWindow || !uiBackend.confGetBool("lkv.show_camera_detection_message"))
            return
        pCameraPrompt = fOpenDialog(pCameraPrompt, iCameraComponent, {})
    }
    function fShowMemoryTrimmedToast(mbMemory) { fShowToast(qsTr("%1 MB memory freed up").arg(mbMemory)) }
    // The translation asked for by the open translation window has answered.
    function fTranslatedImageResponse(success) {
        if (pScreenTranslateWindow)
            pScreenTranslateWindow.fShowResponse(success)
    }
    function fShowAirplaneSettingChangedToast(airplaneModeEnabled) {
        iSidebar.fToggleAirplaneModeSetting(airplaneModeEnabled)
        fShowToast(airplaneModeEnabled ? qsTr("Airplane Mode On") : qsTr("Airplane Mode Off"))
    }
    // In use, but not on disk: the next start has the mode as it was.
    function fShowAirplaneSettingNotSavedToast(airplaneModeEnabled) {
        iSidebar.fToggleAirplaneModeSetting(airplaneModeEnabled)
        fShowToast(airplaneModeEnabled ? qsTr("Airplane Mode On, but the setting could not be saved.")
                                       : qsTr("Airplane Mode Off, but the setting could not be saved."))
    }
    // An app notification's bar along the top of the content; one at a time, a second one while a bar
    // is open is not shown.
    function fShowQuestNotificationWindow(notificationJson, contentTitle, contentText, buttonText, showRewardsCenterRedDot) {
        if (showRewardsCenterRedDot)
            iTopbar.pShowRewardCenterRedDot = true
        if (pNotificationBar)
            return
        pNotificationBar = iNotificationBarComponent.createObject(iAppwin, {
            pNotificationJson: notificationJson, pContentTitle: contentTitle, pContentText: contentText,
            pButtonText: buttonText })
        pNotificationBar.show()
    }
    // The store-install popup: prepared for an "installApp" start, shown when a store request needs
    // the user first; its install button sends that request. One popup at a time.
    function fCreateFlePopup(packageName, instance) {
        if (pFlePopup)
            pFlePopup.fDismiss()
        var component = Qt.createComponent("qrc:/PlrLaunchAppWindow.qml")
        if (component.status !== Component.Ready) {
            console.warn("fCreateFlePopup: no popup: " + component.errorString())
            return
        }
        pFlePopup = component.createObject(iAppwin, { transientParent: iAppwin })
        if (pFlePopup)
            pFlePopup.loadWindow(packageName, instance)
    }
    function fShowFlePopup(store, packageName, extraData, source, instance) {
        // A popup prepared for this package keeps its card; any other makes way.
        if (!pFlePopup || pFlePopup.pAppPackage !== String(packageName).replace(/"/g, ""))
            fCreateFlePopup(packageName, instance)
        if (!pFlePopup)
            return
        pFlePopup.pStoreRequest = [store, packageName, extraData, source]
        pFlePopup.x = iAppwin.x + Math.round((iAppwin.width - pFlePopup.width) / 2)
        pFlePopup.y = iAppwin.y + Math.round((iAppwin.height - pFlePopup.height) / 2)
        pFlePopup.show()
        pFlePopup.raise()
        pFlePopup.requestActivate()
    }
    function fCloseFlePopup() {
        if (pFlePopup)
            pFlePopup.fDismiss()
    }
    // The launcher product's introduction, the first time the guest asks to open the product.
    function fOpenLaunchLvxWindow() {
        var component = Qt.createComponent("qrc:/PlrLaunchLvxWindow.qml")
        if (component.status !== Component.Ready) {
            console.warn("fOpenLaunchLvxWindow: " + component.errorString())
            return
        }
        pLaunchLvxWindow = fOpenDialog(pLaunchLvxWindow, component, {})
    }
    function fGamepadDetectionMessage() {
        if (uiBackend.confGetBool("lkv.show_gamepad_detection_message"))
            pGamepadPrompt = fOpenDialog(pGamepadPrompt, iGamepadComponent, {})
    }
    function fCloseAllChildWindows() {
        iSidebar.fCloseAllPopups()
        if (pImportResultPrompt)
            pImportResultPrompt.close()
        var windows = [pSettingsWindow, pFullScreenPopup, pFlePopup, pInstallFailurePrompt, pGamepadPrompt, pControlsUpdatedPrompt, pCameraPrompt,
                       pAdsInfoPrompt, pAdsReenablePrompt, iTopbar.pCloseDialog, iTopbar.pFeedbackDialog,
                       iTopbar.pMenu, iTopbar.pHelpMenu, pNotificationBar, pLaunchLvxWindow, pSyncOperationsWindow,
                       pChargerWarningPrompt, pScreenTranslateWindow]
        for (var i = 0; i < windows.length; ++i)
            if (windows[i])
                windows[i].close()
    }
    // The key-mapping editor lies over the whole player window and shows the game through itself, so a
    // tool window between the two would show through it while the editor took its clicks. The tool
    // windows step aside (hidden, kept as they are) while the editor is open and come back in front when
    // it closes; a manager opened meanwhile (at the end of a macro) waits hidden until then.
    property var pWindowsAside: null
    function fToolWindows() { return [pMacroManagerWindow, pSyncOperationsWindow, pScreenTranslateWindow, pSettingsWindow] }
    function fSetToolWindowsAside(aside) {
        var windows = fToolWindows()
        if (aside) {
            var kept = pWindowsAside ? pWindowsAside : []
            for (var i = 0; i < windows.length; ++i) {
                if (windows[i] && windows[i].visible && kept.indexOf(windows[i]) < 0) {
                    windows[i].visible = false
                    kept.push(windows[i])
                }
            }
            pWindowsAside = kept
            return
        }
        var back = pWindowsAside ? pWindowsAside : []
        pWindowsAside = null
        // Only the windows that are still open: one closed meanwhile is gone.
        for (var j = 0; j < back.length; ++j)
            if (windows.indexOf(back[j]) >= 0)
                WindowPlacement.fShowOver(back[j], null)
    }
    function fUiEnableMouseCursorLock(enabled) { iSidebar.pIsCursorLocked = enabled }
    function fShowGameControlsUpdatedInfo(articleKey) {
        pArticleKey = articleKey
        pControlsUpdatedPrompt = fOpenDialog(pControlsUpdatedPrompt, iControlsUpdatedComponent, {})
    }
    // The menu's Settings marks the settings window as coming (the main window's loss of the focus to it
    // is not the user leaving the game); the mark goes once the window has the focus, or is gone.
    function fOpenSettingsWindow() {
        if (pSettingsWindow) {
            pSettingsWindow.raise()
            pSettingsWindow.requestActivate()
            fEndSettingWindowInitializing(pSettingsWindow)
            return
        }
        var component = Qt.createComponent("qrc:/UiSettingsWindow.qml")
        if (component.status !== Component.Ready) {
            console.debug("fOpenSettingsWindow: no settings window: " + component.errorString())
            fEndSettingWindowInitializing(null)
            return
        }
        pSettingsWindow = component.createObject(iAppwin, { transientParent: iAppwin, pSettingsItems: pSettingsItems,
                                                            pParentWindow: "plr", pIsEcoModeEnabled: pIsEcoModeEnabled })
        if (!pSettingsWindow) {
            fEndSettingWindowInitializing(null)
            return
        }
        plrBackend.setSettingsWindowObject()
        fKeepPlaceOnClose(pSettingsWindow, "settings_win")
        fShowWhereLeft(pSettingsWindow, "settings_win")
        fEndSettingWindowInitializing(pSettingsWindow)
    }
    function fEndSettingWindowInitializing(window) {
        if (!plrBackend.pSettingWindowInitializing)
            return
        if (!window || window.active) {
            plrBackend.pSettingWindowInitializing = false
            return
        }
        var done = function() {
            if (window.active || !window.visible) {
                plrBackend.pSettingWindowInitializing = false
                window.activeChanged.disconnect(done)
                window.visibleChanged.disconnect(done)
            }
        }
        window.activeChanged.connect(done)
        window.visibleChanged.connect(done)
    }
    // A window of the player's opens where the user last left it (the instance keys "<key>_x", "<key>_y"
    // and "<key>_screen", relative to that screen, else the main window's), else over the main window;
    // whole on its screen either way.
    function fShowWhereLeft(w, key) {
        var x = uiBackend.confGetInstanceI32(key + "_x"), y = uiBackend.confGetInstanceI32(key + "_y")
        if (x === -1 || y === -1)
            return WindowPlacement.fShowOver(w, iAppwin)
        var s = iAppwin.screen, name = uiBackend.confGetInstanceString(key + "_screen")
        for (var i = 0; i < Qt.application.screens.length; ++i)
            if (Qt.application.screens[i].name === name)
                s = Qt.application.screens[i]
        w.x = s.virtualX + x
        w.y = s.virtualY + y
        WindowPlacement.fKeepInside(w, s)
        return WindowPlacement.fShowOver(w, null)
    }
    // Its place kept as it closes (a close it refuses keeps nothing), committed for these keys alone.
    function fKeepPlaceOnClose(w, key) {
        w.closing.connect(function(close) {
            var s = w.screen
            if (!close.accepted || !s || !w.visible)
                return
            uiBackend.confSetInstanceI32(key + "_x", w.x - s.virtualX)
            uiBackend.confSetInstanceI32(key + "_y", w.y - s.virtualY)
            uiBackend.confSetInstanceString(key + "_screen", s.name)
            uiBackend.confCommitInstanceKeys([key + "_x", key + "_y", key + "_screen"])
        })
    }
    // The sync window: one at a time, only while the side bar's sync button is enabled; it knows
    // whether this instance drives others now, and goes when it closes.
    // A window asked for while it is open comes to the front with the focus, shown again if it is
    // hidden (one stepped aside for the key-mapping editor stays so).
    function fRaiseOpenWindow(w) {
        if (pWindowsAside && pWindowsAside.indexOf(w) >= 0)
            return w
        return WindowPlacement.fShowOver(w, null)
    }
    function fOpenSyncOperationsWindow() {
        if (pSyncOperationsWindow)
            return fRaiseOpenWindow(pSyncOperationsWindow)
        if (!iSidebar.fIsEnabled("sync") || typeof mnsBackend === "undefined"
                || typeof mnsSyncViewModel === "undefined")
            return null
        var component = Qt.createComponent("qrc:/MnsSyncOperationWindow.qml")
        if (component.status !== Component.Ready) {
            console.debug("fOpenSyncOperationsWindow: " + component.errorString())
            return null
        }
        var w = component.createObject(iAppwin, { transientParent: iAppwin, pIsSyncActive: iSidebar.pIsSyncRunning })
        if (!w)
            return null
        w.closing.connect(function() { if (iAppwin.pSyncOperationsWindow === w) iAppwin.pSyncOperationsWindow = null })
        pSyncOperationsWindow = w
        fKeepPlaceOnClose(w, "sync_win")
        return fShowWhereLeft(w, "sync_win")
    }
    // The screen translation over the render area, one at a time. The game's picture is grabbed before
    // the window shows, so the window is not in it.
    function fOpenScreenTranslateWindow() {
        if (pScreenTranslateWindow) {
            pScreenTranslateWindow.raise()
            pScreenTranslateWindow.requestActivate()
            return pScreenTranslateWindow
        }
        var component = Qt.createComponent("qrc:/PlrScreenTranslateWindow.qml")
        if (component.status !== Component.Ready) {
            console.warn("fOpenScreenTranslateWindow: " + component.errorString())
            return null
        }
        var area = iGlContainer.mapToGlobal(0, 0)
        var w = component.createObject(iAppwin, { transientParent: iAppwin, x: area.x, y: area.y,
                                                  width: iGlContainer.width, height: iGlContainer.height })
        if (!w)
            return null
        w.closing.connect(function() { if (iAppwin.pScreenTranslateWindow === w) iAppwin.pScreenTranslateWindow = null })
        pScreenTranslateWindow = w
        w.fTranslate()
        // With the keyboard: Escape closes it.
        w.show()
        w.requestActivate()
        return w
    }
    // The macro manager: one at a time, not while a recording runs; placed where it was last, on the
    // screen it was on, at least 360 pixels high.
    function fOpenMacroManagerWindow() {
        if (pMacroManagerWindow)
            return fRaiseOpenWindow(pMacroManagerWindow)
        if (typeof mnsBackend === "undefined" || !iSidebar.pIsMacroBtnEnabled)
            return null
        if (!mnsBackend.onOpenMacroManagerWindow()) {
            fShowToast(qsTr("Please stop the recording first"))
            return null
        }
        var component = Qt.createComponent("qrc:/MnsMacroManagerWindow.qml")
        if (component.status !== Component.Ready) {
            console.debug("fOpenMacroManagerWindow: " + component.errorString())
            return null
        }
        var props = Placement.fPlacement(uiBackend.confGetInstanceI32("macro_win_x"), uiBackend.confGetInstanceI32("macro_win_y"),
                                         uiBackend.confGetInstanceI32("macro_win_height"),
                                         uiBackend.confGetInstanceString("macro_win_screen"),
                                         Qt.application.screens, iAppwin.screen)
        var saved = props.x !== undefined
        props.pRunningMacroName = pRunningMacroName
        // It belongs to the player: in front of it, also when a key opened it.
        props.transientParent = iAppwin
        pMacroManagerWindow = component.createObject(null, props)
        pMacroManagerWindow.stopMacro.connect(iTopbar.fStopMacro)
        pMacroManagerWindow.pauseMacro.connect(function() { iTopbar.fToggleMacroPause(false) })
        pMacroManagerWindow.closing.connect(function() { iAppwin.pMacroManagerWindow = null })
        // No place of its own yet: over the player, centred on it.
        if (pWindowsAside) {
            if (!saved)
                WindowPlacement.fCentreOn(pMacroManagerWindow, iAppwin)
            pWindowsAside.push(pMacroManagerWindow)
        } else {
            WindowPlacement.fShowOver(pMacroManagerWindow, saved ? null : iAppwin)
        }
        pMacroManagerWindow.fAdjustLocation()
        return pMacroManagerWindow
    }
    function fToggleMacroPause() {
        pIsMacroPause = !pIsMacroPause
        iTopbar.pIsMacroPaused = pIsMacroPause
    }
    function fDestroyMacroManagerWindow() {
        if (!pMacroManagerWindow)
            return
        var w = pMacroManagerWindow
        pMacroManagerWindow = null
        w.fOnCloseOperation()
        w.fSaveMacroWindowGeometry()
        w.destroy()
    }
    function fCloseMacroManagerWindow() {
        if (pMacroManagerWindow)
            pMacroManagerWindow.close()
    }
    function fStopMacro() { iTopbar.fStopMacro() }
    function fImportMacros() {
        if (pMacroManagerWindow)
            pMacroManagerWindow.fImportMacros()
    }
    function fShowMacroMessageToast(code) {
        if (pMacroManagerWindow)
            pMacroManagerWindow.fShowMacroMessageToast(code)
    }
    // A failure the user must hear of even with the macro manager closed.
    function fShowMacroErrorToast(text) {
        // A hidden manager (during a recording) shows nothing: the player's window tells it then.
        if (pMacroManagerWindow && pMacroManagerWindow.visible)
            pMacroManagerWindow.fShowToast(text, true)
        else
            fShowToast(text)
    }
    // The macro that records or plays is the window's state: the top bar shows it from these properties
    // whenever it is drawn, however early the macro began.
    function fTopbarMacroControlVisibility(visible, isMacroRecording, enableTimer) {
        pIsMacroRecording = visible && isMacroRecording
        pIsMacroRunning = visible
        if (!visible)
            fForgetRunningMacro()
    }
    // A recording or playback that ended, however it ended, leaves no running macro behind: the
    // manager's row of it offers Play again, also in a manager opened later.
    function fForgetRunningMacro() {
        pIsMacroRunning = false
        pIsMacroRecording = false
        pIsMacroPause = false
        pRunningMacroName = ""
        iTopbar.pIsMacroPaused = false
        iTopbar.pMacroName = ""
        iTopbar.pMacroDependentName = ""
        iTopbar.pMacroIteration = 0
    }
    function fTopbarMacroControlNameUpdate(macroName, dependentName) {
        pRunningMacroName = macroName
        iTopbar.pMacroName = macroName
        iTopbar.pMacroDependentName = dependentName
        iTopbar.fReloadTopbarElements()
    }
    function fTopbarMacroControlIterationUpdate(count) {
        iTopbar.pMacroIteration = count
        iTopbar.fReloadTopbarElements()
    }
    function fShowMacroImportSuccessToast(code, count) {
        if (pMacroManagerWindow)
            pMacroManagerWindow.fShowMacroImportSuccessToast(code, count)
    }
    // The sync started or ended here: as its source (top bar with pause and stop, active sync icon) or
    // as a target (top bar without them; no sync window of its own meanwhile). A new sync is not paused.
    function fUpdateSyncUiState(visible, source) {
        var syncing = visible === true
        var isSource = source === true
        iTopbar.pIsSyncSource = isSource
        iTopbar.pIsSyncPaused = false
        iTopbar.pIsSyncRunning = syncing
        iSidebar.pIsSyncAllowed = isSource || !syncing
        iSidebar.pIsSyncRunning = isSource && syncing
        if (pSyncOperationsWindow)
            pSyncOperationsWindow.fSetSyncState(visible)
    }
    function fPauseResumeSync() { iTopbar.pIsSyncPaused = !iTopbar.pIsSyncPaused }
    function fCloseSyncWindow() {
        if (pSyncOperationsWindow)
            pSyncOperationsWindow.close()
    }
    // The top bar's stop: through the open sync window, which shows the sync as ended at once.
    function fStopSyncOperations() {
        if (pSyncOperationsWindow)
            pSyncOperationsWindow.fSyncStopped()
        else if (typeof mnsBackend !== "undefined")
            mnsBackend.onSyncStopped()
    }
    // ---- Banner slots ----
    function fAdSlot(location) {
        switch (String(location)) {
        case "left": return iLeftAd
        case "right": return iRightAd
        case "top": return iTopAd
        case "bottom": return iBottomAd
        }
        return null
    }
    // Empties all four slots.
    function fCloseAdComponents() {
        for (const slot of [iLeftAd, iRightAd, iTopAd, iBottomAd])
            slot.source = ""
    }
    // The side's slot is made on its first page; the page shows once it has reported its size.
    function fSetAdUrlAndSize(url, width, height, location) {
        var slot = fAdSlot(location)
        if (!slot)
            return
        if (slot.source == "")
            slot.source = "PlrAdSlot.qml"
        if (!slot.item) {
            console.warn("fSetAdUrlAndSize: no banner slot")
            return
        }
        slot.item.pAdWidth = width
        slot.item.pAdHeight = height
        slot.item.pWebViewUrl = url
    }
    // Runs the script in the page of that side, when it has one.
    function fRunJsFunctionInWebView(script, adSlot) {
        var slot = fAdSlot(adSlot)
        if (slot && slot.item)
            slot.item.runJavaScriptMethod(script)
    }
    function fUpdateWebViewSize(width, height, location) {
        var slot = fAdSlot(location)
        if (slot && slot.item) {
            slot.item.pAdWidth = width
            slot.item.pAdHeight = height
        }
    }
    // The window's own handlers of these changes are elsewhere: the banner's follow here.
    Connections {
        target: iAppwin
        function onHeightChanged() {
            if (adsBackend.leftAdVisible || adsBackend.rightAdVisible)
                adsBackend.onAdResize()
        }
        function onPIsMaximizedChanged() { iAppwin.fOnBannerWindowStateChanged() }
        function onPIsFullScreenChanged() { iAppwin.fOnBannerWindowStateChanged() }
    }
    function fOnBannerWindowStateChanged() {
        if (!adsBackend.currentBannerAdVisibile)
            return
        if (pIsFullScreen)
            adsBackend.onAdHide()
        else if (adsBackend.leftAdVisible || adsBackend.rightAdVisible || adsBackend.topAdVisible || adsBackend.bottomAdVisible)
            adsBackend.onAdResize()
        else
            adsBackend.onAdUnhide()
    }
    Connections {
        target: adsBackend
        function onEditorWindowVisibleChanged() {
            if (!adsBackend.currentBannerAdVisibile)
                return
            if (adsBackend.editorWindowVisible)
                adsBackend.onAdHide()
            else
                adsBackend.onAdUnhide()
        }
    }
    // What the ads are (the offer to switch them back on comes with the end of boot).
    // Not while the user is in the settings or has put the window away.
    function fShowAdsInfoPrompt(showBootAdsInfo) {
        if (pSettingsWindow || visibility === Window.Minimized)
            return
        pAdsInfoPrompt = fOpenDialog(pAdsInfoPrompt, iAdsInfoComponent, {})
    }

    // A message dialog over the main window, unless one of its kind is open.
    function fOpenDialog(current, component, properties) {
        if (current) {
            current.requestActivate()
            return current
        }
        properties.transientParent = iAppwin
        var dialog = component.createObject(iAppwin, properties)
        dialog.show()
        return dialog
    }
    function fShowToast(text) {
        if (pToast)
            pToast.fClosePopup()
        pToast = iToastComponent.createObject(iAppwin, { transientParent: iAppwin, pToastMessage: text })
        pToast.fShowMessage(pIsSidebarVisible ? pSidebarWidth : 0)
    }

    // ---- Layout ----

    // The ad slots size themselves from the render area with the offsets and ratios the ads backend
    // gives; without an ad a slot has no size.
    function fAdValue(name) {
        var v = adsBackend[name]
        return typeof v === "number" && isFinite(v) ? v : 0
    }

    Rectangle {
        id: iFrame
        anchors.fill: parent
        color: "transparent"
        border.width: iAppwin.pBorderWidth
        border.color: iAppwin.pIsPartnerEdition ? UiTheme.colors.overLayTint : UiTheme.colors.primary60

        RowLayout {
            anchors.fill: parent
            anchors.margins: iAppwin.pBorderWidth
            spacing: 0

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0

                PlrTopbar {
                    id: iTopbar
                    onToastRequested: iAppwin.fShowToast(text)
                    Layout.fillWidth: true
                    Layout.preferredHeight: iAppwin.pTopbarHeight
                    visible: !iAppwin.pIsFullScreen
                    pIsMaximized: iAppwin.pIsMaximized
                    pIsSidebarVisible: iAppwin.pIsSidebarVisible
                    pIsRawMode: iAppwin.pIsRawMode
                    pImageName: iAppwin.pImageName
                    pIsWindowLandscape: iAppwin.width > iAppwin.height
                    pIsMacroRunning: iAppwin.pIsMacroRunning
                    pIsMacroRecording: iAppwin.pIsMacroRecording
                    onMinimizeClicked: iAppwin.showMinimized()
                    onOpenSidebarClicked: iAppwin.fOpenSidebar()
                    onSettingsClicked: iAppwin.fOpenSettingsWindow()
                    onRawModeWarningClicked: plrBackend.showRawModeWarningPopup()
                    onPauseResumeMacroClicked: {
                        iAppwin.pIsMacroPause = iTopbar.pIsMacroPaused
                        if (typeof mnsBackend !== "undefined")
                            mnsBackend.onMacroPaused(fromShortcut)
                    }
                    onStopMacroClicked: iAppwin.fForgetRunningMacro()
                    // The module toggles and then calls fPauseResumeSync back.
                    onPauseResumeSyncClicked: if (typeof mnsBackend !== "undefined") mnsBackend.onSyncPaused()
                    onStopSyncClicked: iAppwin.fStopSyncOperations()
                }

                // The content row, black: left ad, (top ad, render area, bottom ad), right ad.
                Rectangle {
                    id: iContentRow
                    objectName: "contentRow"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    color: UiTheme.colors.black

                    RowLayout {
                        anchors.fill: parent
                        spacing: 0

                        Loader {
                            id: iLeftAd
                            objectName: "leftAdSlot"
                            visible: source != ""
                            opacity: adsBackend.leftAdVisible ? 1 : 0
                            Layout.fillHeight: true
                            Layout.preferredWidth: adsBackend.leftAdVisible ? Math.round((iGlContainer.height - iAppwin.fAdValue("verticalAdOffset"))
                                                             * iAppwin.fAdValue("leftAdRatio")) + iAppwin.fAdValue("verticalAdOffset") : 0
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            spacing: 0
                            Loader {
                                id: iTopAd
                                objectName: "topAdSlot"
                                visible: source != ""
                                opacity: adsBackend.topAdVisible ? 1 : 0
                                Layout.fillWidth: true
                                Layout.preferredHeight: adsBackend.topAdVisible ? Math.round((iGlContainer.width - iAppwin.fAdValue("horizontalAdOffset"))
                                                                  / Math.max(0.01, iAppwin.fAdValue("topAdRatio")))
                                                                  + iAppwin.fAdValue("horizontalAdOffset") : 0
                            }
                            Item {
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                // The render area: the render window is laid over it once Android has booted.
                                Rectangle {
                                    id: iGlContainer
                                    objectName: "iGlContainer"
                                    anchors.fill: parent
                                    color: UiTheme.colors.black
                                    visible: iAppwin.pIsBootComplete
                                }
                                Loader {
                                    id: iBootLoader
                                    objectName: "bootLoader"
                                    anchors.fill: parent
                                    active: !iAppwin.pIsBootComplete
                                    // Made while the window shows, not before: the start is not held up.
                                    asynchronous: true
                                    sourceComponent: PlrBootProgressBar {
                                        pOrientation: plrBackend.getOrientation()
                                        pAppBannerImage: iAppwin.pBootAppBanner[0]
                                        pAppBannerTitle: iAppwin.pBootAppBanner[1]
                                        pAppBannerDetails: iAppwin.pBootAppBanner[2]
                                    }
                                    onLoaded: {
                                        if (iAppwin.pBootPromotion[0] !== "")
                                            item.fChangeBootPromotion(iAppwin.pBootPromotion[0], iAppwin.pBootPromotion[1],
                                                                      iAppwin.pBootPromotion[2])
                                    }
                                }
                            }
                            Loader {
                                id: iBottomAd
                                objectName: "bottomAdSlot"
                                visible: source != ""
                                opacity: adsBackend.bottomAdVisible ? 1 : 0
                                Layout.fillWidth: true
                                Layout.preferredHeight: adsBackend.bottomAdVisible ? Math.round((iGlContainer.width - iAppwin.fAdValue("horizontalAdOffset"))
                                                                  / Math.max(0.01, iAppwin.fAdValue("bottomAdRatio")))
                                                                  + iAppwin.fAdValue("horizontalAdOffset") : 0
                            }
                        }
                        Loader {
                            id: iRightAd
                            objectName: "rightAdSlot"
                            visible: source != ""
                            opacity: adsBackend.rightAdVisible ? 1 : 0
                            Layout.fillHeight: true
                            Layout.preferredWidth: adsBackend.rightAdVisible ? Math.round((iGlContainer.height - iAppwin.fAdValue("verticalAdOffset"))
                                                             * iAppwin.fAdValue("rightAdRatio")) + iAppwin.fAdValue("verticalAdOffset") : 0
                        }
                    }
                }
            }

            PlrSidebar {
                id: iSidebar
                Layout.preferredWidth: iAppwin.pSidebarWidth
                Layout.fillHeight: true
                visible: iAppwin.pIsSidebarVisible && !iAppwin.pIsFullScreen
                pIsBootComplete: iAppwin.pIsBootComplete
                pIsEcoModeEnabled: iAppwin.pIsEcoModeEnabled
                onCollapseClicked: iAppwin.fCloseSidebar()
                onSettingsClicked: iAppwin.fOpenSettingsWindow()
                onMacroManagerClicked: iAppwin.fOpenMacroManagerWindow()
                onSyncOperationsClicked: iAppwin.fOpenSyncOperationsWindow()
                onToastRequested: iAppwin.fShowToast(text)
                onEcoModeToggled: iAppwin.pIsEcoModeEnabled = enabled
            }
        }
    }

    // ---- Dialogs and toasts ----

    Component {
        id: iNotificationBarComponent
        PlrNotificationBar {
            transientParent: iAppwin
            x: iAppwin.x + iAppwin.pBorderWidth
            y: iAppwin.y + iAppwin.pBorderWidth + (iTopbar.visible ? iAppwin.pTopbarHeight : 0)
            width: iContentRow.width
            onDismissed: iAppwin.pNotificationBar = null
        }
    }

    Component {
        id: iToastComponent
        UiToastPopup { }
    }

    component OkayButton: DialogButtonModel {
        pText: qsTr("Okay")
        pSize: UiTheme.buttons.sizes.medium
        pColor: UiTheme.buttons.colors.accent
    }

    Component {
        id: iInstallFailureComponent
        UiMessageDialog {
            id: iDialog
            objectName: "installFailureDialog"
            pDialogType: UiDialogWindow.Simple
            title: qsTr("Installation error")
            pDialogImageSource: "UiError_colored"
            pButtonsList: DialogButtonModelList {
                pButtons: [ OkayButton { pText: qsTr("Ok"); onClicked: iDialog.close() } ]
            }
        }
    }

    Component {
        id: iImportResultComponent
        UiMessageDialog {
            id: iDialog
            objectName: "importResultDialog"
            pDialogType: UiDialogWindow.Simple
            pDialogImageSource: "UiError_colored"
            pButtonsList: DialogButtonModelList {
                pButtons: [ OkayButton { pText: qsTr("Ok"); onClicked: iDialog.close() } ]
            }
        }
    }

    Component {
        id: iGamepadComponent
        UiMessageDialog {
            id: iDialog
            objectName: "gamepadDialog"
            pDialogType: UiDialogWindow.Tall
            title: qsTr("Gamepad detected")
            pDescription: qsTr("You can play your favorite games using gamepad on %1.").arg(uiBackend.productName)
            pHyperlink: qsTr("Learn more")
            pCheckBoxText: qsTr("Do not show again")
            onHyperlinkClicked: uiBackend.openHelpArticle("gamepad_detection")
            onClosed: iAppwin.fStoreSetting("confSetBool", "lkv.show_gamepad_detection_message", !pCheckBoxState)
            pButtonsList: DialogButtonModelList {
                pButtons: [ OkayButton { onClicked: iDialog.close() } ]
            }
        }
    }

    Component {
        id: iControlsUpdatedComponent
        UiMessageDialog {
            id: iDialog
            objectName: "controlsUpdatedDialog"
            pDialogType: UiDialogWindow.Descriptive
            title: qsTr("Game controls updated")
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    OkayButton {
                        pText: iAppwin.pArticleKey !== "" ? qsTr("Know more") : qsTr("Okay")
                        onClicked: {
                            if (iAppwin.pArticleKey !== "")
                                uiBackend.openHelpArticle(iAppwin.pArticleKey)
                            iDialog.close()
                        }
                    }
                ]
            }
        }
    }

    Component {
        id: iCameraComponent
        UiMessageDialog {
            id: iDialog
            objectName: "cameraDialog"
            pDialogType: UiDialogWindow.Simple
            title: qsTr("Multiple cameras detected")
            pDescription: qsTr("You can change your default camera from Settings > Devices > Camera")
            // Answered by its button only.
            pCloseBtnVisible: false
            pCheckBoxText: qsTr("Do not show this again")
            onClosed: iAppwin.fStoreSetting("confSetBool", "lkv.show_camera_detection_message", !pCheckBoxState)
            pButtonsList: DialogButtonModelList {
                pButtons: [ OkayButton { onClicked: iDialog.close() } ]
            }
        }
    }

    Component {
        id: iChargerWarningComponent
        UiMessageDialog {
            id: iDialog
            objectName: "chargerWarningDialog"
            pDialogType: UiDialogWindow.Simple
            title: qsTr("Your PC is running on battery")
            pDescription: qsTr("Plug in the charger: on battery power your PC may slow down games on %1.").arg(uiBackend.productName)
            pDialogImageSource: "UiWarning_colored"
            pButtonsList: DialogButtonModelList {
                pButtons: [ OkayButton { onClicked: iDialog.close() } ]
            }
        }
    }

    Component {
        id: iAdsInfoComponent
        UiMessageDialog {
            id: iDialog
            objectName: "adsInfoDialog"
            pDialogType: UiDialogWindow.Graphic
            title: qsTr("Ads on %1").arg(uiBackend.productName)
            pButtonsList: DialogButtonModelList {
                pButtons: [ OkayButton { onClicked: iDialog.close() } ]
            }
        }
    }

    Component {
        id: iAdsReenableComponent
        UiMessageDialog {
            id: iDialog
            objectName: "adsReenableDialog"
            property string pAnswer: "close"
            pDialogType: UiDialogWindow.Graphic
            title: qsTr("Help Keep %1 Free and Awesome").arg(uiBackend.productName)
            onClosed: {
                plrBackend.sendDisplayAdsStats("reset_setting_popup_click", pAnswer)
                uiBackend.sendSettingStats("programmatic_ads_preference_popup", "allow_ads", pAnswer + "_btn_clicked")
            }
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    OkayButton {
                        pText: qsTr("Enable Ads")
                        onClicked: {
                            iDialog.pAnswer = "enable"
                            iAppwin.fStoreSetting("confSetBool", "lkv.enable_programmatic_ads", true)
                            iDialog.close()
                        }
                    },
                    DialogButtonModel {
                        pText: qsTr("No, Thanks")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.transparent
                        onClicked: {
                            iDialog.pAnswer = "disable"
                            iDialog.close()
                        }
                    }
                ]
            }
        }
    }

    Component.onCompleted: {
        fSetUiParams(pIsSidebarVisible)
        pCompLoaded = true
    }
}
