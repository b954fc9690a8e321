// The side bar at the right of the main window: the "Close sidebar" button, the column of elements 1 to
// 16 as far as they fit, the kebab button that offers the rest, and the four fixed buttons at the bottom
// (settings, back, home, recent apps). Each element shows its shortcut in its tooltip; most work only
// once Android has booted. Its pop-ups (volume, eco mode, game controls, rotate, the screenshot notice
// and the media-folder prompt) are windows of their own beside the bar, made when first opened.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import UiToolTipControl 1.0
import UiDialogWindow 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0

Rectangle {
    id: iSidebar
    objectName: "sidebar"

    // Set by the main window.
    property bool pIsBootComplete: false
    property bool pIsEcoModeEnabled: false
    property bool pIsCursorLocked: false
    property bool pIsSyncRunning: false
    property bool pIsSyncAllowed: true
    // Volume as the guest reports it: the level the user sees and the top of the slider.
    property bool pIsMuted: false
    property int pCurrentVolumeLevel: 7
    property int pMaxVolumeLevel: 15
    property bool pIsAirplaneModeOn: uiBackend.confGetInstanceBool("airplane_mode_active")
    property bool pIsMacroFeatureOn: uiBackend.confGetBool("lkv.feature.macros")
    property bool pIsMacroBtnEnabled: true
    property bool pGameControlsEnabled: true
    // The controls popup shows the scheme's gamepad bindings while this is on.
    property bool pGamepadControlsSelected: false
    property bool pOnScreenControlsEnabled: uiBackend.confGetBool("lkv.key_controls_overlay_enabled")
    readonly property bool pShowSettingsRedDot: plrBackend.pDiskOptimizationOnboarding
    readonly property int pElementSize: 32
    readonly property int pVolumePopupTime: 3000

    // What fResetSidebar decided: element id -> true for the shown ones, and the kebab menu's entries.
    property var pColumnShown: ({})
    property var pFixedShown: ({ "settings": true, "back": true, "home": true, "recent": true })
    property bool pKebabVisible: false
    property var pKebabItems: []

    // The pop-ups while they are open (each destroys itself when it closes).
    property Window pVolumePopup: null
    property Window pEcoModePopup: null
    property Window pGameControlsPopup: null
    property Window pRotatePopup: null
    property Window pScreenshotPopup: null
    property QtObject pControlsEditorWindow: null
    property Window pKebabMenu: null
    property QtObject pMediaFolderPrompt: null
    property Window pFullScreenBlurb: null

    signal collapseClicked()
    signal settingsClicked()
    signal macroManagerClicked()
    signal syncOperationsClicked()
    signal ecoModeToggled(bool enabled)
    // A text for the player's toast (a choice of the game-controls popup that could not be saved).
    signal toastRequested(string text)

    // The elements in their order. Column elements are 1 to 16; the last four are the fixed buttons.
    // shortcut: the name under "lkv.shortcut."; boot: enabled only once Android has booted.
    readonly property var pElements: [
        { id: "fullscreen", log: "ToggleFullscreen", tip: qsTr("Toggle fullscreen"), shortcut: "toggle_fullscreen", boot: true },
        { id: "volume", log: "Volume", tip: "", shortcut: "", boot: true },
        { id: "lockCursor", log: "LockMouseCursor", tip: qsTr("Lock mouse cursor"), shortcut: "toggle_mouse_cursor_lock", boot: true },
        { id: "gameControl", log: "GameControls", tip: qsTr("Game controls"), shortcut: "", boot: true },
        { id: "macro", log: "OpenMacroManager", tip: qsTr("Open macro manager"), shortcut: "open_macro_recorder", boot: false },
        { id: "sync", log: "OpenSyncOperationsWindow", tip: qsTr("Sync operations"), shortcut: "open_sync_operations", boot: true },
        { id: "memoryTrim", log: "TrimMemory", tip: qsTr("Trim memory"), shortcut: "trim_memory", boot: true },
        { id: "installApk", log: "InstallApk", tip: qsTr("Install APK"), shortcut: "install_apk", boot: true },
        { id: "screenShot", log: "TakeScreenshot", tip: qsTr("Take screenshot"), shortcut: "take_screenshot", boot: true },
        { id: "mediaFolder", log: "OpenMediaFolder", tip: qsTr("Open media folder"), shortcut: "open_media_folder", boot: false },
        { id: "airplaneMode", log: "AirplaneMode", tip: qsTr("Airplane Mode"), shortcut: "airplane_mode", boot: true },
        { id: "rotate", log: "Rotate", tip: qsTr("Rotate"), shortcut: "rotate", boot: true },
        { id: "shake", log: "Shake", tip: qsTr("Shake"), shortcut: "shake", boot: true },
        { id: "setLocation", log: "SetLocation", tip: qsTr("Set location"), shortcut: "open_location_provider", boot: true },
        { id: "mim", log: "MultiInstanceManager", tip: qsTr("Multi-instance manager"), shortcut: "open_mim", boot: false },
        { id: "ecoMode", log: "EcoMode", tip: qsTr("Eco mode"), shortcut: "toggle_eco_mode", boot: true },
        { id: "settings", log: "Settings", tip: qsTr("Settings"), shortcut: "open_settings", boot: false },
        { id: "back", log: "Back", tip: qsTr("Back"), shortcut: "go_back", boot: true },
        { id: "home", log: "Home", tip: qsTr("Home"), shortcut: "go_home", boot: true },
        { id: "recent", log: "RecentApps", tip: qsTr("Recent apps"), shortcut: "open_recent_apps", boot: true }
    ]
    readonly property int pColumnCount: 16

    color: UiTheme.colors.primary90
    implicitWidth: pElementSize

    function fElement(id) {
        for (var i = 0; i < pElements.length; ++i)
            if (pElements[i].id === id)
                return pElements[i]
        return null
    }

    // The asset of an element in its current state.
    function fAsset(id) {
        switch (id) {
        case "fullscreen": return "SidebarFullScreen"
        case "volume": return pIsMuted ? "SidebarMute" : "SidebarSound"
        case "lockCursor": return pIsCursorLocked ? "SidebarLockCursorActive" : "SidebarLockCursor"
        case "gameControl": return "SidebarControls"
        case "macro": return "SidebarMacro"
        case "sync": return pIsSyncRunning ? "SidebarSyncActive" : "SidebarSync"
        case "memoryTrim": return "SidebarMemoryTrim"
        case "installApk": return "SidebarInstallApk"
        case "screenShot": return "SidebarScreenshot"
        case "mediaFolder": return "SidebarMediaFolder"
        case "airplaneMode": return pIsAirplaneModeOn ? "AirplaneModeActive" : "AirplaneModeOff"
        case "rotate": return "SidebarRotate"
        case "shake": return "SidebarShake"
        case "setLocation": return "SidebarLocation"
        case "mim": return "SidebarInstanceManager"
        case "ecoMode": return pIsEcoModeEnabled ? "SidebarEcoModeActive" : "SidebarEcoMode"
        case "settings": return "SidebarSettings"
        case "back": return "SidebarBack"
        case "home": return "SidebarHome"
        case "recent": return "SidebarRecents"
        }
        return ""
    }

    function fIsEnabled(id) {
        var e = fElement(id)
        if (!e)
            return false
        if (id === "macro")
            return pIsMacroBtnEnabled
        if (id === "sync")
            return pIsBootComplete && pIsSyncAllowed
        return !e.boot || pIsBootComplete
    }

    function fIsFeatureOn(id) { return id !== "macro" || pIsMacroFeatureOn }

    // The shortcut lines of an element's tooltip ({text, value} entries of UiShortcutTooltip).
    function fShortcutMap(id) {
        if (id === "volume")
            return [{ text: qsTr("Increase volume"), value: "increase_volume" }, { text: qsTr("Decrease volume"), value: "decrease_volume" }]
        var e = fElement(id)
        return e && e.shortcut !== "" ? [{ text: e.tip, value: e.shortcut }] : []
    }
    function fToolTipText(id) {
        var e = fElement(id)
        return e && e.shortcut === "" ? e.tip : ""
    }

    // Lays the bar out for its height: the fixed buttons first (recent apps, home, back, settings), then
    // as many column elements as fit; what does not fit goes to the kebab menu.
    function fResetSidebar() {
        var available = height - iCollapseButton.height
        if (height < pElementSize * 6)
            available -= pElementSize
        var fixed = {}
        var fixedHidden = []
        var order = ["recent", "home", "back", "settings"]
        for (var i = 0; i < order.length; ++i) {
            if (available >= pElementSize) {
                fixed[order[i]] = true
                available -= pElementSize
            } else {
                fixedHidden.unshift(order[i])
            }
        }
        var column = []
        for (var k = 0; k < pColumnCount; ++k)
            if (fIsFeatureOn(pElements[k].id))
                column.push(pElements[k].id)
        var shown = {}
        var menu = []
        var count = available > 0 ? Math.floor(available / pElementSize) : 0
        var kebab = false
        if (available > 0 && count >= column.length) {
            for (var a = 0; a < column.length; ++a)
                shown[column[a]] = true
        } else {
            var visibleCount = Math.max(count - 1, 0)
            for (var b = 0; b < column.length; ++b) {
                if (b < visibleCount)
                    shown[column[b]] = true
                else
                    menu.push(column[b])
            }
            kebab = true
        }
        pFixedShown = fixed
        pColumnShown = shown
        pKebabItems = menu.concat(fixedHidden)
        pKebabVisible = kebab || fixedHidden.length > 0
        if (pKebabMenu)
            pKebabMenu.close()
    }

    function fStoreSetting(setter, key, value) { iSettingStore.fStore(setter, key, value) }
    PlrSettingStore {
        id: iSettingStore
        onNotSaved: iSidebar.toastRequested(pNotSavedText)
    }

    function fLog(id) {
        var e = fElement(id)
        plrBackend.logUIAction("Sidebar", e ? e.log : id)
    }

    // A click on an element (from the bar or the kebab menu), logged first.
    function fClickElement(id, anchorItem) {
        if (!fIsEnabled(id))
            return
        fLog(id)
        var anchor = anchorItem ? anchorItem : iKebabButton
        switch (id) {
        case "fullscreen": plrBackend.onFullscreenClicked(true); break
        case "volume": fOpenVolumePopup(false, anchor); break
        case "lockCursor": plrBackend.onLockMouseCursorClicked(); break
        case "gameControl": fOpenGameControlsPopup(anchor); break
        case "macro": macroManagerClicked(); break
        case "sync": syncOperationsClicked(); break
        case "memoryTrim": plrBackend.onTrimMemoryClicked(); break
        case "installApk": fFileDialogs().pApkDialog.open(); break
        case "screenShot": fTakeScreenshot(); break
        case "mediaFolder": plrBackend.openMediaFolder(""); break
        case "airplaneMode":
            pIsAirplaneModeOn = !pIsAirplaneModeOn
            plrBackend.setAirplaneModeSetting(pIsAirplaneModeOn)
            break
        case "rotate": fOpenRotatePopup(anchor); break
        case "shake": plrBackend.shake(); break
        case "setLocation": plrBackend.openLocationProvider(); break
        case "mim": plrBackend.launchMultiInstanceManager(); break
        case "ecoMode": fOpenEcoModePopup(anchor); break
        case "settings": settingsClicked(); break
        case "back": plrBackend.onBackClicked(); break
        case "home": plrBackend.onHomeClicked(); break
        case "recent": plrBackend.onRecentAppsClicked(); break
        }
    }

    function fButtonOf(id) {
        for (var i = 0; i < iColumnRepeater.count; ++i) {
            var b = iColumnRepeater.itemAt(i)
            if (b && b.pId === id && b.visible)
                return b
        }
        for (var j = 0; j < iFixedRepeater.count; ++j) {
            var f = iFixedRepeater.itemAt(j)
            if (f && f.pId === id && f.visible)
                return f
        }
        return iKebabButton.visible ? iKebabButton : iCollapseButton
    }

    // When each pop-up last closed: a pop-up that the press on its own button closed (it lost the
    // focus to the bar) is not opened again by that button's click.
    property var pPopupClosedAt: ({})
    function fOpen(component, anchorItem, properties) {
        var key = String(component)
        if (Date.now() - (pPopupClosedAt[key] || 0) < 400)
            return null
        var popup = component.createObject(iSidebar, properties || {})
        popup.closePopup.connect(function() { iSidebar.pPopupClosedAt[key] = Date.now() })
        popup.transientParent = iSidebar.Window.window
        popup.fPlaceBeside(anchorItem, iSidebar)
        popup.show()
        popup.requestActivate()
        return popup
    }

    // ---- Functions the program calls on the side bar ----

    function fInitVolume(mute, volume, maxVolume) {
        pIsMuted = mute
        pMaxVolumeLevel = maxVolume
        pCurrentVolumeLevel = volume
    }
    function fVolumeChangedCb(isMute, vol) {
        pIsMuted = isMute
        pCurrentVolumeLevel = vol
    }
    // The volume pop-up opens, or closes when it is open. From a shortcut (startTimer true) it closes by
    // itself after a while.
    function fOpenVolumePopup(startTimer, anchorItem) {
        if (pVolumePopup) {
            pVolumePopup.close()
            return
        }
        pVolumePopup = fOpen(iVolumePopupComponent, anchorItem ? anchorItem : fButtonOf("volume"))
        if (startTimer && pVolumePopup)
            pVolumePopup.fStartAutoClose()
    }
    function fRequestMuteUnmute() {
        plrBackend.requestSetVolume(!pIsMuted, pCurrentVolumeLevel, pMaxVolumeLevel)
    }
    function fSetVolumeLevel(level) {
        level = Math.max(0, Math.min(pMaxVolumeLevel, Math.round(level)))
        pCurrentVolumeLevel = level
        plrBackend.requestSetVolume(false, level, pMaxVolumeLevel)
    }
    function fUpdateMacroBtnEnabled(enable) { pIsMacroBtnEnabled = enable }
    function fGetMacroBtnEnabled() { return pIsMacroBtnEnabled }
    function fToggleGameControlsState(enabled) { pGameControlsEnabled = enabled }
    function fToggleGamepadControlsState(selected) { pGamepadControlsSelected = selected }
    function fToggleGameControlsVisibility(visible) { pOnScreenControlsEnabled = visible }
    function fToggleAirplaneModeSetting(on) { pIsAirplaneModeOn = on }
    function fTrimMemoryClick() { fClickElement("memoryTrim", null) }
    function fHandleInstallApkBtnClicked() { fClickElement("installApk", null) }
    function fHandleScreenshotBtnClicked() { fClickElement("screenShot", null) }
    // The key-mapping editor over the main window: made anew for each opening, started, given its
    // scheme list and shown; it goes when it closes.
    function fOpenControlsEditorWindow() {
        if (pControlsEditorWindow && pControlsEditorWindow.visible)
            return
        if (pControlsEditorWindow)
            pControlsEditorWindow.destroy()
        pControlsEditorWindow = null
        // The side bar's pop-ups (the game controls pop-up opened it) would stand over the editor.
        fCloseAllPopups()
        var component = Qt.createComponent("qrc:/KmmEditorWindow.qml")
        if (component.status !== Component.Ready) {
            console.warn("fOpenControlsEditorWindow: " + component.errorString())
            return
        }
        var main = iSidebar.Window.window
        var editor = component.createObject(iSidebar, { transientParent: main })
        if (!editor)
            return
        pControlsEditorWindow = editor
        // The player's tool windows would show through the editor's game picture: they step aside
        // while it is open.
        var aside = typeof main.fSetToolWindowsAside === "function"
        editor.closed.connect(function() {
            if (iSidebar.pControlsEditorWindow === editor)
                iSidebar.pControlsEditorWindow = null
            editor.destroy()
            if (aside)
                main.fSetToolWindowsAside(false)
        })
        if (aside)
            main.fSetToolWindowsAside(true)
        kmmBackend.kmmEditorStart()
        editor.pGamepadTab = kmmBackend.gamepadTabSelected
        var schemes = kmmBackend.editorSchemes
        editor.fSetModelAndIndex(schemes[1], schemes[0], schemes[2])
        editor.fRelayoutWindow()
        if (typeof adsBackend !== "undefined" && adsBackend)
            adsBackend.editorWindowVisible = true
        editor.show()
        editor.requestActivate()
    }
    function fOpenScreenshotSavedPopup(filename) {
        if (pScreenshotPopup)
            pScreenshotPopup.close()
        pScreenshotPopup = fOpen(iScreenshotPopupComponent, fButtonOf("screenShot"), { pFileName: filename })
    }
    // The one-time hint beside the full-screen button, while that button is shown on the bar.
    function fShowFullScreenBlurbPrompt() {
        var button = fButtonOf("fullscreen")
        if (pFullScreenBlurb || !button || button.pId !== "fullscreen")
            return
        var component = Qt.createComponent("qrc:/PlrFullScreenBlurbWindow.qml")
        if (component.status !== Component.Ready) {
            console.debug("fShowFullScreenBlurbPrompt: " + component.errorString())
            return
        }
        pFullScreenBlurb = component.createObject(iSidebar)
        pFullScreenBlurb.closePopup.connect(function() { iSidebar.pFullScreenBlurb = null })
        pFullScreenBlurb.transientParent = iSidebar.Window.window
        pFullScreenBlurb.fPlaceBeside(button, iSidebar)
        pFullScreenBlurb.show()
    }
    function fCloseAllPopups() {
        var popups = [pVolumePopup, pEcoModePopup, pGameControlsPopup, pRotatePopup, pScreenshotPopup, pKebabMenu,
                      pFullScreenBlurb]
        for (var i = 0; i < popups.length; ++i)
            if (popups[i])
                popups[i].close()
        if (pMediaFolderPrompt)
            pMediaFolderPrompt.close()
    }
    function fCloseAllPopupsOnOrientationChange() { fCloseAllPopups() }

    // ---- Element actions with a pop-up or a prompt ----

    function fOpenEcoModePopup(anchorItem) {
        if (pEcoModePopup) {
            pEcoModePopup.close()
            return
        }
        pEcoModePopup = fOpen(iEcoModePopupComponent, anchorItem)
    }
    function fOpenGameControlsPopup(anchorItem) {
        if (pGameControlsPopup) {
            pGameControlsPopup.close()
            return
        }
        pGameControlsPopup = fOpen(iGameControlsPopupComponent, anchorItem)
    }
    function fOpenRotatePopup(anchorItem) {
        // Fixing the orientation needs a known foreground app; otherwise the display turns.
        if (!plrBackend.isGameOrientationSupported()) {
            plrBackend.onRotateClicked()
            return
        }
        if (pRotatePopup) {
            pRotatePopup.close()
            return
        }
        pRotatePopup = fOpen(iRotatePopupComponent, anchorItem)
    }
    function fTakeScreenshot() {
        var folder = uiBackend.confGetString("lkv.media_folder")
        if (folder !== "") {
            plrBackend.takeScreenshot(folder)
            return
        }
        if (pMediaFolderPrompt)
            return
        pMediaFolderPrompt = iMediaFolderPromptComponent.createObject(iSidebar, {
            transientParent: iSidebar.Window.window,
            pNotice: plrBackend.getMediaFolder()
        })
        pMediaFolderPrompt.show()
    }
    // The folder the user chose for screenshots: kept when it can be written, else the prompt says so.
    function fUseChosenMediaFolder(folder) {
        if (!plrBackend.isDirWritable(folder)) {
            if (pMediaFolderPrompt)
                pMediaFolderPrompt.pNotice = qsTr("%1 does not have the required permissions to store in the folder you have selected")
                        .arg(uiBackend.productName)
            return false
        }
        fStoreSetting("confSetString", "lkv.media_folder", folder)
        if (pMediaFolderPrompt)
            pMediaFolderPrompt.close()
        plrBackend.takeScreenshot(folder)
        return true
    }

    onHeightChanged: fResetSidebar()
    onPIsMacroFeatureOnChanged: fResetSidebar()
    Component.onCompleted: fResetSidebar()

    // ---- The bar ----

    component SidebarButton: UiImageButton {
        property string pId: ""
        property bool pShowRedDot: false
        implicitWidth: iSidebar.pElementSize
        implicitHeight: iSidebar.pElementSize
        // Drawn off the main thread: the bar's images never hold up the window's start.
        pImage.asynchronous: true
        padding: 6
        pImageWidth: 20
        pImageHeight: 20
        pMouseCursor: Qt.PointingHandCursor
        Rectangle {
            visible: parent.pShowRedDot
            width: 4
            height: 4
            radius: 2
            color: UiTheme.colors.dangerNormal
            x: parent.width - parent.rightPadding - width / 2
            y: parent.topPadding - height / 2
        }
    }

    component ElementButton: SidebarButton {
        objectName: "sidebar_" + pId
        asset: iSidebar.fAsset(pId)
        enabled: iSidebar.fIsEnabled(pId)
        UiToolTip.uiFilePath: "qrc:/UiShortcutTooltip.qml"
        UiToolTip.text: iSidebar.fToolTipText(pId)
        UiToolTip.shortcutMap: iSidebar.fShortcutMap(pId)
        onClicked: iSidebar.fClickElement(pId, this)
    }

    Column {
        id: iTopColumn
        width: parent.width

        SidebarButton {
            id: iCollapseButton
            objectName: "sidebar_collapse"
            asset: "SidebarCollapse"
            UiToolTip.text: qsTr("Close sidebar")
            onClicked: {
                plrBackend.logUIAction("Sidebar", "CollapseSidebar")
                iSidebar.collapseClicked()
            }
        }

        Repeater {
            id: iColumnRepeater
            model: iSidebar.pColumnCount
            ElementButton {
                pId: iSidebar.pElements[index].id
                visible: iSidebar.pColumnShown[pId] === true

                // The right button on the game controls opens the key-mapping editor.
                MouseArea {
                    anchors.fill: parent
                    enabled: parent.pId === "gameControl" && parent.enabled
                    acceptedButtons: Qt.RightButton
                    onClicked: {
                        plrBackend.logUIAction("Sidebar", "GameControls")
                        iSidebar.fOpenControlsEditorWindow()
                    }
                }
            }
        }

        SidebarButton {
            id: iKebabButton
            objectName: "sidebar_kebab"
            asset: "SidebarKebab"
            visible: iSidebar.pKebabVisible
            onClicked: {
                if (iSidebar.pKebabMenu) {
                    iSidebar.pKebabMenu.close()
                    return
                }
                iSidebar.pKebabMenu = iSidebar.fOpen(iKebabMenuComponent, iKebabButton)
            }
        }
    }

    Column {
        id: iFixedColumn
        anchors.bottom: parent.bottom
        width: parent.width

        Repeater {
            id: iFixedRepeater
            model: ["settings", "back", "home", "recent"]
            ElementButton {
                pId: modelData
                visible: iSidebar.pFixedShown[pId] === true
                pShowRedDot: pId === "settings" && iSidebar.pShowSettingsRedDot
            }
        }
    }

    // ---- Pop-ups ----

    component PopupText: Text {
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.fillWidth: true
        // Wrapped at the width the column gives it from the start: a text that first measured itself
        // unwrapped changed its height while the pop-up read the column's height (a binding loop).
        width: parent ? parent.width - 24 : 0
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: UiTheme.fonts.bodyMedium
        color: UiTheme.colors.primary20
    }

    component PopupSlider: UiSlider {
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.fillWidth: true
        pSize: UiTheme.sliders.sizes.small
        stepSize: 1
        snapMode: Slider.SnapAlways
    }

    component PopupToggle: UiToggleButton {
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.fillWidth: true
        pMouseCursor: Qt.PointingHandCursor
        contentItem: Text {
            leftPadding: parent.indicator.width + parent.spacing
            text: parent.text
            textFormat: Text.PlainText
            font: parent.pSize.textFont
            color: UiTheme.colors.primary20
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }

    // The mouse sensitivity of the controls popup: 0.01 to 10 in hundredths.
    component SensitivityLabel: Text {
        textFormat: Text.PlainText
        font: UiTheme.fonts.bodyMedium
        color: enabled ? UiTheme.colors.primary20 : UiTheme.colors.primary40
    }
    component SensitivitySpin: UiSpinBox {
        Layout.preferredWidth: 80
        Layout.preferredHeight: 24
        decimalPlaces: 2
        realFrom: 0.01
        realTo: 10
        realStepSize: 0.01
        realValue: 1
        opacity: enabled ? 1 : 0.5
    }

    Component {
        id: iVolumePopupComponent
        PlrPopup {
            id: iVolume
            objectName: "volumePopup"
            pTitle: qsTr("Volume")
            onClosePopup: iSidebar.pVolumePopup = null
            function fStartAutoClose() { iAutoClose.restart() }
            Timer { id: iAutoClose; objectName: "volumeAutoClose"; interval: iSidebar.pVolumePopupTime; onTriggered: iVolume.close() }

            RowLayout {
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                spacing: 8
                UiImageButton {
                    objectName: "volumeMuteButton"
                    pImageWidth: 20
                    pImageHeight: 20
                    asset: iSidebar.pIsMuted ? "SidebarMute" : "SidebarSound"
                    UiToolTip.uiFilePath: "qrc:/UiShortcutTooltip.qml"
                    UiToolTip.shortcutMap: [{ text: iSidebar.pIsMuted ? qsTr("Unmute") : qsTr("Mute"), value: "mute_unmute" }]
                    onClicked: {
                        iAutoClose.stop()
                        iSidebar.fRequestMuteUnmute()
                    }
                }
                PopupSlider {
                    objectName: "volumeSlider"
                    Layout.leftMargin: 0
                    Layout.rightMargin: 0
                    from: 0
                    to: iSidebar.pMaxVolumeLevel
                    value: iSidebar.pIsMuted ? 0 : iSidebar.pCurrentVolumeLevel
                    onMoved: {
                        iAutoClose.stop()
                        iSidebar.fSetVolumeLevel(value)
                    }
                }
                Text {
                    Layout.preferredWidth: 20
                    text: iSidebar.pIsMuted ? "0" : String(iSidebar.pCurrentVolumeLevel)
                    horizontalAlignment: Text.AlignRight
                    font: UiTheme.fonts.bodyMedium
                    color: UiTheme.colors.primary10
                }
            }
            UiCheckBox {
                objectName: "muteAllInstances"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                pSize: UiTheme.checkBoxes.sizes.small
                text: qsTr("Mute all instances")
                checked: uiBackend.confGetBool("lkv.mute_all_instances")
                onToggled: {
                    iAutoClose.stop()
                    plrBackend.enableMuteModeForRunningInstances(checked)
                }
            }
        }
    }

    Component {
        id: iEcoModePopupComponent
        PlrPopup {
            id: iEco
            objectName: "ecoModePopup"
            pTitle: qsTr("Eco mode")
            property bool pSoundOn: false
            onClosePopup: {
                if (iSidebar.pIsEcoModeEnabled && !plrBackend.setEcoModeMaxFps(iFps.value))
                    iSidebar.toastRequested(qsTr("The setting could not be saved."))
                iSidebar.pEcoModePopup = null
            }

            PopupText { text: qsTr("Reduce CPU and GPU usage by lowering the frame rate.") }
            PopupToggle {
                objectName: "ecoModeSwitch"
                text: qsTr("Eco mode")
                checked: iSidebar.pIsEcoModeEnabled
                onToggled: {
                    plrBackend.enableEcoMode(checked, checked ? iFps.value : 0)
                    // Leaving eco mode puts the sound back as it was (the backend's work); the switch resets.
                    if (!checked)
                        iEco.pSoundOn = false
                    iSidebar.ecoModeToggled(checked)
                }
            }
            PopupToggle {
                objectName: "ecoSoundSwitch"
                text: qsTr("Sound")
                enabled: iSidebar.pIsEcoModeEnabled
                checked: iEco.pSoundOn
                onToggled: {
                    iEco.pSoundOn = checked
                    plrBackend.forceMuteUnmute(!checked)
                }
            }
            RowLayout {
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: qsTr("Eco FPS(1-30)")
                    font: UiTheme.fonts.bodyMedium
                    color: UiTheme.colors.primary20
                }
                UiSpinBox {
                    id: iFps
                    objectName: "ecoFps"
                    realFrom: 1
                    realTo: 30
                    realValue: Math.max(1, Math.min(30, plrBackend.getEcoModeMaxFps()))
                }
            }
        }
    }

    Component {
        id: iGameControlsPopupComponent
        PlrPopup {
            id: iControls
            objectName: "gameControlsPopup"
            pTitle: qsTr("Game controls")
            pWidth: 260

            // The active scheme has a mouse-look control: its sensitivities can be set here.
            property bool pHasPan: false
            property bool pCommitted: false

            function fChooseScheme(name) {
                if (!kmmBackend.setActiveScheme(name))
                    fTellNotSaved()
                fLoadSensitivity()
            }
            // What the backend holds after opening or a scheme switch.
            function fLoadSensitivity() {
                pHasPan = kmmBackend.hasPanControl()
                if (pHasPan) {
                    iSensitivityX.realValue = kmmBackend.mouseSensitivityX
                    iSensitivityY.realValue = kmmBackend.mouseSensitivityY
                }
            }
            // Once, however the popup closes: the sensitivities (when they could be set) go to the scheme,
            // and a change is saved.
            function fCommit() {
                if (pCommitted)
                    return
                pCommitted = true
                if (pHasPan)
                    kmmBackend.setMouseSensitivity(iSensitivityX.realValue, iSensitivityY.realValue)
                if (!kmmBackend.kmmPopupCommit())
                    fTellNotSaved()
            }
            // The choice is in use but not on disk: the popup's close writes it again.
            function fTellNotSaved() {
                iSidebar.toastRequested(qsTr("Game controls could not be saved. Choose them again."))
            }

            Component.onCompleted: {
                kmmBackend.kmmPopupStart()
                var schemes = kmmBackend.popupSchemes
                iSchemeBox.model = schemes[1]
                iSchemeBox.currentIndex = schemes[0]
                fLoadSensitivity()
            }
            onClosePopup: {
                fCommit()
                iSidebar.pGameControlsPopup = null
            }

            PopupToggle {
                objectName: "gameControlsSwitch"
                text: qsTr("Enable game controls")
                checked: iSidebar.pGameControlsEnabled
                UiToolTip.uiFilePath: "qrc:/UiShortcutTooltip.qml"
                UiToolTip.shortcutMap: [{ text: qsTr("Enable/disable game controls"), value: "enable_disable_game_controls" }]
                onToggled: {
                    iSidebar.pGameControlsEnabled = checked
                    kmmBackend.setKeyMappingState(checked)
                    kmmBackend.toggleOverlayVisibility(checked ? iSidebar.pOnScreenControlsEnabled : false, false)
                }
            }
            PopupToggle {
                objectName: "onScreenControlsSwitch"
                text: qsTr("On-screen controls")
                checked: iSidebar.pOnScreenControlsEnabled
                UiToolTip.uiFilePath: "qrc:/UiShortcutTooltip.qml"
                UiToolTip.shortcutMap: [{ text: qsTr("Show/hide on-screen controls"), value: "show_hide_on_screen_controls" }]
                onToggled: {
                    iSidebar.pOnScreenControlsEnabled = checked
                    kmmBackend.toggleOverlayVisibility(checked, true)
                }
            }
            PopupText { text: qsTr("Opacity") }
            PopupSlider {
                objectName: "overlayOpacity"
                from: 0
                to: 100
                enabled: iSidebar.pOnScreenControlsEnabled
                value: uiBackend.confGetI32("lkv.key_controls_overlay_opacity")
                // The chips follow the slider; the setting is stored when it is pressed and released.
                onMoved: kmmBackend.setOverlayTransparency(Math.round(value))
                onPressedChanged: {
                    if (!kmmBackend.saveOverlayOpacityInConf(Math.round(value)))
                        iSidebar.toastRequested(qsTr("The opacity could not be saved."))
                }
            }
            PopupText { text: qsTr("Controls for") }
            RowLayout {
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                spacing: 16
                UiRadioButton {
                    objectName: "controlsForKeyboard"
                    text: qsTr("Keyboard & mouse")
                    pSize: UiTheme.radioButtons.sizes.small
                    enabled: kmmBackend.hasGamepadControls
                    checked: !kmmBackend.gamepadControlsSelected
                    onClicked: kmmBackend.gamepadControlsSelected = false
                }
                UiRadioButton {
                    objectName: "controlsForGamepad"
                    text: qsTr("Gamepad")
                    pSize: UiTheme.radioButtons.sizes.small
                    enabled: kmmBackend.hasGamepadControls
                    checked: kmmBackend.gamepadControlsSelected
                    onClicked: kmmBackend.gamepadControlsSelected = true
                }
            }
            PopupText { text: qsTr("Scheme") }
            UiComboBox {
                id: iSchemeBox
                objectName: "schemeBox"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                pSize: UiTheme.comboBoxes.sizes.small
                model: []
                enabled: count > 0
                // The choice is written and takes effect at once.
                onActivated: iControls.fChooseScheme(textAt(index))
            }
            PopupText { text: qsTr("Mouse sensitivity") }
            RowLayout {
                objectName: "mouseSensitivity"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                spacing: 8
                enabled: iControls.pHasPan
                SensitivityLabel { text: qsTr("X") }
                SensitivitySpin { id: iSensitivityX; objectName: "mouseSensitivityX" }
                SensitivityLabel { text: qsTr("Y") }
                SensitivitySpin { id: iSensitivityY; objectName: "mouseSensitivityY" }
            }
            UiButton {
                objectName: "controlsEditorButton"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                pSize: UiTheme.buttons.sizes.small
                pColor: UiTheme.buttons.colors.tertiary
                text: qsTr("Controls editor")
                onClicked: iSidebar.fOpenControlsEditorWindow()
            }
        }
    }

    Component {
        id: iRotatePopupComponent
        PlrPopup {
            id: iRotate
            objectName: "rotatePopup"
            pTitle: qsTr("Rotate")
            pWidth: 200
            property string pChoice: ""
            onClosePopup: iSidebar.pRotatePopup = null

            Repeater {
                // The value the guest is told, and what the user reads.
                model: [{ value: "Portrait", text: qsTr("Portrait") }, { value: "Landscape", text: qsTr("Landscape") }]
                UiRadioButton {
                    Layout.leftMargin: 12
                    text: modelData.text
                    pSize: UiTheme.radioButtons.sizes.small
                    checked: iRotate.pChoice === modelData.value
                    onClicked: iRotate.pChoice = modelData.value
                }
            }
            UiButton {
                objectName: "rotateSaveButton"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                pSize: UiTheme.buttons.sizes.small
                pColor: UiTheme.buttons.colors.accent
                text: qsTr("Save and Restart")
                enabled: iRotate.pChoice !== ""
                onClicked: {
                    plrBackend.setGameOrientation(iRotate.pChoice)
                    iRotate.close()
                }
            }
        }
    }

    Component {
        id: iScreenshotPopupComponent
        PlrPopup {
            id: iShot
            objectName: "screenshotPopup"
            pTitle: qsTr("Screenshot saved")
            property string pFileName: ""
            onClosePopup: iSidebar.pScreenshotPopup = null

            UiButton {
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                pSize: UiTheme.buttons.sizes.small
                pColor: UiTheme.buttons.colors.tertiary
                text: qsTr("View in folder")
                onClicked: {
                    plrBackend.openMediaFolder(iShot.pFileName)
                    iShot.close()
                }
            }
            UiButton {
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                pSize: UiTheme.buttons.sizes.small
                pColor: UiTheme.buttons.colors.tertiary
                text: qsTr("View in Gallery")
                onClicked: {
                    plrBackend.openMediaManager()
                    iShot.close()
                }
            }
        }
    }

    Component {
        id: iKebabMenuComponent
        PlrPopup {
            id: iMenu
            objectName: "kebabMenu"
            pWidth: 220
            onClosePopup: iSidebar.pKebabMenu = null

            Repeater {
                model: iSidebar.pKebabItems
                UiImageLabel {
                    objectName: "kebab_" + modelData
                    Layout.leftMargin: 12
                    Layout.rightMargin: 12
                    Layout.fillWidth: true
                    Layout.preferredHeight: 28
                    enabled: iSidebar.fIsEnabled(modelData)
                    opacity: enabled ? 1.0 : 0.4
                    pImageAsset: iSidebar.fAsset(modelData)
                    pImageWidth: 20
                    pImageHeight: 20
                    pText: modelData === "volume" ? qsTr("Volume") : iSidebar.fElement(modelData).tip
                    onClicked: {
                        var id = modelData
                        iMenu.close()
                        iSidebar.fClickElement(id, iKebabButton)
                    }
                }
            }
        }
    }

    Component {
        id: iMediaFolderPromptComponent
        UiMessageDialog {
            id: iPrompt
            objectName: "mediaFolderPrompt"
            pDialogType: UiDialogWindow.Descriptive
            title: qsTr("Open media folder")
            pDescription: qsTr("Screenshots will be automatically saved in the Android Gallery and in the folder mentioned below. You may also choose a custom folder.")
            onClosed: iSidebar.pMediaFolderPrompt = null
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    DialogButtonModel {
                        pText: qsTr("Use current")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.accent
                        onClicked: {
                            iPrompt.close()
                            plrBackend.takeScreenshot("")
                        }
                    },
                    DialogButtonModel {
                        pText: qsTr("Choose custom")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.secondary
                        onClicked: iSidebar.fFileDialogs().pFolderDialog.open()
                    }
                ]
            }
        }
    }

    // The file pickers are made the first time one opens: the platform dialogs' module they use is not
    // loaded while the main window starts.
    property QtObject pFileDialogs: null
    function fFileDialogs() {
        if (!pFileDialogs) {
            pFileDialogs = Qt.createComponent("PlrSidebarFileDialogs.qml").createObject(iSidebar, {
                pParentWindow: iSidebar.Window.window
            })
            pFileDialogs.mediaFolderChosen.connect(function(folder) { iSidebar.fUseChosenMediaFolder(folder) })
            pFileDialogs.apkChosen.connect(function(path) { plrBackend.onInstallApkClicked(path) })
        }
        return pFileDialogs
    }
}
