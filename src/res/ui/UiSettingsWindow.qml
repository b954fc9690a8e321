// The settings window: a tab list at the left, one page per tab at the right, and the guard that keeps
// the user from losing pending configuration changes.
//
// How a host opens it:
//
//   pSettingsWindow = Qt.createComponent("qrc:/UiSettingsWindow.qml").createObject(iAppwin, {
//       pSettingsItems: pSettingsItems,   // a SettingElementModelList, one SettingElementModel a tab
//       pParentWindow: "plr" })           // "plr" inside the player; "" (the default) in another program
//   pSettingsWindow.fOpenTab(0)           // or fOpenTab("gameSettings"): an index or a button id
//
// In the player it is made with the main window as its parent object, where
// plrBackend.setSettingsWindowObject() looks for it (by its object name "settingsWindow"); the player
// reads the tab list back from its property pSettingsItems. It destroys itself when it closes: a host
// that keeps it in a property sees that property turn null. Calling fOpenTab on an open window
// raises it and switches tabs (asking first when there are pending changes).
//
// Each SettingElementModel gives its tab: pButtonId (how fOpenTab finds it), pButtonText (the tab's
// text), pQmlSource (the page file, e.g. "qrc:/UiDisplaySetting.qml"), pComponentArgs (a JavaScript
// object of the page's initial properties, e.g. { "pParentWindow": "plr", "pVmName": name }; anything
// else loads the page without) and pShowRedDot. A page is loaded when its tab is first shown; the
// loaded page is written into the element's pComponentObj (the player finds pages there by object
// name) and cleared again when the window closes.
//
// What the window offers its pages (a page gets the window in its property pSettingsWindow when it
// declares one):
//   fShowToast(text)                         the toast at the bottom of the window ("Changes saved")
//   fShowRestartDialog(notice, onRestartNow) the "Restart %1" question; "Discard Changes" drops every
//                                            pending change and refills the current page
//   fShowRestartLoader()                     hides the window and shows the restarting screen
//   fCloseWindow()                           closes the window (after a save in another program)
//   fShowQuestion(title, description, notice, buttons, dialogType)
//                                            a message dialog over the window (type Simple unless given)
//   pIsEcoModeEnabled                        set by the player while eco mode is on
// and what it calls on a page when the page has it: fDiscard() (drop the pending changes and fill the
// controls again; without it the window drops them itself) and fHasUnsavedChanges() (changes kept
// outside the configuration, such as per-app game settings).
//
// The player calls some functions on the window itself; the window hands them to every loaded page
// that has a function of that name: fPreferenceSettingChangedClbk(status), fReloadSettingComboboxes(),
// fAdvanceSettingChangedClbk(status), fRefreshAudioSettingModels(isOutput).
//
// Inside the player the window holds the keyboard shortcuts off while it is open (counted with the
// message dialogs), tells plrBackend it opened and closed, and ends shortcut editing when it closes.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import SettingElementModelList 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0
import UiDialogWindow 1.0

