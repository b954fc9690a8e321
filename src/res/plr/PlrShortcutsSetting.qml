// The "Shortcuts" page: one row per keyboard shortcut ("lkv.shortcut." + name), by category. A row
// records a new combination while it has the focus (the player records key presses instead of
// running shortcuts then) and keeps it as a pending change. Two rows with the same combination are
// both marked and keep "Save changes" off. "Restore default" puts every row back to its default key.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import UiDialogWindow 1.0

UiSettingPage {
    id: iPage
    objectName: "shortcutSettings"

    readonly property string pKeyPrefix: "lkv.shortcut."
    // Categories and their rows; a row with a feature is shown only while that global key is set.
    readonly property var pCategories: [
        { title: qsTr("Window actions"), rows: [
            { name: "boss_key", label: qsTr("Boss key") },
            { name: "toggle_fullscreen", label: qsTr("Toggle fullscreen") },
            { name: "open_settings", label: qsTr("Open settings") } ] },
        { title: qsTr("System actions"), rows: [
            { name: "increase_volume", label: qsTr("Increase volume") },
            { name: "decrease_volume", label: qsTr("Decrease volume") },
            { name: "mute_unmute", label: qsTr("Mute/Unmute") },
            { name: "take_screenshot", label: qsTr("Take screenshot") } ] },
        { title: qsTr("Android actions"), rows: [
            { name: "airplane_mode", label: qsTr("Toggle airplane mode") },
            { name: "go_home", label: qsTr("Home") },
            { name: "go_back", label: qsTr("Back") },
            { name: "shake", label: qsTr("Shake") },
            { name: "rotate", label: qsTr("Rotate") },
            { name: "open_recent_apps", label: qsTr("Recent apps") } ] },
        { title: qsTr("Game controls"), rows: [
            { name: "enable_disable_game_controls", label: qsTr("Toggle game controls") },
            { name: "open_controls_editor", label: qsTr("Controls editor") },
            { name: "toggle_eco_mode", label: qsTr("Eco mode") },
            { name: "show_hide_on_screen_controls", label: qsTr("Show/Hide on-screen controls") },
            { name: "toggle_mouse_cursor_lock", label: qsTr("Lock/unlock mouse cursor") } ] },
        { title: qsTr("Miscellaneous"), rows: [
            { name: "open_media_folder", label: qsTr("Open media folder") },
            { name: "open_macro_recorder", label: qsTr("Open macro manager"), feature: "lkv.feature.macros" },
            { name: "open_mim", label: qsTr("Multi-instance manager") },
            { name: "open_sync_operations", label: qsTr("Sync operations") },
            { name: "install_apk", label: qsTr("Install APK") },
            { name: "play_pause_sync_operations", label: qsTr("Play/pause sync operations") },
            { name: "pause_play_macros", label: qsTr("Pause/play macros") },
            { name: "trim_memory", label: qsTr("Trim memory") },
            { name: "open_location_provider", label: qsTr("Set location") },
            { name: "screen_translate", label: qsTr("Screen translation") } ] }
    ]

    // By row name: the combination as shown, whether the row is shown, whether it clashes with another.
    property var pDisplay: ({})
    property var pShown: ({})
    property var pDuplicates: ({})
    property bool pHasDuplicates: false

    function fAllNames() {
        var names = []
        for (var c = 0; c < pCategories.length; ++c) {
            for (var r = 0; r < pCategories[c].rows.length; ++r)
                names.push(pCategories[c].rows[r].name)
        }
        return names
    }

    // The combination as shown; the stored text where the player gives none for it.
    function fDisplayOf(nameCombo) {
        var display = pIsPlayer ? plrBackend.getDisplayComboFromNameCombo(nameCombo) : ""
        return display !== "" ? display : nameCombo
    }

    function fFill() {
        pCompLoaded = false
        var display = {}
        var shown = {}
        for (var c = 0; c < pCategories.length; ++c) {
            for (var r = 0; r < pCategories[c].rows.length; ++r) {
                var row = pCategories[c].rows[r]
                display[row.name] = fDisplayOf(uiBackend.confGetString(pKeyPrefix + row.name))
                shown[row.name] = row.feature === undefined || uiBackend.confGetBool(row.feature)
            }
        }
        pShown = shown
        pDisplay = display
        fFindDuplicates()
        pCompLoaded = true
        fUpdateSave()
    }

    // Rows of the same non-empty combination, among the rows shown.
    function fFindDuplicates() {
        var byCombo = {}
        var names = fAllNames()
        for (var i = 0; i < names.length; ++i) {
            var text = pDisplay[names[i]]
            if (!pShown[names[i]] || text === undefined || text === "")
                continue
            if (byCombo[text] === undefined)
                byCombo[text] = []
            byCombo[text].push(names[i])
        }
        var duplicates = {}
        var any = false
        for (var combo in byCombo) {
            if (byCombo[combo].length < 2)
                continue
            any = true
            for (var k = 0; k < byCombo[combo].length; ++k)
                duplicates[byCombo[combo][k]] = true
        }
        pDuplicates = duplicates
        pHasDuplicates = any
    }

    function fUpdateSave() {
        pEnableSave = uiBackend.confIsModified() && !pHasDuplicates
    }

    function fDiscard() {
        uiBackend.confDiscard()
        fFill()
    }

    // The player recorded a combination for the focused row.
    function fSetCombo(name, nameCombo) {
        if (!pCompLoaded || nameCombo === "")
            return
        uiBackend.confSetString(pKeyPrefix + name, nameCombo)
        var display = Object.assign({}, pDisplay)
        display[name] = fDisplayOf(nameCombo)
        pDisplay = display
        fFindDuplicates()
        fUpdateSave()
    }

    // The player records keys while a row has the focus. Moving between rows gives the new row the
    // focus before the old one loses it (or the other way round): the state is settled afterwards and
    // told to the player only when it changes.
    property bool pEditing: false
    function fRowFocusChanged() { Qt.callLater(fSyncEditingMode) }
    function fSyncEditingMode() {
        var item = iPage.Window.activeFocusItem
        var editing = item !== null && typeof item.pShortcutName === "string"
        if (editing === pEditing)
            return
        pEditing = editing
        if (pIsPlayer)
            plrBackend.shortcutsEditingMode(editing)
    }

    function fSave() {
        if (!fCommit())
            return
        if (pIsPlayer)
            plrBackend.updateShortcutList()
        fToast(qsTr("Changes saved"))
        fFill()
    }

    function fAskRestoreDefaults() {
        pSettingsWindow.fShowQuestion(
            qsTr("Restore defaults"), qsTr("Are you sure you want to restore the shortcuts to their default keys?"), "",
            [{ text: qsTr("Restore defaults"), color: "accent", onClicked: iPage.fRestoreDefaults },
             { text: qsTr("No"), color: "secondary", onClicked: null }],
            UiDialogWindow.SimpleNarrow)
    }

    function fRestoreDefaults() {
        var keys = fAllNames().map(function(name) { return iPage.pKeyPrefix + name })
        plrBackend.revertDefaultShortcuts(keys)
        fFill()
    }

    // The key names are translated: the rows again.
    function fReloadShortcutsForTranslations() {
        var loaded = pCompLoaded
        pCompLoaded = false
        var display = {}
        var names = fAllNames()
        for (var i = 0; i < names.length; ++i)
            display[names[i]] = fDisplayOf(uiBackend.confGetString(pKeyPrefix + names[i]))
        pDisplay = display
        fFindDuplicates()
        pCompLoaded = loaded
    }

    pTitle: qsTr("Shortcuts")
    onSaveClicked: fSave()
    Component.onCompleted: fFill()

    RowLayout {
        Layout.fillWidth: true
        spacing: 16
        UiSettingNote {
            Layout.fillWidth: true
            font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary20
            text: qsTr("Type a sequence of keys to assign it as a shortcut for the relevant action")
        }
        UiButton {
            objectName: "restoreDefaults"
            visible: iPage.pIsPlayer
            pSize: UiTheme.buttons.sizes.medium
            pColor: UiTheme.buttons.colors.tertiary
            text: qsTr("Restore default")
            onClicked: iPage.fAskRestoreDefaults()
        }
    }

    Repeater {
        model: iPage.pCategories

        UiSettingSection {
            readonly property var pCategory: modelData
            pHeading: pCategory.title

            Repeater {
                model: pCategory.rows

                ColumnLayout {
                    id: iRow
                    readonly property string pName: modelData.name
                    readonly property bool pDuplicate: iPage.pDuplicates[pName] === true
                    Layout.fillWidth: true
                    visible: iPage.pShown[pName] === true
                    spacing: 2

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 16
                        Text {
                            Layout.fillWidth: true
                            text: modelData.label
                            textFormat: Text.PlainText
                            font: UiTheme.fonts.bodyLarge
                            color: UiTheme.colors.primary20
                            elide: Text.ElideRight
                        }
                        UiTextField {
                            readonly property string pShortcutName: iRow.pName
                            objectName: "shortcut_" + iRow.pName
                            Layout.preferredWidth: 240
                            pSize: UiTheme.textFields.sizes.medium
                            readOnly: true
                            selectByMouse: false
                            cursorVisible: false
                            text: iPage.pDisplay[iRow.pName] !== undefined ? iPage.pDisplay[iRow.pName] : ""
                            pInputValidationState: iRow.pDuplicate ? UiTextField.InputValidation.Error
                                                                            : UiTextField.InputValidation.Valid
                            onActiveFocusChanged: iPage.fRowFocusChanged()
                            Keys.onPressed: {
                                event.accepted = true
                                if (iPage.pIsPlayer)
                                    iPage.fSetCombo(iRow.pName, plrBackend.getShortcutCombo())
                            }
                        }
                    }
                    UiSettingNote {
                        Layout.alignment: Qt.AlignRight
                        Layout.fillWidth: false
                        Layout.preferredWidth: 240
                        visible: iRow.pDuplicate
                        color: UiTheme.colors.dangerNormal
                        text: qsTr("This shortcut is already being used for another action")
                    }
                }
            }
        }
    }
}
