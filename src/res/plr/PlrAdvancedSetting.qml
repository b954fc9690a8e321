// The "Advanced" page: the instance's ABIs, ADB access and the guest's input debugging. Both reach the
// guest: "Save changes" sends what changed, and the guest's answers (fAdvanceSettingChangedClbk, one for
// each request, through the settings window) tell whether it took them. What was sent is saved as far
// as the user is concerned: it is no pending change of the page while the answers are awaited, so
// leaving the tab does not ask to discard it. The player stores the ADB switch when the guest has
// switched it, and keeps the debugging flags the guest has; the page shows them once every answer is in.
// fOnAppDataCleared tells the page that the guest cleared app data.
import QtQuick 2.15
import QtQuick.Layouts 1.15

UiSettingPage {
    id: iPage
    objectName: "advanceSetting"

    readonly property string pAdbKey: "lkv.enable_adb_access"
    property string pAbiList: ""
    property int pAdbPort: 0
    property bool pAdb: false
    property bool pTaps: false
    property bool pPointer: false
    // What the guest shows (or was last asked to show): the switches differ from these while unsaved.
    property bool pTapsSaved: false
    property bool pPointerSaved: false
    // Guest answers still expected for the saves under way, and whether one was a failure.
    property int pAnswersExpected: 0
    property bool pAnswerFailed: false

    function fFill() {
        pCompLoaded = false
        pAbiList = uiBackend.getAbiList()
        pAdbPort = uiBackend.confGetInstanceI32("status.adb_port")
        pAdb = uiBackend.confGetBool(pAdbKey)
        pTaps = pTapsSaved = plrBackend.getShowGuestTouchPoints()
        pPointer = pPointerSaved = plrBackend.getShowGuestPointerLocation()
        pCompLoaded = true
        fUpdateSave()
    }

    function fDebuggingChanged() { return pTaps !== pTapsSaved || pPointer !== pPointerSaved }
    function fHasUnsavedChanges() { return fDebuggingChanged() }

    function fUpdateSave() {
        pEnableSave = uiBackend.confIsPropModified(pAdbKey) || fDebuggingChanged()
    }

    function fDiscard() {
        uiBackend.confDiscard()
        fFill()
    }

    function fSetAdb(on) {
        pAdb = on
        if (!pCompLoaded)
            return
        uiBackend.confSetBool(pAdbKey, on)
        fUpdateSave()
    }

    function fSetDebugging(taps, pointer) {
        pTaps = taps
        pPointer = pointer
        fUpdateSave()
    }

    function fSave() {
        var debugging = fDebuggingChanged()
        var adb = uiBackend.confIsPropModified(pAdbKey)
        if (pAnswersExpected === 0)
            pAnswerFailed = false
        pAnswersExpected += (debugging ? 1 : 0) + (adb ? 1 : 0)
        if (debugging) {
            pTapsSaved = pTaps
            pPointerSaved = pPointer
            plrBackend.setEnableInputDebugging(pTaps, pPointer)
        }
        if (adb) {
            // Stored by the player once the guest has switched ADB, never before.
            uiBackend.confDiscardKeys([pAdbKey])
            plrBackend.enableAdbAccess(pAdb)
        }
        fUpdateSave()
        if (!adb && !debugging && pAnswersExpected === 0)
            fFinishSave()
    }

    // The guest's answer to one request of a save (status 0: applied).
    function fAdvanceSettingChangedClbk(status) {
        if (pAnswersExpected <= 0)
            return
        if (status !== 0)
            pAnswerFailed = true
        if (--pAnswersExpected === 0)
            fFinishSave()
    }

    function fFinishSave() {
        fToast(pAnswerFailed ? qsTr("Changes could not be applied") : qsTr("Changes saved"))
        pAnswerFailed = false
        // What the guest has now; a switch the user changed again meanwhile keeps the user's choice.
        var tapsEdited = pTaps !== pTapsSaved
        var pointerEdited = pPointer !== pPointerSaved
        var loaded = pCompLoaded
        pCompLoaded = false
        pAdb = uiBackend.confGetBool(pAdbKey)
        pTapsSaved = plrBackend.getShowGuestTouchPoints()
        pPointerSaved = plrBackend.getShowGuestPointerLocation()
        if (!tapsEdited)
            pTaps = pTapsSaved
        if (!pointerEdited)
            pPointer = pPointerSaved
        pCompLoaded = loaded
        fUpdateSave()
    }

    // The guest cleared the data of apps (status 0: done).
    function fOnAppDataCleared(status) {
        fToast(status === 0 ? qsTr("App data cleared") : qsTr("Failed to clear app data"))
    }

    pTitle: qsTr("Advanced")
    pFooterText: qsTr("Some changes will apply on next launch")
    onSaveClicked: fSave()
    Component.onCompleted: fFill()

    UiSettingSection {
        pHeading: qsTr("Application Binary Interface (ABI)")
        pHelpArticle: "ABI_Help"

        Text {
            objectName: "abiList"
            Layout.fillWidth: true
            text: iPage.pAbiList
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary20
        }
    }

    UiSettingSection {
        pHeading: qsTr("Android Debug Bridge (ADB)")

        UiToggleButton {
            objectName: "adbSwitch"
            Layout.fillWidth: true
            text: qsTr("Connect to Android at 127.0.0.1:%1").arg(iPage.pAdbPort)
            checked: iPage.pAdb
            onToggled: {
                var on = checked
                checked = Qt.binding(function() { return iPage.pAdb })
                iPage.fSetAdb(on)
            }
        }
        UiSettingNote {
            pWarning: true
            text: qsTr("Turn off ADB after debugging. Leaving it on can compromise the security of your system.")
        }
    }

    UiSettingSection {
        pHeading: qsTr("Input debugging")

        UiToggleButton {
            objectName: "tapsSwitch"
            Layout.fillWidth: true
            text: qsTr("Show visual feedback for taps")
            checked: iPage.pTaps
            onToggled: {
                var on = checked
                checked = Qt.binding(function() { return iPage.pTaps })
                iPage.fSetDebugging(on, iPage.pPointer)
            }
        }
        UiToggleButton {
            objectName: "pointerSwitch"
            Layout.fillWidth: true
            text: qsTr("Show pointer location for current touch data")
            checked: iPage.pPointer
            onToggled: {
                var on = checked
                checked = Qt.binding(function() { return iPage.pPointer })
                iPage.fSetDebugging(iPage.pTaps, on)
            }
        }
        UiSettingNote {
            pWarning: true
            text: qsTr("These options are meant for debugging apps and can slow down Android.")
        }
    }
}