Window {
    id: iWindow
    objectName: "settingsWindow"

    property SettingElementModelList pSettingsItems: null
    property string pParentWindow: ""
    property bool pIsEcoModeEnabled: false
    // The tab shown now, -1 before the first fOpenTab.
    property int pCurrentIndex: -1
    // The question or restart dialog shown now (null when none), and the restarting screen.
    property var pActiveDialog: null
    property var pRestartLoader: null

    readonly property bool pIsPlayer: pParentWindow === "plr"
    readonly property var pElements: pSettingsItems ? pSettingsItems.pSettingElements : []
    // Set once the user agreed to drop pending changes: the next close goes through.
    property bool pCloseConfirmed: false

    function fIndexOf(tab) {
        if (typeof tab === "number")
            return tab >= 0 && tab < pElements.length ? tab : -1
        for (var i = 0; i < pElements.length; ++i) {
            if (pElements[i].pButtonId === tab)
                return i
        }
        return -1
    }

    function fPageAt(index) {
        return index >= 0 && index < pElements.length ? pElements[index].pComponentObj : null
    }

    function fCurrentPage() { return fPageAt(pCurrentIndex) }

    // Pending configuration changes of any tab, or unsaved changes a page keeps elsewhere.
    function fHasPendingChanges() {
        if (uiBackend.confIsModified())
            return true
        for (var i = 0; i < pElements.length; ++i) {
            var page = pElements[i].pComponentObj
            if (page && typeof page.fHasUnsavedChanges === "function" && page.fHasUnsavedChanges())
                return true
        }
        return false
    }

    // Drops every pending change through the current page (which fills its controls again).
    function fDiscardChanges() {
        var page = fCurrentPage()
        if (page && typeof page.fDiscard === "function")
            page.fDiscard()
        else
            uiBackend.confDiscard()
    }

    // Shows the window on a tab (an index or a button id). Leaving a tab with pending changes asks first.
    function fOpenTab(tab) {
        var index = fIndexOf(tab)
        if (index < 0)
            index = pCurrentIndex >= 0 ? pCurrentIndex : 0
        if (!visible)
            show()
        raise()
        requestActivate()
        fRequestTab(index)
    }

    function fRequestTab(index) {
        if (index === pCurrentIndex || index < 0 || index >= pElements.length)
            return
        if (pCurrentIndex < 0 || !fHasPendingChanges()) {
            pCurrentIndex = index
            return
        }
        fAskToDiscard(qsTr("Are you sure you want to discard changes and leave this tab?"), function() {
            fDiscardChanges()
            pCurrentIndex = index
        })
    }

    function fShowToast(text) { iToast.fShow(text) }

    // A loaded page by its object name (null when that page has not been shown).
    function fPageNamed(name) {
        for (var i = 0; i < pElements.length; ++i) {
            var page = pElements[i].pComponentObj
            if (page && page.objectName === name)
                return page
        }
        return null
    }
    // The guest's answers that the player sends to the window, handed to the page waiting for them.
    function fAdvanceSettingChangedClbk(status) {
        var page = fPageNamed("advanceSetting")
        if (page)
            page.fAdvanceSettingChangedClbk(status)
    }

    function fCloseWindow() { close() }

    // Calls the function `name` with args on every loaded page that has it.
    function fForwardToPages(name, args) {
        for (var i = 0; i < pElements.length; ++i) {
            var page = pElements[i].pComponentObj
            if (page && typeof page[name] === "function")
                page[name].apply(page, args)
        }
    }
    function fPreferenceSettingChangedClbk(status) { fForwardToPages("fPreferenceSettingChangedClbk", [status]) }
    function fReloadSettingComboboxes() { fForwardToPages("fReloadSettingComboboxes", []) }
    function fRefreshAudioSettingModels(isOutput) { fForwardToPages("fRefreshAudioSettingModels", [isOutput]) }

    // A message dialog over this window; buttons: [{ text, color ("accent", "secondary"), onClicked }].
    // Every button closes the dialog before its action runs. dialogType: a UiDialogWindow type, Simple
    // when not given.
    function fShowQuestion(title, description, notice, buttons, dialogType) {
        if (pActiveDialog)
            pActiveDialog.close()
        var list = iButtonListComponent.createObject(iWindow)
        var models = []
        for (var i = 0; i < buttons.length; ++i)
            models.push(iButtonComponent.createObject(list, { pText: buttons[i].text,
                                                              pSize: UiTheme.buttons.sizes.medium,
                                                              pColor: UiTheme.buttons.colors[buttons[i].color] }))
        list.pButtons = models
        var dialog = iMessageDialogComponent.createObject(null, {
            objectName: "settingsQuestion",
            pDialogType: dialogType === undefined ? UiDialogWindow.Simple : dialogType, title: title, pDescription: description, pNotice: notice,
            pButtonsList: list, transientParent: iWindow })
        pActiveDialog = dialog
        dialog.closed.connect(function() {
            if (iWindow.pActiveDialog === dialog)
                iWindow.pActiveDialog = null
            list.destroy()
        })
        for (var j = 0; j < buttons.length; ++j) {
            (function(model, action) {
                model.clicked.connect(function() {
                    dialog.close()
                    if (action)
                        action()
                })
            })(models[j], buttons[j].onClicked)
        }
        dialog.show()
        return dialog
    }

    // question: what the user is about to do, leaving a tab or closing the window.
    function fAskToDiscard(question, onDiscard) {
        return fShowQuestion(qsTr("Discard Changes"), question, "",
                             [{ text: qsTr("Discard Changes"), color: "accent", onClicked: onDiscard },
                              { text: qsTr("No"), color: "secondary", onClicked: null }])
    }

    function fShowRestartDialog(notice, onRestartNow) {
        var product = uiBackend.productName
        return fShowQuestion(qsTr("Restart %1").arg(product),
                             qsTr("Some of the changes need %1 to restart. Do you want to restart now?").arg(product),
                             notice ? notice : "",
                             [{ text: qsTr("Restart Now"), color: "accent", onClicked: onRestartNow },
                              { text: qsTr("Discard Changes"), color: "secondary",
                                onClicked: function() { iWindow.fDiscardChanges() } }])
    }

    function fShowRestartLoader() {
        hide()
        if (!pRestartLoader)
            pRestartLoader = iRestartLoaderComponent.createObject(null, { transientParent: iWindow.transientParent })
        pRestartLoader.show()
    }

    title: qsTr("Settings")
    // Drawn by itself, like every other window of the program: its own title bar and shadow.
    flags: Qt.Dialog | Qt.FramelessWindowHint
    width: 900 + 2 * iShadow.shadowThickness
    height: 600 + 2 * iShadow.shadowThickness
    color: "transparent"

    UiShortcutHold {
        id: iShortcutHold
        held: iWindow.pIsPlayer
    }

    Component.onCompleted: {
        if (pIsPlayer)
            plrBackend.setSettingsWindowObject()
    }

    // Shown without fOpenTab: the first tab.
    onVisibleChanged: {
        if (visible && pCurrentIndex < 0)
            fRequestTab(0)
    }

    onClosing: {
        if (!pCloseConfirmed && fHasPendingChanges()) {
            close.accepted = false
            fAskToDiscard(qsTr("Discard changes and close this window?"), function() {
                uiBackend.confDiscard()
                iWindow.pCloseConfirmed = true
                iWindow.close()
            })
            return
        }
        if (pActiveDialog)
            pActiveDialog.close()
        // The tab list outlives the window: it must not keep pointers to pages that are going.
        for (var i = 0; i < pElements.length; ++i)
            pElements[i].pComponentObj = null
        if (pIsPlayer) {
            plrBackend.shortcutsEditingMode(false)
            iShortcutHold.held = false
            plrBackend.clearSettingsWindowObject()
        }
        iWindow.destroy()
    }

    Component.onDestruction: {
        if (pRestartLoader)
            pRestartLoader.destroy()
        for (var i = 0; i < pElements.length; ++i)
            pElements[i].pComponentObj = null
    }

    Component { id: iButtonListComponent; DialogButtonModelList { } }
    Component { id: iButtonComponent; DialogButtonModel { } }
    Component { id: iMessageDialogComponent; UiMessageDialog { } }
    Component { id: iRestartLoaderComponent; UiLoadingScreen { } }

    UiShadowContainer {
        id: iShadow
        opaqueColor: UiTheme.colors.primary80
        Rectangle {
            anchors.fill: parent
            color: UiTheme.colors.primary80
        }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        UiWindowTitleBar {
            objectName: "settingsTitleBar"
            Layout.fillWidth: true
            text: iWindow.title
            onCloseClicked: iWindow.close()
        }

    RowLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: 0

        // The tab list.
        Rectangle {
            Layout.fillHeight: true
            Layout.preferredWidth: 200
            color: UiTheme.colors.primary90

            Column {
                anchors.fill: parent
                anchors.topMargin: 12
                anchors.leftMargin: 20
                spacing: 8

                Repeater {
                    model: iWindow.pElements.length
                    UiSettingsButton {
                        objectName: "tab_" + index
                        width: 160
                        pSettingBtnText: iWindow.pElements[index].pButtonText
                        pShowRedDot: iWindow.pElements[index].pShowRedDot
                        pSelected: index === iWindow.pCurrentIndex
                        pSettingIdx: index
                        onSettingClicked: iWindow.fRequestTab(index)
                    }
                }
            }
        }

        // The pages: one loader a tab, loaded when the tab is first shown and kept afterwards.
        StackLayout {
            id: iPages
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: Math.max(0, iWindow.pCurrentIndex)

            Repeater {
                model: iWindow.pElements.length

                Loader {
                    id: iLoader
                    readonly property var pElement: iWindow.pElements[index]
                    property bool pWanted: false

                    Layout.fillWidth: true
                    Layout.fillHeight: true

                    Connections {
                        target: iWindow
                        function onPCurrentIndexChanged() { iLoader.fLoadWhenShown() }
                    }
                    Component.onCompleted: fLoadWhenShown()

                    function fLoadWhenShown() {
                        if (pWanted || index !== iWindow.pCurrentIndex)
                            return
                        pWanted = true
                        var args = pElement.pComponentArgs
                        if (args !== null && typeof args === "object")
                            setSource(pElement.pQmlSource, args)
                        else
                            setSource(pElement.pQmlSource)
                    }

                    onLoaded: {
                        if (item.pSettingsWindow !== undefined)
                            item.pSettingsWindow = iWindow
                        pElement.pComponentObj = item
                    }
                    onStatusChanged: {
                        if (status === Loader.Error)
                            console.warn("UiSettingsWindow: page not loaded:", pElement.pQmlSource)
                    }
                }
            }
        }
    }

    }
    }

    UiToast {
        id: iToast
        objectName: "toast"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.horizontalCenterOffset: 100
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 64
        z: 10
    }
}
