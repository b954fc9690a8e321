// The "Devices" page: the speaker, microphone and camera the guest uses, from the player's device
// lists ("plrOutputDevicesModel", "plrInputDevicesModel", "plrCameraDevicesModel"; row 0 of each is
// the system default). A choice is a pending change of "lkv.speaker_device", "lkv.microphone_device"
// or the instance's "camera_device" (empty for row 0) until "Save changes", which applies the changed
// devices through the player and commits. A camera the player cannot use blocks saving.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

UiSettingPage {
    id: iPage
    objectName: "audioSettings"

    readonly property string pSpeakerKey: "lkv.speaker_device"
    readonly property string pMicrophoneKey: "lkv.microphone_device"
    readonly property string pCameraKey: "camera_device"

    // The player's device lists, null where the player publishes none.
    property var pSpeakers: typeof plrOutputDevicesModel !== "undefined" ? plrOutputDevicesModel : null
    property var pMicrophones: typeof plrInputDevicesModel !== "undefined" ? plrInputDevicesModel : null
    property var pCameras: typeof plrCameraDevicesModel !== "undefined" ? plrCameraDevicesModel : null
    property bool pCameraSupported: true

    function fFill() {
        pCompLoaded = false
        if (pIsPlayer)
            plrBackend.setDeviceModelIndices()
        iSpeaker.currentIndex = pSpeakers ? pSpeakers.selectedIndex : -1
        iMicrophone.currentIndex = pMicrophones ? pMicrophones.selectedIndex : -1
        iCamera.currentIndex = pCameras ? pCameras.selectedCameraIndex : -1
        pCameraSupported = true
        pCompLoaded = true
        fUpdateSave()
    }

    function fUpdateSave() {
        pEnableSave = uiBackend.confIsModified() && pCameraSupported
    }

    function fDiscard() {
        uiBackend.confDiscard()
        fFill()
    }

    function fChooseAudio(key, combo, row) {
        if (!pCompLoaded)
            return
        uiBackend.confSetString(key, row === 0 ? "" : combo.textAt(row))
        fUpdateSave()
    }

    function fChooseCamera(row) {
        if (!pCompLoaded)
            return
        pCameraSupported = !pIsPlayer || plrBackend.isCameraSupported(row, iCamera.textAt(row))
        if (pCameraSupported)
            uiBackend.confSetInstanceString(pCameraKey, row === 0 ? "" : plrBackend.getCameraDeviceInfo(row))
        fUpdateSave()
    }

    // The player rebuilt a device list: the speaker (isOutput) or microphone list, and the cameras.
    // The rows changed under the page, so its pending device choices go; what other pages of the
    // window hold pending stays.
    function fRefreshAudioSettingModels(isOutput) {
        pCompLoaded = false
        if (isOutput) {
            iSpeaker.model = null
            iSpeaker.model = Qt.binding(function() { return iPage.pSpeakers })
        } else {
            iMicrophone.model = null
            iMicrophone.model = Qt.binding(function() { return iPage.pMicrophones })
        }
        iCamera.model = null
        iCamera.model = Qt.binding(function() { return iPage.pCameras })
        uiBackend.confDiscardKeys([pSpeakerKey, pMicrophoneKey])
        uiBackend.confDiscardInstanceKeys([pCameraKey])
        iSpeaker.currentIndex = pSpeakers ? pSpeakers.selectedIndex : -1
        iMicrophone.currentIndex = pMicrophones ? pMicrophones.selectedIndex : -1
        iCamera.currentIndex = pCameras ? pCameras.selectedCameraIndex : -1
        pCameraSupported = true
        pCompLoaded = true
        pEnableSave = false
    }

    function fSave() {
        if (pIsPlayer) {
            var speakerChanged = uiBackend.confIsPropModified(pSpeakerKey)
            var microphoneChanged = uiBackend.confIsPropModified(pMicrophoneKey)
            var cameraChanged = uiBackend.confIsInstancePropModified(pCameraKey)
            plrBackend.setDeviceModelIndices()
            if (speakerChanged)
                plrBackend.setSpeakerDevice(iSpeaker.currentIndex)
            if (microphoneChanged)
                plrBackend.setMicrophoneDevice(iMicrophone.currentIndex)
            if (cameraChanged)
                plrBackend.setCameraDevice(iCamera.currentIndex, uiBackend.confGetInstanceString(pCameraKey))
        }
        if (!fCommit())
            return
        fToast(qsTr("Changes saved"))
        fFill()
    }

    // The combo boxes follow the lists' selections, which the player sets from the configuration.
    Connections {
        target: iPage.pSpeakers
        ignoreUnknownSignals: true
        function onSelectedIndexChanged() { iSpeaker.currentIndex = iPage.pSpeakers.selectedIndex }
    }
    Connections {
        target: iPage.pMicrophones
        ignoreUnknownSignals: true
        function onSelectedIndexChanged() { iMicrophone.currentIndex = iPage.pMicrophones.selectedIndex }
    }
    Connections {
        target: iPage.pCameras
        ignoreUnknownSignals: true
        function onSelectedCameraIndexChanged() { iCamera.currentIndex = iPage.pCameras.selectedCameraIndex }
    }

    pTitle: qsTr("Devices")
    onSaveClicked: fSave()
    Component.onCompleted: fFill()

    UiSettingNote {
        text: qsTr("Choose your preferred devices")
        font: UiTheme.fonts.bodyLarge
        color: UiTheme.colors.primary20
    }

    UiSettingSection {
        pHeading: qsTr("Speakers")

        UiComboBox {
            id: iSpeaker
            objectName: "speakerDevice"
            Layout.preferredWidth: 360
            pSize: UiTheme.comboBoxes.sizes.medium
            model: iPage.pSpeakers
            textRole: "audio"
            onActivated: iPage.fChooseAudio(iPage.pSpeakerKey, iSpeaker, index)
        }
    }

    UiSettingSection {
        pHeading: qsTr("Microphone")

        UiComboBox {
            id: iMicrophone
            objectName: "microphoneDevice"
            Layout.preferredWidth: 360
            pSize: UiTheme.comboBoxes.sizes.medium
            model: iPage.pMicrophones
            textRole: "audio"
            onActivated: iPage.fChooseAudio(iPage.pMicrophoneKey, iMicrophone, index)
        }
    }

    UiSettingSection {
        pHeading: qsTr("Camera")
        pHelpArticle: "switch_camera_help"

        UiComboBox {
            id: iCamera
            objectName: "cameraDevice"
            Layout.preferredWidth: 360
            pSize: UiTheme.comboBoxes.sizes.medium
            pErrorState: !iPage.pCameraSupported
            model: iPage.pCameras
            textRole: "camera"
            onActivated: iPage.fChooseCamera(index)
        }
        UiSettingNote {
            objectName: "cameraNotSupported"
            visible: !iPage.pCameraSupported
            pWarning: true
            text: qsTr("This device is not supported")
        }
    }
}
