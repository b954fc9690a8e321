// The "Gamepad" page: gamepad detection, the games' direct access to the pad (Auto, On, Off) and
// vibration. Every choice is a pending change until "Save changes", which tells the player about a
// changed detection or access mode first and has every instance reload its configuration when the
// vibration changed.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

UiSettingPage {
    id: iPage
    objectName: "gamepadSettings"

    readonly property string pProduct: uiBackend.productName
    readonly property string pDetectionKey: "lkv.enable_gamepad_detection"
    readonly property string pNativeKey: "lkv.enable_native_gamepad"
    readonly property string pVibrationKey: "lkv.enable_gamepad_vibration"

    property bool pDetection: true
    // The combo box's row: Auto 0, On 1, Off 2; the stored mode is 2 - row.
    property int pNativeRow: 0
    property bool pVibration: true

    function fFill() {
        pCompLoaded = false
        pDetection = uiBackend.confGetBool(pDetectionKey)
        var mode = uiBackend.confGetI32(pNativeKey)
        pNativeRow = mode >= 0 && mode <= 2 ? 2 - mode : 0
        iNative.currentIndex = pNativeRow
        pVibration = uiBackend.confGetBool(pVibrationKey)
        // A user's click ends a switch's binding: the switches are set again here.
        iDetection.checked = pDetection
        iVibration.checked = pVibration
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

    function fSetBool(key, value) {
        if (!pCompLoaded)
            return
        uiBackend.confSetBool(key, value)
        fUpdateSave()
    }

    function fChooseNative(row) {
        pNativeRow = row
        if (!pCompLoaded)
            return
        uiBackend.confSetI32(pNativeKey, 2 - row)
        fUpdateSave()
    }

    function fSave() {
        var vibrationChanged = uiBackend.confIsPropModified(pVibrationKey)
        if (pIsPlayer) {
            if (uiBackend.confIsPropModified(pDetectionKey))
                plrBackend.plrGamepadDetectionToggle(uiBackend.confGetBool(pDetectionKey))
            if (uiBackend.confIsPropModified(pNativeKey))
                plrBackend.plrSetNativeGamepadMode(uiBackend.confGetI32(pNativeKey))
        }
        if (!fCommit())
            return
        fToast(qsTr("Changes saved"))
        if (pIsPlayer && vibrationChanged)
            plrBackend.reloadConfInAllInstances()
        fFill()
    }

    pTitle: qsTr("Gamepad")
    onSaveClicked: fSave()
    Component.onCompleted: fFill()

    UiSettingSection {
        pHeading: qsTr("Gamepad detection")

        UiToggleButton {
            id: iDetection
            objectName: "gamepadDetection"
            text: qsTr("Allow %1 to connect with your gamepad").arg(iPage.pProduct)
            onToggled: {
                iPage.pDetection = checked
                iPage.fSetBool(iPage.pDetectionKey, checked)
            }
        }
    }

    UiSettingSection {
        pHeading: qsTr("Gamepad input settings")

        UiSettingNote {
            text: qsTr("Allow games direct access to your gamepad")
            color: UiTheme.colors.primary20
            font: UiTheme.fonts.bodyMedium
        }
        UiComboBox {
            id: iNative
            objectName: "nativeGamepad"
            Layout.preferredWidth: 240
            pSize: UiTheme.comboBoxes.sizes.medium
            model: [qsTr("Auto"), qsTr("On"), qsTr("Off")]
            onActivated: iPage.fChooseNative(index)
        }
    }

    UiSettingSection {
        pHeading: qsTr("Gamepad vibration")

        UiToggleButton {
            id: iVibration
            objectName: "gamepadVibration"
            text: qsTr("Enable gamepad vibration")
            onToggled: {
                iPage.pVibration = checked
                iPage.fSetBool(iPage.pVibrationKey, checked)
            }
        }
    }
}
