// The "Preferences" page: language, platform switches, the Esc key, desktop notifications, the media
// folder and access to the host's Pictures and Documents folders. Every choice is a pending change
// until "Save changes". A changed folder access needs a restart; a changed language is asked of the
// guest first and stored only when the guest accepts it (its answer arrives as
// fPreferenceSettingChangedClbk through the settings window).
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import UiFolderDialog 1.0
import UiDialogWindow 1.0

UiSettingPage {
    id: iPage
    objectName: "preferenceSettings"

    readonly property string pProduct: uiBackend.productName
    // The languages offered: locale code and the language's own name.
    readonly property var pLanguages: [
        { code: "en-US", name: "English" },
        { code: "de-DE", name: "Deutsch" },
        { code: "es-ES", name: "Español" },
        { code: "fr-FR", name: "Français" },
        { code: "id-ID", name: "Bahasa Indonesia" },
        { code: "it-IT", name: "Italiano" },
        { code: "pl-PL", name: "Polski" },
        { code: "pt-BR", name: "Português (Brasil)" },
        { code: "ru-RU", name: "Русский" },
        { code: "th-TH", name: "ไทย" },
        { code: "tr-TR", name: "Türkçe" },
        { code: "vi-VN", name: "Tiếng Việt" },
        { code: "ja-JP", name: "日本語" },
        { code: "ko-KR", name: "한국어" },
        { code: "zh-CN", name: "简体中文" },
        { code: "zh-TW", name: "繁體中文" }
    ]
    // The language list shown: pLanguages, and a stored locale that is not among them by its code.
    property var pLanguageModel: pLanguages
    // The locale the guest runs with, as the page knows it: written back before a commit until the
    // guest accepts a new one.
    property string pOldLocale: ""
    property bool pShowAdsPreference: false
    property string pMediaFolder: ""
    property string pMediaFolderError: ""

    // Switches bound to global and instance keys: object name, key, instance key or not.
    readonly property var pSwitches: [
        { name: "discord", key: "lkv.enable_discord_integration", instance: false },
        { name: "desktopShortcuts", key: "lkv.create_desktop_shortcuts", instance: false },
        { name: "signIn", key: "lkv.enable_sigin_gamelaunch", instance: false },
        { name: "tapSound", key: "android_sound_while_tapping", instance: true },
        { name: "ads", key: "lkv.enable_programmatic_ads", instance: false },
        { name: "escFullscreen", key: "lkv.enable_esc_fullscreen", instance: false },
        { name: "escMouseCursor", key: "lkv.enable_esc_mousecursor", instance: false },
        { name: "notifications", key: "enable_notifications", instance: true },
        { name: "autohideNotifications", key: "autohide_notifications", instance: true }
    ]

    // The switches and check boxes by their object names.
    readonly property var pControls: ({ "discord": iDiscord, "desktopShortcuts": iDesktopShortcuts, "signIn": iSignIn,
                                        "tapSound": iTapSound, "ads": iAds, "escFullscreen": iEscFullscreen,
                                        "escMouseCursor": iEscMouseCursor, "notifications": iNotifications,
                                        "autohideNotifications": iAutohideNotifications })

    function fSwitch(name) {
        for (var i = 0; i < pSwitches.length; ++i) {
            if (pSwitches[i].name === name)
                return pSwitches[i]
        }
        return null
    }

    function fGet(entry) {
        return entry.instance ? uiBackend.confGetInstanceBool(entry.key) : uiBackend.confGetBool(entry.key)
    }

    function fIsModified(key) {
        return key.indexOf("lkv.") === 0 ? uiBackend.confIsPropModified(key) : uiBackend.confIsInstancePropModified(key)
    }

    function fStore(name, value) {
        if (!pCompLoaded)
            return
        var entry = fSwitch(name)
        if (entry.instance)
            uiBackend.confSetInstanceBool(entry.key, value)
        else
            uiBackend.confSetBool(entry.key, value)
        fUpdateSave()
    }

    function fFillLanguage() {
        // No stored locale: the program and the guest run untranslated, in English.
        var locale = uiBackend.confGetString("lkv.locale") || "en-US"
        var model = pLanguages.slice()
        var row = -1
        for (var i = 0; i < model.length; ++i) {
            if (model[i].code === locale)
                row = i
        }
        if (row < 0) {
            model.push({ code: locale, name: locale })
            row = model.length - 1
        }
        pLanguageModel = model
        iLanguage.currentIndex = row
    }

    function fFill() {
        pCompLoaded = false
        fFillLanguage()
        pOldLocale = uiBackend.confGetString("lkv.locale")
        pShowAdsPreference = uiBackend.confGetBool("lkv.feature.programmatic_ads")
                             && uiBackend.confGetBool("lkv.feature.show_programmatic_ads_preference")
        for (var i = 0; i < pSwitches.length; ++i)
            pControls[pSwitches[i].name].checked = fGet(pSwitches[i])
        iWindowsFolders.checked = pIsPlayer ? plrBackend.canAccessWindowsFolder() : false
        var folder = uiBackend.confGetString("lkv.media_folder")
        pMediaFolder = folder !== "" || !pIsPlayer ? folder : plrBackend.getMediaFolder()
        pMediaFolderError = ""
        pCompLoaded = true
        fUpdateSave()
    }

    function fUpdateSave() {
        pEnableSave = uiBackend.confIsModified()
    }

    function fDiscard() {
        uiBackend.confDiscard()
        fFill()
    }

    function fChooseLanguage(row) {
        if (!pCompLoaded)
            return
        uiBackend.confSetString("lkv.locale", pLanguageModel[row].code)
        fUpdateSave()
    }

    // Switching ads off asks first; "Sure" keeps them on.
    function fAdsToggled(checked) {
        if (checked || !pCompLoaded) {
            fStore("ads", checked)
            return
        }
        iAds.checked = true
        pSettingsWindow.fShowQuestion(
            qsTr("Please keep ads enabled"), qsTr("Ads help us keep %1 awesome and free.").arg(pProduct),
            qsTr("Please support us by not disabling them."),
            [{ text: qsTr("Sure"), color: "accent", onClicked: null },
             { text: qsTr("Disable"), color: "secondary",
               onClicked: function() { iAds.checked = false; iPage.fStore("ads", false) } }])
    }

    function fWindowsFoldersToggled(checked) {
        if (!pCompLoaded)
            return
        if (pIsPlayer)
            plrBackend.setAccessWindowsFolder(checked)
        fUpdateSave()
    }

    function fFolderChosen(path) {
        if (pIsPlayer && !plrBackend.isDirWritable(path)) {
            pMediaFolderError = qsTr("%1 does not have the required permissions to store in the folder you have selected")
                                .arg(pProduct)
            return
        }
        pMediaFolderError = ""
        pMediaFolder = path
        uiBackend.confSetString("lkv.media_folder", path)
        fUpdateSave()
    }

    function fSave() {
        if (!pIsPlayer) {
            if (fCommit())
                pSettingsWindow.fCloseWindow()
            return
        }
        if (pShowAdsPreference && !uiBackend.confGetBool("lkv.enable_programmatic_ads"))
            adsBackend.onAdClose()
        if (uiBackend.confIsPropModified("lkv.shared_folders")) {
            pSettingsWindow.fShowRestartDialog("", fRestartNow)
            return
        }
        if (uiBackend.confIsPropModified("lkv.enable_programmatic_ads"))
            uiBackend.sendSettingStats("preferences", "allow_programmatic_ads",
                                       uiBackend.confGetBool("lkv.enable_programmatic_ads") ? "enabled" : "disabled")
        if (uiBackend.confIsPropModified("lkv.enable_discord_integration"))
            plrBackend.discordSettingToggle()
        if (uiBackend.confIsPropModified("lkv.enable_sigin_gamelaunch"))
            plrBackend.toggleSignInOnGameLaunchPopup(uiBackend.confGetBool("lkv.enable_sigin_gamelaunch"))
        if (uiBackend.confIsInstancePropModified("android_sound_while_tapping"))
            plrBackend.androidSoundWhileTappingToggle(uiBackend.confGetInstanceBool("android_sound_while_tapping"))
        if (uiBackend.confIsPropModified("lkv.locale")) {
            // The guest stores the new locale when it takes it; until then the old one stands.
            plrBackend.setPlayerLocale(pOldLocale, uiBackend.confGetString("lkv.locale"))
            uiBackend.confSetString("lkv.locale", pOldLocale)
        }
        if (!fCommit())
            return
        fToast(qsTr("Changes saved"))
        fFill()
    }

    function fRestartNow() {
        if (!fCommit())
            return
        pSettingsWindow.fShowRestartLoader()
        plrBackend.restartPlayer()
    }

    // The guest's answer to a language change.
    function fPreferenceSettingChangedClbk(status) {
        if (status === 0) {
            fToast(qsTr("Changes saved"))
        } else {
            fToast(qsTr("Failed to change language"))
        }
        fFill()
    }

    // The translations changed: the language list again.
    function fReloadSettingComboboxes() {
        var loaded = pCompLoaded
        pCompLoaded = false
        fFillLanguage()
        pCompLoaded = loaded
    }

    pTitle: qsTr("Preferences")
    onSaveClicked: fSave()
    Component.onCompleted: fFill()

    UiSettingSection {
        pHeading: qsTr("Language")

        UiComboBox {
            id: iLanguage
            objectName: "language"
            Layout.preferredWidth: 240
            pSize: UiTheme.comboBoxes.sizes.medium
            model: iPage.pLanguageModel
            textRole: "name"
            onActivated: iPage.fChooseLanguage(index)
        }
    }

    UiSettingSection {
        pHeading: qsTr("Platform")

        UiToggleButton {
            id: iDiscord
            objectName: "discord"
            text: qsTr("Allow %1 to connect with Discord").arg(iPage.pProduct)
            onToggled: iPage.fStore(objectName, checked)
        }
        UiToggleButton {
            id: iDesktopShortcuts
            objectName: "desktopShortcuts"
            text: qsTr("Create desktop shortcuts for apps after installation")
            onToggled: iPage.fStore(objectName, checked)
        }
        UiToggleButton {
            id: iSignIn
            objectName: "signIn"
            text: qsTr("Ask for sign in with Google Play on launching a game")
            onToggled: iPage.fStore(objectName, checked)
        }
        UiToggleButton {
            id: iTapSound
            objectName: "tapSound"
            text: qsTr("Enable android sound while tapping")
            onToggled: iPage.fStore(objectName, checked)
        }
        UiToggleButton {
            id: iAds
            objectName: "ads"
            visible: iPage.pShowAdsPreference
            text: qsTr("Allow %1 to show Ads during gameplay").arg(iPage.pProduct)
            onToggled: iPage.fAdsToggled(checked)
        }
    }

    UiSettingSection {
        pHeading: qsTr("ESC key behavior")

        UiCheckBox {
            id: iEscFullscreen
            objectName: "escFullscreen"
            pSize: UiTheme.checkBoxes.sizes.medium
            text: qsTr("Exit fullscreen")
            onToggled: iPage.fStore(objectName, checked)
        }
        UiCheckBox {
            id: iEscMouseCursor
            objectName: "escMouseCursor"
            pSize: UiTheme.checkBoxes.sizes.medium
            text: qsTr("Unlock mouse cursor")
            onToggled: iPage.fStore(objectName, checked)
        }
    }

    UiSettingSection {
        pHeading: qsTr("Notifications")

        UiToggleButton {
            id: iNotifications
            objectName: "notifications"
            text: qsTr("Desktop notifications")
            onToggled: iPage.fStore(objectName, checked)
        }
        UiToggleButton {
            id: iAutohideNotifications
            objectName: "autohideNotifications"
            text: qsTr("Auto hide desktop notifications")
            onToggled: iPage.fStore(objectName, checked)
        }
    }

    UiSettingSection {
        pHeading: qsTr("Media folder")

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            UiTextField {
                objectName: "mediaFolder"
                Layout.fillWidth: true
                Layout.maximumWidth: 420
                pSize: UiTheme.textFields.sizes.medium
                readOnly: true
                text: iPage.pMediaFolder
            }
            UiButton {
                objectName: "changeMediaFolder"
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.tertiary
                text: qsTr("Change path")
                onClicked: {
                    if (iPage.pMediaFolder !== "")
                        iFolderDialog.currentFolder = "file://" + iPage.pMediaFolder
                    iFolderDialog.open()
                }
            }
        }
        UiSettingNote {
            objectName: "mediaFolderError"
            visible: iPage.pMediaFolderError !== ""
            pWarning: true
            text: iPage.pMediaFolderError
        }
        UiToggleButton {
            id: iWindowsFolders
            objectName: "windowsFolders"
            visible: iPage.pIsPlayer
            text: qsTr("Allow %1 to access your Pictures and Documents folders").arg(iPage.pProduct)
            onToggled: iPage.fWindowsFoldersToggled(checked)
        }
    }

    UiFolderDialog {
        id: iFolderDialog
        title: qsTr("Media folder")
        parentWindow: iPage.Window.window
        onAccepted: iPage.fFolderChosen(decodeURIComponent(String(folder).replace(/^file:\/\//, "")))
    }
}
