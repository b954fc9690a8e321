// The "Advanced" page: the instance's ABIs, ADB access and the guest's input debugging. Both reach the
// guest: "Save changes" sends what changed and waits for the guest's answers (fAdvanceSettingChangedClbk,
// one for each request, through the settings window). When every answer is a success the changes are
// committed; otherwise the pending changes are dropped and the page shows what the guest has.
import QtQuick 2.15
import QtQuick.Layouts 1.15

UiSettingPage {
    id: iPage
    objectName: "advanceSetting"

    property string pAbiList: ""
    property int pAdbPort: 0
    property bool pAdb: false
    property bool pTaps: false
    property bool pPointer: false
    // What the guest showed when the page was filled.
    property bool pTapsSaved: false
    property bool pPointerSaved: false
    // Guest answers still expected for the save under way, and whether one was a failure.
    property int pAnswersExpected: 0
    property bool pAnswerFailed: false

    function fFill() {
        pCompLoaded = false
        pAbiList = uiBackend.getAbiList()
        pAdbPort = uiBackend.confGetInstanceI32("status.adb_port")
        pAdb = uiBackend.confGetBool("lkv.enable_adb_access")
        pTaps = pTapsSaved = plrBackend.getShowGuestTouchPoints()
        pPointer = pPointerSaved = plrBackend.getShowGuestPointerLocation()
        pCompLoaded = true
        fUpdateSave()
    }

    function fDebuggingChanged() { return pTaps !== pTapsSaved || pPointer !== pPointerSaved }
    function fHasUnsavedChanges() { return fDebuggingChanged() }

    function fUpdateSave() {
        pEnableSave = pAnswersExpected === 0 && (uiBackend.confIsModified() || fDebuggingChanged())
    }

    function fDiscard() {
        uiBackend.confDiscard()
        pAnswersExpected = 0
        fFill()
    }

    function fSetAdb(on) {
        pAdb = on
        if (!pCompLoaded)
            return
        uiBackend.confSetBool("lkv.enable_adb_access", on)
        fUpdateSave()
    }

    function fSetDebugging(taps, pointer) {
        pTaps = taps
        pPointer = pointer
        fUpdateSave()
    }

    function fSave() {
        var debugging = fDebuggingChanged()
        var adb = uiBackend.confIsPropModified("lkv.enable_adb_access")
        pAnswerFailed = false
        pAnswersExpected = (debugging ? 1 : 0) + (adb ? 1 : 0)
        fUpdateSave()
        if (debugging)
            plrBackend.setEnableInputDebugging(pTaps, pPointer)
        if (adb)
            plrBackend.enableAdbAccess(pAdb)
        if (pAnswersExpected === 0)
            fFinishSave()
    }

    // The guest's answer to one request of the save (status 0: applied).
    function fAdvanceSettingChangedClbk(status) {
        if (pAnswersExpected <= 0)
            return
        if (status !== 0)
            pAnswerFailed = true
        if (--pAnswersExpected === 0)
            fFinishSave()
    }

    function fFinishSave() {
        if (pAnswerFailed) {
            uiBackend.confDiscard()
            fToast(qsTr("Changes could not be applied"))
        } else {
            uiBackend.confCommit()
            fToast(qsTr("Changes saved"))
        }
        fFill()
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
