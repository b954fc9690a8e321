// The top bar of the main window: the product logo, the title and version, then the elements that fit
// (sync control, running macro, Back, Home, the menu, help, Recent apps, the raw-mode warning and the
// two quest buttons), then the window buttons. Dragging it moves the frameless window; a double click
// maximizes or restores it. fShowClosePlrMsg is the one way a user's close request is answered.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import UiToolTipControl 1.0
import UiDialogWindow 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0

Rectangle {
    id: iTopbar
    objectName: "topbar"

    // Set by the main window.
    property bool pIsMaximized: false
    property bool pIsSidebarVisible: true
    property bool pIsRawMode: false
    property bool pIsQuestEnabled: false
    property bool pIsWindowLandscape: true
    property string pImageName: ""
    // Sync and macro indicators (the macro and sync work sets them).
    property bool pIsSyncRunning: false
    property bool pIsSyncSource: false
    property bool pIsSyncPaused: false
    // Whether a macro runs, and records: bound to the main window's state.
    property bool pIsMacroRunning: false
    property bool pIsMacroRecording: false
    property bool pIsMacroPaused: false
    property string pMacroName: ""
    property string pMacroDependentName: ""
    property int pMacroIteration: 0
    readonly property bool pShowMenuRedDot: plrBackend.pDiskOptimizationOnboarding
    // An app notification announced a reward; cleared when the rewards centre is opened.
    property bool pShowRewardCenterRedDot: false

    // The feedback prompt the guest asked for the foreground app, and the apps it was shown for.
    property string pFeedbackPackage: ""
    property string pFeedbackLabel: ""
    property bool pFeedbackRequested: false
    property var pFeedbackShownFor: ({})

    // What fReloadTopbarElements decided, and the title's width.
    property var pElementShown: ({})
    property real pTitleWidth: iTitleMeasure.implicitWidth

    property Window pMenu: null
    property Window pHelpMenu: null
    property QtObject pCloseDialog: null
    property QtObject pFeedbackDialog: null

    signal minimizeClicked()
    // A message for the player's window (a setting that could not be saved).
    signal toastRequested(string text)
    signal openSidebarClicked()
    signal settingsClicked()
    signal rawModeWarningClicked()
    signal pauseResumeSyncClicked()
    // fromShortcut: the pause came from the player's shortcut, not a click (the playback statistic tells).
    signal pauseResumeMacroClicked(bool fromShortcut)
    signal stopMacroClicked()
    signal stopSyncClicked()

    readonly property int pButtonSize: 32

    height: 32
    color: UiTheme.colors.primary90

    // The elements that may be hidden, in their order, each with its width now.
    function fElements() {
        return [
            { id: "version", shown: true, width: iTitleMeasure.implicitWidth + iVersionText.implicitWidth + 16 },
            { id: "sync", shown: pIsSyncRunning, fixed: true, width: pButtonSize * (pIsSyncSource ? 3 : 1) },
            { id: "macro", shown: pIsMacroRunning, fixed: true, width: fMacroControlWidth() },
            { id: "back", shown: true, width: pButtonSize },
            { id: "home", shown: true, width: pButtonSize },
            { id: "menu", shown: true, width: pButtonSize },
            { id: "help", shown: true, width: pButtonSize },
            { id: "recent", shown: true, width: pButtonSize },
            { id: "rawMode", shown: pIsRawMode, width: pButtonSize },
            { id: "rewardCenter", shown: pIsQuestEnabled, width: iRewardButton.implicitWidth },
            { id: "playAndWin", shown: pIsQuestEnabled, width: iPlayWinButton.implicitWidth }
        ]
    }

    // The macro indicator's width from its parts (its row may not be laid out while hidden).
    function fMacroControlWidth() {
        var width = iMacroText.implicitWidth + 6 + pButtonSize
        if (!pIsMacroRecording) {
            width += pButtonSize + 6
            if (pMacroIteration > 0)
                width += iMacroIteration.implicitWidth + 6
        }
        return width
    }

    // Shows the elements that fit in table order; the first that does not fit hides itself and every
    // later one. The title shrinks to what is left when the version does not fit.
    function fReloadTopbarElements() {
        var elements = fElements()
        var available = width - iLogoBox.width - iWindowButtons.width
        for (var f = 0; f < elements.length; ++f)
            if (elements[f].fixed && elements[f].shown)
                available -= elements[f].width
        var shown = {}
        var stopped = false
        var titleWidth = iTitleMeasure.implicitWidth
        for (var i = 0; i < elements.length; ++i) {
            var e = elements[i]
            if (e.fixed) {
                shown[e.id] = e.shown
                continue
            }
            if (!e.shown)
                continue
            if (!stopped && available > e.width) {
                shown[e.id] = true
                available -= e.width
            } else {
                if (!stopped && e.id === "version")
                    titleWidth = Math.min(iTitleMeasure.implicitWidth, Math.max(0, available - 8))
                stopped = true
            }
        }
        pElementShown = shown
        pTitleWidth = titleWidth
    }

    function fLog(name) { plrBackend.logUIAction("Topbar", name) }

    function fToggleMaximize() {
        if (pIsMaximized) {
            fLog("Restore")
            plrBackend.onRestoreClicked()
        } else {
            fLog("Maximize")
            plrBackend.onMaximizeClicked()
        }
    }

    // ---- Functions the program calls on the top bar ----

    function fShowFeedbackPopup(appPackage, appLabel, showFeedbackPopup) {
        pFeedbackPackage = appPackage
        pFeedbackLabel = appLabel
        pFeedbackRequested = showFeedbackPopup
    }
    // Resets the macro control and stops the recording or playback (the main window, which holds whether
    // a macro runs, clears it on stopMacroClicked).
    function fStopMacro() {
        pIsMacroPaused = false
        pMacroIteration = 0
        stopMacroClicked()
        if (typeof mnsBackend !== "undefined")
            mnsBackend.onMacroStopped()
    }
    function fToggleMacroPause(fromShortcut) {
        pIsMacroPaused = !pIsMacroPaused
        pauseResumeMacroClicked(fromShortcut === true)
    }
    // The cloud's home layout lists the quest app: the rewards centre and play-and-win buttons show.
    function fToggleQuestIcon(enable) {
        pIsQuestEnabled = enable === true
    }

    // The menu's switch: the window keeps its size (no resize from its edges) in this and every other
    // running instance, which reload the configuration.
    function fSetFixedWindowSize(fixed) {
        fLog("FixedWindowSize")
        iSettingStore.fStore("confSetBool", "lkv.fixed_window_size", fixed)
        plrBackend.reloadConfInAllInstances()
        uiBackend.sendSettingStats("hamburger_menu", "fixed_window_size", fixed ? "toggle_on" : "toggle_off")
    }
    PlrSettingStore {
        id: iSettingStore
        onNotSaved: iTopbar.toastRequested(pNotSavedText)
    }

    // The exit-promotion window needs its model ready (promotions with their images downloaded).
    function fExitPromotionsReady() {
        var model = plrBackend.pExitPromotionViewModel
        var ready = model !== null && model !== undefined && model.pReady === true
        if (!ready)
            console.debug("fShowClosePlrMsg: exit promotions not ready")
        return ready
    }

    // A close request (the Close button, Alt+F4): the feedback prompt once per app, else the exit
    // promotions, else the close question.
    function fShowClosePlrMsg() {
        var pkg = pFeedbackPackage
        if (pFeedbackRequested && pkg !== "" && pFeedbackShownFor[pkg] !== true
                && !plrBackend.checkInFeedbackPopupIgnoredList(pkg)) {
            plrBackend.addToFeedbackPopupIgnoredList(pkg)
            var shown = pFeedbackShownFor
            shown[pkg] = true
            pFeedbackShownFor = shown
            fOpenFeedbackDialog()
            return
        }
        if (fExitPromotionsReady()) {
            var component = Qt.createComponent("qrc:/PlrExitPromotionsWindow.qml")
            if (component.status === Component.Ready) {
                var window = component.createObject(iTopbar, { transientParent: iTopbar.Window.window })
                if (window) {
                    window.show()
                    return
                }
            }
            console.debug("fShowClosePlrMsg: no exit-promotion window: " + component.errorString())
        }
        fOpenCloseDialog()
    }

    function fOpenCloseDialog() {
        if (pCloseDialog) {
            pCloseDialog.requestActivate()
            return
        }
        var name = uiBackend.confGetInstanceString("display_name")
        if (name === "")
            name = "Larkvale"
        var description = qsTr("Would you like to exit %1?").arg(name)
        // What the user was told is kept is written once more; what still cannot be is lost on exit.
        var unsaved = typeof mnsBackend !== "undefined" ? mnsBackend.saveKeptChanges() : []
        if (unsaved.length > 0)
            description = qsTr("These could not be saved and will be lost: %1.").arg(unsaved.join(", ")) + " " + description
        pCloseDialog = iCloseDialogComponent.createObject(iTopbar, {
            transientParent: iTopbar.Window.window,
            title: qsTr("Close %1").arg(name),
            pDescription: fEscaped(description)
        })
        pCloseDialog.show()
    }

    function fOpenFeedbackDialog() {
        if (pFeedbackDialog)
            return
        var product = uiBackend.productName
        var title = pFeedbackLabel !== "" ? qsTr("Enjoyed playing %1 on %2?").arg(pFeedbackLabel).arg(product)
                                          : qsTr("Enjoyed playing on %1?").arg(product)
        pFeedbackDialog = iFeedbackDialogComponent.createObject(iTopbar, {
            transientParent: iTopbar.Window.window,
            title: title,
            pPackage: pFeedbackPackage,
            pCloseText: qsTr("Close %1").arg(product)
        })
        pFeedbackDialog.show()
    }

    // Text that goes into a rich-text description shows as it stands.
    function fEscaped(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }

    // When each menu last closed: a menu that the press on its own button closed (it lost the focus to
    // the bar) is not opened again by that button's click.
    property var pMenuClosedAt: ({})
    function fOpenMenu(component, anchorItem) {
        var key = String(component)
        if (Date.now() - (pMenuClosedAt[key] || 0) < 400)
            return null
        var popup = component.createObject(iTopbar)
        popup.closePopup.connect(function() { iTopbar.pMenuClosedAt[key] = Date.now() })
        popup.transientParent = iTopbar.Window.window
        popup.fPlaceBelow(anchorItem)
        popup.show()
        popup.requestActivate()
        return popup
    }

    onWidthChanged: fReloadTopbarElements()
    onPIsSyncRunningChanged: fReloadTopbarElements()
    // The sync control is wider on the instance that drives (pause and stop).
    onPIsSyncSourceChanged: fReloadTopbarElements()
    onPIsMacroRunningChanged: fReloadTopbarElements()
    onPIsRawModeChanged: fReloadTopbarElements()
    onPIsQuestEnabledChanged: fReloadTopbarElements()
    onPIsSidebarVisibleChanged: fReloadTopbarElements()
    onPIsWindowLandscapeChanged: fReloadTopbarElements()
    Component.onCompleted: fReloadTopbarElements()
    Connections {
        target: plrBackend
        function onTitleChanged() { iTopbar.fReloadTopbarElements() }
        function onVersionChanged() { iTopbar.fReloadTopbarElements() }
    }

    // Dragging the bar moves the window (by the window system where it can, else by hand); a double
    // click maximizes or restores it. The move starts once the pointer has gone a drag distance, not on
    // the press: a window manager that takes over a move on the press keeps the second click of a
    // double click for itself.
    MouseArea {
        id: iDragArea
        anchors.fill: parent
        property point pPressAt: Qt.point(0, 0)
        property bool pArmed: false
        property bool pByHand: false
        onPressed: {
            pByHand = false
            pArmed = !iTopbar.pIsMaximized
            pPressAt = Qt.point(mouse.x, mouse.y)
        }
        onPositionChanged: {
            var window = iTopbar.Window.window
            if (!window)
                return
            if (pArmed) {
                if (Math.abs(mouse.x - pPressAt.x) < Qt.styleHints.startDragDistance
                        && Math.abs(mouse.y - pPressAt.y) < Qt.styleHints.startDragDistance)
                    return
                pArmed = false
                if (!window.startSystemMove()) {
                    pByHand = true
                    var g = mapToGlobal(pPressAt.x, pPressAt.y)
                    pPressAt = Qt.point(g.x - window.x, g.y - window.y)
                }
            }
            if (!pByHand)
                return
            var p = mapToGlobal(mouse.x, mouse.y)
            window.x = p.x - pPressAt.x
            window.y = p.y - pPressAt.y
        }
        onReleased: {
            pArmed = false
            pByHand = false
        }
        onDoubleClicked: iTopbar.fToggleMaximize()
    }

    component BarButton: UiImageButton {
        implicitWidth: iTopbar.pButtonSize
        implicitHeight: iTopbar.pButtonSize
        // Drawn off the main thread: the bar's images never hold up the window's start.
        pImage.asynchronous: true
        padding: 8
        pImageWidth: 16
        pImageHeight: 16
        pMouseCursor: Qt.PointingHandCursor
    }

    // Measures the title's natural width.
    Text {
        id: iTitleMeasure
        visible: false
        text: plrBackend.title
        textFormat: Text.PlainText
        font: UiTheme.fonts.titleSmall
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            id: iLogoBox
            Layout.preferredWidth: 36
            Layout.fillHeight: true
            UiImage {
                anchors.centerIn: parent
                width: 20
                height: 20
                pImageWidth: 20
                pImageHeight: 20
                asset: "LarkvaleLogo"
            }
        }

        Text {
            id: iTitle
            objectName: "topbarTitle"
            Layout.preferredWidth: iTopbar.pTitleWidth
            Layout.maximumWidth: iTopbar.pTitleWidth
            visible: iTopbar.pTitleWidth >= 5
            text: plrBackend.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: UiTheme.fonts.titleSmall
            color: UiTheme.colors.primary10
        }
        Text {
            id: iVersionText
            objectName: "topbarVersion"
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            visible: iTopbar.pElementShown["version"] === true
            text: plrBackend.version
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodySmall
            color: UiTheme.colors.primary30
            UiToolTip.text: iTopbar.pImageName
            MouseArea {
                id: iVersionHover
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.NoButton
                onContainsMouseChanged: parent.UiToolTip.visible = containsMouse
            }
        }

        // Sync control: the sync image, and pause and stop on the instance the sync comes from. Pause
        // asks the macro module, which switches the image back through the main window.
        Row {
            id: iSyncControl
            objectName: "topbarSync"
            visible: iTopbar.pElementShown["sync"] === true
            BarButton {
                objectName: "topbarSyncImage"
                asset: iTopbar.pIsSyncSource ? "SyncPlay_hover_2" : "SyncPlay_hover"
                pDisableClickAndHoveredState: true
                UiToolTip.text: iTopbar.pIsSyncSource ? qsTr("Syncing operations to other instance(s)")
                                                      : qsTr("Syncing operations from another instance.")
            }
            BarButton {
                objectName: "topbarSyncPause"
                visible: iTopbar.pIsSyncSource
                asset: iTopbar.pIsSyncPaused ? "PlaySmall" : "PauseSmall"
                UiToolTip.text: qsTr("Play/pause sync operations")
                onClicked: {
                    iTopbar.fLog("PlayPauseSync")
                    iTopbar.pauseResumeSyncClicked()
                }
            }
            BarButton {
                objectName: "topbarSyncStop"
                visible: iTopbar.pIsSyncSource
                asset: "StopSmall"
                UiToolTip.text: qsTr("Stop sync operations")
                onClicked: {
                    iTopbar.fLog("StopSync")
                    iTopbar.pIsSyncPaused = false
                    iTopbar.stopSyncClicked()
                }
            }
        }

        // The macro that records or plays, with its iteration.
        Row {
            id: iMacroControl
            objectName: "topbarMacro"
            visible: iTopbar.pElementShown["macro"] === true
            spacing: 6
            Text {
                id: iMacroText
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                font: UiTheme.fonts.bodySmall
                color: UiTheme.colors.primary10
                text: {
                    if (iTopbar.pIsMacroRecording)
                        return qsTr("Macro recording in progress")
                    // A macro that plays its own events is named once.
                    if (iTopbar.pMacroDependentName !== "" && iTopbar.pMacroDependentName !== iTopbar.pMacroName)
                        return qsTr("%1 -> %2 in progress").arg(iTopbar.pMacroName).arg(iTopbar.pMacroDependentName)
                    return qsTr("Playing %1").arg(iTopbar.pMacroName)
                }
            }
            Text {
                id: iMacroIteration
                anchors.verticalCenter: parent.verticalCenter
                visible: !iTopbar.pIsMacroRecording && iTopbar.pMacroIteration > 0
                // The pass that plays now: "1 time", "2 times".
                text: (iTopbar.pMacroIteration === 1 ? qsTr("%1 time") : qsTr("%1 times")).arg(iTopbar.pMacroIteration)
                font: UiTheme.fonts.bodySmall
                color: UiTheme.colors.primary30
            }
            BarButton {
                objectName: "topbarMacroPause"
                visible: !iTopbar.pIsMacroRecording
                asset: iTopbar.pIsMacroPaused ? "TopbarPlay" : "TopbarPause"
                onClicked: {
                    iTopbar.fLog("PlayPauseMacro")
                    iTopbar.fToggleMacroPause(false)
                }
            }
            BarButton {
                objectName: "topbarMacroStop"
                asset: "TopbarStop"
                onClicked: {
                    iTopbar.fLog("StopMacro")
                    iTopbar.fStopMacro()
                }
            }
        }

        BarButton {
            objectName: "topbar_back"
            visible: iTopbar.pElementShown["back"] === true
            asset: "SidebarBack"
            UiToolTip.text: qsTr("Back")
            onClicked: {
                iTopbar.fLog("Back")
                plrBackend.onBackClicked()
            }
        }
        BarButton {
            objectName: "topbar_home"
            visible: iTopbar.pElementShown["home"] === true
            asset: "SidebarHome"
            UiToolTip.text: qsTr("Home")
            onClicked: {
                iTopbar.fLog("Home")
                plrBackend.onHomeClicked()
            }
        }
        BarButton {
            id: iMenuButton
            objectName: "topbar_menu"
            visible: iTopbar.pElementShown["menu"] === true
            asset: "TitlebarMenu"
            UiToolTip.text: qsTr("Menu")
            // The menu opens below the button, where the tooltip would stand over it.
            UiToolTip.visible: hovered && !pressed && !iTopbar.pMenu
            onClicked: {
                iTopbar.fLog("HamburgerMenu")
                if (iTopbar.pMenu)
                    iTopbar.pMenu.close()
                else
                    iTopbar.pMenu = iTopbar.fOpenMenu(iMenuComponent, iMenuButton)
            }
            Rectangle {
                visible: iTopbar.pShowMenuRedDot
                width: 4
                height: 4
                radius: 2
                color: UiTheme.colors.dangerNormal
                x: parent.width - parent.rightPadding - width / 2
                y: parent.topPadding - height / 2
            }
        }
        BarButton {
            id: iHelpButton
            objectName: "topbar_help"
            visible: iTopbar.pElementShown["help"] === true
            asset: "TitlebarHelp"
            UiToolTip.text: qsTr("Help and support")
            UiToolTip.visible: hovered && !pressed && !iTopbar.pHelpMenu
            onClicked: {
                iTopbar.fLog("HelpAndSupport")
                if (iTopbar.pHelpMenu)
                    iTopbar.pHelpMenu.close()
                else
                    iTopbar.pHelpMenu = iTopbar.fOpenMenu(iHelpMenuComponent, iHelpButton)
            }
        }
        BarButton {
            objectName: "topbar_recent"
            visible: iTopbar.pElementShown["recent"] === true
            asset: "SidebarRecents"
            UiToolTip.text: qsTr("Recent apps")
            onClicked: {
                iTopbar.fLog("RecentApps")
                plrBackend.onRecentAppsClicked()
            }
        }
        BarButton {
            objectName: "topbar_rawMode"
            visible: iTopbar.pElementShown["rawMode"] === true
            asset: "TopbarRawModeWarning"
            onClicked: {
                iTopbar.fLog("RawModeWarning")
                iTopbar.rawModeWarningClicked()
            }
        }
        UiImageLabel {
            id: iRewardButton
            objectName: "topbar_rewardCenter"
            visible: iTopbar.pElementShown["rewardCenter"] === true
            implicitWidth: iTopbar.pIsWindowLandscape ? 32 + iRewardText.implicitWidth : 32
            Layout.preferredWidth: implicitWidth
            Layout.fillHeight: true
            pImageAsset: "TopbarRewardCenter"
            pText: ""
            Text {
                id: iRewardText
                visible: iTopbar.pIsWindowLandscape
                text: qsTr("Reward Center")
                font: UiTheme.fonts.bodySmall
                color: UiTheme.colors.primary20
            }
            Rectangle {
                objectName: "topbar_rewardCenterRedDot"
                visible: iTopbar.pShowRewardCenterRedDot
                width: 6
                height: 6
                radius: 3
                color: UiTheme.colors.dangerNormal
                x: 22
                y: 6
            }
            onClicked: {
                iTopbar.pShowRewardCenterRedDot = false
                iTopbar.fLog("Reward Center")
                plrBackend.onQuestIconClick("rewards_center", JSON.stringify({
                    "QUERY_STRING": "source=rewards_topbar&section=reward_center&quest_tab="
                }))
            }
        }
        UiImageLabel {
            id: iPlayWinButton
            objectName: "topbar_playAndWin"
            visible: iTopbar.pElementShown["playAndWin"] === true
            implicitWidth: iTopbar.pIsWindowLandscape ? 32 + iPlayWinText.implicitWidth : 32
            Layout.preferredWidth: implicitWidth
            Layout.fillHeight: true
            pImageAsset: "TopbarPlayAndWin"
            pText: ""
            Text {
                id: iPlayWinText
                visible: iTopbar.pIsWindowLandscape
                text: qsTr("Play & Win")
                font: UiTheme.fonts.bodySmall
                color: UiTheme.colors.primary20
            }
            onClicked: {
                iTopbar.fLog("Play & Win")
                plrBackend.onQuestIconClick("play_and_win", "")
            }
        }

        Item { Layout.fillWidth: true }

        Row {
            id: iWindowButtons
            BarButton {
                objectName: "topbar_minimize"
                asset: "TitlebarMinimize"
                UiToolTip.text: qsTr("Minimize")
                onClicked: {
                    iTopbar.fLog("Minimize")
                    iTopbar.minimizeClicked()
                }
            }
            BarButton {
                objectName: "topbar_maximize"
                asset: iTopbar.pIsMaximized ? "TitlebarRestore" : "TitlebarMaximize"
                UiToolTip.text: iTopbar.pIsMaximized ? qsTr("Restore") : qsTr("Maximize")
                onClicked: iTopbar.fToggleMaximize()
            }
            BarButton {
                objectName: "topbar_close"
                asset: "TitlebarClose"
                UiToolTip.text: qsTr("Close")
                onClicked: {
                    iTopbar.fLog("Close")
                    iTopbar.fShowClosePlrMsg()
                }
            }
            BarButton {
                objectName: "topbar_openSidebar"
                visible: !iTopbar.pIsSidebarVisible
                asset: "TitlebarExpand"
                UiToolTip.text: qsTr("Open sidebar")
                onClicked: {
                    iTopbar.fLog("ExpandSidebar")
                    iTopbar.openSidebarClicked()
                }
            }
        }
    }

    // ---- Menus and dialogs ----

    Component {
        id: iMenuComponent
        PlrPopup {
            id: iMenu
            objectName: "hamburgerMenu"
            pWidth: 180
            onClosePopup: iTopbar.pMenu = null
            UiImageLabel {
                objectName: "menu_settings"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                Layout.preferredHeight: 28
                pImageAsset: "SidebarSettings"
                pText: qsTr("Settings")
                pShowRedDot: iTopbar.pShowMenuRedDot
                onClicked: {
                    iTopbar.fLog("HamburgerSettings")
                    plrBackend.pSettingWindowInitializing = true
                    iMenu.close()
                    iTopbar.settingsClicked()
                }
            }
            // Starts every instance and arranges their windows; offered while the feature is on.
            UiImageLabel {
                objectName: "menu_quickLaunch"
                visible: plrBackend.getQuickLaunchEnabled()
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                Layout.preferredHeight: 28
                pImageAsset: "SidebarInstanceManager"
                pText: qsTr("Quick Launch")
                onClicked: {
                    iTopbar.fLog("QuickLaunch")
                    iMenu.close()
                    plrBackend.launchAndArrangeAllInstances()
                }
            }
            UiToggleButton {
                id: iFixedSize
                objectName: "menu_fixedWindowSize"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                Layout.preferredHeight: 28
                pSize: UiTheme.toggleButtons.sizes.small
                pMouseCursor: Qt.PointingHandCursor
                text: qsTr("Fixed window size")
                checked: uiBackend.confGetBool("lkv.fixed_window_size")
                onToggled: iTopbar.fSetFixedWindowSize(checked)
                contentItem: Text {
                    leftPadding: iFixedSize.indicator.width + iFixedSize.spacing
                    text: iFixedSize.text
                    textFormat: Text.PlainText
                    font: UiTheme.fonts.bodyLarge
                    color: UiTheme.colors.primary20
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
            }
        }
    }

    Component {
        id: iHelpMenuComponent
        PlrPopup {
            id: iHelp
            objectName: "helpMenu"
            pWidth: 180
            onClosePopup: iTopbar.pHelpMenu = null
            UiImageLabel {
                objectName: "help_center"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                Layout.preferredHeight: 28
                pImageAsset: "TitlebarHelp"
                pText: qsTr("Help Center")
                onClicked: {
                    iTopbar.fLog("SupportFAQs")
                    iHelp.close()
                    uiBackend.openHelpArticle("ZU5_help")
                }
            }
            UiImageLabel {
                objectName: "help_report"
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.fillWidth: true
                Layout.preferredHeight: 28
                pImageAsset: "TopbarReportProblem"
                pText: qsTr("Report a problem")
                onClicked: {
                    iTopbar.fLog("ReportAProblem")
                    iHelp.close()
                    uiBackend.runLogCollector("-instance=" + uiBackend.confGetInstance())
                }
            }
        }
    }

    Component {
        id: iCloseDialogComponent
        UiMessageDialog {
            id: iClose
            objectName: "closeDialog"
            pDialogType: UiDialogWindow.Simple
            onClosed: iTopbar.pCloseDialog = null
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    DialogButtonModel {
                        pText: qsTr("Close")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.danger
                        onClicked: {
                            iClose.close()
                            plrBackend.onCloseCalled()
                        }
                    },
                    DialogButtonModel {
                        pText: qsTr("Cancel")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.tertiary
                        onClicked: iClose.close()
                    }
                ]
            }
        }
    }

    Component {
        id: iFeedbackDialogComponent
        UiMessageDialog {
            id: iFeedback
            objectName: "feedbackDialog"
            property string pPackage: ""
            property string pCloseText: ""
            pDialogType: UiDialogWindow.Simple
            pDescription: qsTr("Tell us about your experience. We're listening!")
            onClosed: iTopbar.pFeedbackDialog = null
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    DialogButtonModel {
                        pText: qsTr("Share feedback")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.accent
                        onClicked: {
                            var pkg = iFeedback.pPackage
                            iFeedback.close()
                            plrBackend.openAppSurvey(pkg)
                            plrBackend.onCloseCalled()
                        }
                    },
                    DialogButtonModel {
                        pText: iFeedback.pCloseText
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.tertiary
                        onClicked: {
                            iFeedback.close()
                            plrBackend.onCloseCalled()
                        }
                    }
                ]
            }
        }
    }
}
