// The "Phone" page: the device profile the guest presents (a predefined profile from the cloud's
// list or a custom manufacturer, brand and model), the network provider and root access. The guest
// must take every change: "Save changes" asks it, and each answer arrives as
// fDeviceProfileSettingChangedClbk or fDeviceRootSettingChangedClbk. The page stores what the guest
// took, keeps the old values of what it refused, and commits once every expected answer is in.
// Profile and carrier names come from the cloud and are shown as plain text.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

UiSettingPage {
    id: iPage
    objectName: "deviceProfile"

    readonly property string pCustomCode: "custom"
    readonly property var pCustomKeys: ["device_custom_manufacturer", "device_custom_brand", "device_custom_model"]

    // The cloud's lists: [{ code, name }]; the state of the request: "loading", "ready" or "failed".
    property var pProfiles: []
    property var pCarriers: []
    property string pListState: "loading"
    property bool pCustom: false
    property bool pRootShown: false
    readonly property bool pCustomComplete: iManufacturer.text.trim() !== "" && iBrand.text.trim() !== ""
                                            && iModel.text.trim() !== ""
    // A save waiting for the guest: the answers still expected and what each asked.
    property int pPendingAnswers: 0
    property var pRequested: ({})
    property var pMessages: []
    property bool pAllSucceeded: true
    // What to store for each request the guest took, run once every answer is in.
    property var pTaken: []

    function fProfileCode() { return uiBackend.confGetInstanceString("device_profile_code") }

    function fRequestProfiles() {
        pListState = "loading"
        if (pIsPlayer)
            plrBackend.getDeviceProfileList()
    }

    // The cloud's answer: the profile list (its codes named through the mapping) and the carriers.
    function fSetDeviceProfile(body) {
        var data
        try {
            data = JSON.parse(body)
        } catch (e) {
            fDeviceProfileReceiveFailed()
            return
        }
        var names = {}
        var mapping = Array.isArray(data.device_profile_mapping) ? data.device_profile_mapping : []
        for (var i = 0; i < mapping.length; ++i) {
            if (mapping[i] && typeof mapping[i].pcode === "string")
                names[mapping[i].pcode] = String(mapping[i].display_name !== undefined ? mapping[i].display_name : mapping[i].pcode)
        }
        var list = Array.isArray(data.device_profile_list) ? data.device_profile_list : mapping
        var profiles = []
        for (var k = 0; k < list.length; ++k) {
            var entry = list[k]
            var code = typeof entry === "string" ? entry : entry && typeof entry.pcode === "string" ? entry.pcode : ""
            if (code === "")
                continue
            var name = names[code] !== undefined ? names[code]
                       : entry.display_name !== undefined ? String(entry.display_name) : code
            profiles.push({ code: code, name: name })
        }
        var carriers = []
        var caList = Array.isArray(data.ca_selector_list) ? data.ca_selector_list : []
        for (var c = 0; c < caList.length; ++c) {
            if (caList[c] && typeof caList[c].ca_selector === "string")
                carriers.push({ code: caList[c].ca_selector,
                                name: String(caList[c].display_name !== undefined ? caList[c].display_name : caList[c].ca_selector) })
        }
        pProfiles = profiles
        pCarriers = carriers
        pListState = "ready"
        fFill()
    }

    function fDeviceProfileReceiveFailed() {
        pListState = "failed"
    }

    function fIndexOf(list, code) {
        for (var i = 0; i < list.length; ++i) {
            if (list[i].code === code)
                return i
        }
        return -1
    }

    function fFill() {
        pCompLoaded = false
        var code = fProfileCode()
        pCustom = code === pCustomCode
        if (code === "" && pIsPlayer)
            code = plrBackend.getDefaultDeviceProfile()
        iProfile.currentIndex = pCustom ? -1 : fIndexOf(pProfiles, code)
        iCarrier.currentIndex = fIndexOf(pCarriers, uiBackend.confGetInstanceString("device_carrier_code"))
        iManufacturer.text = uiBackend.confGetInstanceString("device_custom_manufacturer")
        iBrand.text = uiBackend.confGetInstanceString("device_custom_brand")
        iModel.text = uiBackend.confGetInstanceString("device_custom_model")
        pRootShown = pIsPlayer && plrBackend.getRootAccessEnabled()
        iRoot.checked = uiBackend.confGetInstanceBool("enable_root_access")
        pCompLoaded = true
        fUpdateSave()
    }

    function fUpdateSave() {
        pEnableSave = pPendingAnswers === 0 && uiBackend.confIsModified()
                      && (pCustom ? pCustomComplete : fProfileCode() !== pCustomCode)
    }

    function fDiscard() {
        uiBackend.confDiscard()
        fFill()
    }

    function fChooseKind(custom) {
        pCustom = custom
        if (!pCompLoaded)
            return
        if (custom) {
            uiBackend.confSetInstanceString("device_profile_code", pCustomCode)
            fCustomEdited()
        } else if (iProfile.currentIndex >= 0) {
            fChooseProfile(iProfile.currentIndex)
        } else {
            // Back from a custom profile: the default profile.
            iProfile.currentIndex = fIndexOf(pProfiles, pIsPlayer ? plrBackend.getDefaultDeviceProfile() : "")
            if (iProfile.currentIndex >= 0)
                fChooseProfile(iProfile.currentIndex)
            else
                fUpdateSave()
        }
    }

    function fChooseProfile(row) {
        if (!pCompLoaded || row < 0)
            return
        uiBackend.confSetInstanceString("device_profile_code", pProfiles[row].code)
        fUpdateSave()
    }

    function fChooseCarrier(row) {
        if (!pCompLoaded || row < 0)
            return
        uiBackend.confSetInstanceString("device_carrier_code", pCarriers[row].code)
        fUpdateSave()
    }

    function fCustomEdited() {
        if (!pCompLoaded)
            return
        uiBackend.confSetInstanceString("device_custom_manufacturer", iManufacturer.text.trim())
        uiBackend.confSetInstanceString("device_custom_brand", iBrand.text.trim())
        uiBackend.confSetInstanceString("device_custom_model", iModel.text.trim())
        fUpdateSave()
    }

    function fRootToggled(checked) {
        if (!pCompLoaded)
            return
        uiBackend.confSetInstanceBool("enable_root_access", checked)
        fUpdateSave()
    }

    // Asks the guest for what changed; the pending changes go until the guest has answered.
    function fSave() {
        var profileChanged = uiBackend.confIsInstancePropModified("device_profile_code")
                             || uiBackend.confIsInstancePropModified("device_carrier_code")
        var customChanged = pCustom && pCustomComplete
                            && (profileChanged || pCustomKeys.some(function(key) {
                                    return uiBackend.confIsInstancePropModified(key) }))
        var requested = {
            profile: !pCustom && profileChanged,
            custom: customChanged,
            root: uiBackend.confIsInstancePropModified("enable_root_access"),
            code: iProfile.currentIndex >= 0 ? pProfiles[iProfile.currentIndex].code
                                             : uiBackend.confGetInstanceString("device_profile_code"),
            carrier: uiBackend.confGetInstanceString("device_carrier_code"),
            manufacturer: uiBackend.confGetInstanceString("device_custom_manufacturer"),
            brand: uiBackend.confGetInstanceString("device_custom_brand"),
            model: uiBackend.confGetInstanceString("device_custom_model"),
            rootOn: uiBackend.confGetInstanceBool("enable_root_access")
        }
        var expected = (requested.profile || requested.custom ? 1 : 0) + (requested.root ? 1 : 0)
        if (expected === 0 || !pIsPlayer) {
            if (fCommit()) {
                fToast(qsTr("Changes saved"))
                fFill()
            }
            return
        }
        pRequested = requested
        pMessages = []
        pAllSucceeded = true
        pTaken = []
        pPendingAnswers = expected
        uiBackend.confDiscard()
        fFill()
        if (requested.profile)
            plrBackend.setDeviceProfile(requested.code, requested.carrier)
        if (requested.custom)
            plrBackend.setCustomDeviceProfile(requested.manufacturer, requested.brand, requested.model, requested.carrier)
        if (requested.root)
            plrBackend.setEnableRootAccess(requested.rootOn)
    }

    // What the guest took is stored once every answer is in: until then the save stays under way and
    // leaves nothing pending, so leaving the tab meanwhile asks no question.
    function fAnswerArrived(ok, message, store) {
        if (pPendingAnswers <= 0)
            return
        pMessages = pMessages.concat([message])
        pAllSucceeded = pAllSucceeded && ok
        if (ok)
            pTaken = pTaken.concat([store])
        pPendingAnswers = pPendingAnswers - 1
        if (pPendingAnswers > 0)
            return
        for (var i = 0; i < pTaken.length; ++i)
            pTaken[i]()
        pTaken = []
        if (fCommit())
            fToast(pAllSucceeded ? qsTr("Changes saved") : pMessages.join("\n"))
        fFill()
    }

    function fDeviceProfileSettingChangedClbk(status) {
        var r = pRequested
        fAnswerArrived(status === 0, status === 0 ? qsTr("Device profile changes saved")
                                                  : qsTr("Failed to switch device profile"), function() {
            uiBackend.confSetInstanceString("device_profile_code", r.custom ? iPage.pCustomCode : r.code)
            uiBackend.confSetInstanceString("device_carrier_code", r.carrier)
            if (r.custom) {
                uiBackend.confSetInstanceString("device_custom_manufacturer", r.manufacturer)
                uiBackend.confSetInstanceString("device_custom_brand", r.brand)
                uiBackend.confSetInstanceString("device_custom_model", r.model)
            }
        })
    }

    function fDeviceRootSettingChangedClbk(status) {
        var r = pRequested
        fAnswerArrived(status === 0, status === 0 ? qsTr("Root access changes saved")
                                                  : qsTr("Failed to enable root access"), function() {
            uiBackend.confSetInstanceBool("enable_root_access", r.rootOn)
        })
    }

    pTitle: qsTr("Phone")
    onSaveClicked: fSave()
    Component.onCompleted: {
        fFill()
        fRequestProfiles()
    }

    UiSettingSection {
        pHeading: qsTr("Device profile")

        RowLayout {
            spacing: 8
            UiImage {
                asset: "UiWarning_colored"
                pImageWidth: 14
                pImageHeight: 14
                Layout.preferredWidth: 14
                Layout.preferredHeight: 14
            }
            UiSettingNote {
                pWarning: true
                text: qsTr("Changing this will delete Android framework data.")
            }
        }

        UiRadioButton {
            objectName: "predefinedProfile"
            text: qsTr("Choose a predefined profile")
            checked: !iPage.pCustom
            onClicked: iPage.fChooseKind(false)
        }
        UiComboBox {
            id: iProfile
            objectName: "profileList"
            Layout.preferredWidth: 360
            Layout.leftMargin: 22
            visible: iPage.pListState === "ready"
            enabled: !iPage.pCustom && iPage.pPendingAnswers === 0
            pSize: UiTheme.comboBoxes.sizes.medium
            model: iPage.pProfiles
            textRole: "name"
            onActivated: iPage.fChooseProfile(index)
        }
        UiSettingNote {
            Layout.leftMargin: 22
            visible: iPage.pListState === "loading"
            text: qsTr("Loading")
        }
        RowLayout {
            Layout.leftMargin: 22
            visible: iPage.pListState === "failed"
            spacing: 12
            UiSettingNote {
                objectName: "profileListError"
                pWarning: true
                text: qsTr("There was an error fetching the profiles. Please make sure your internet connection is working.")
            }
            UiButton {
                objectName: "retryProfiles"
                pSize: UiTheme.buttons.sizes.small
                pColor: UiTheme.buttons.colors.tertiary
                text: qsTr("Try again")
                onClicked: iPage.fRequestProfiles()
            }
        }

        UiRadioButton {
            objectName: "customProfile"
            text: qsTr("Create a custom profile")
            checked: iPage.pCustom
            onClicked: iPage.fChooseKind(true)
        }
        GridLayout {
            Layout.leftMargin: 22
            columns: 2
            columnSpacing: 12
            rowSpacing: 4
            enabled: iPage.pCustom && iPage.pPendingAnswers === 0
            opacity: enabled ? 1.0 : 0.4

            Text {
                text: qsTr("Manufacturer")
                font: UiTheme.fonts.bodyMedium
                color: UiTheme.colors.primary20
            }
            UiTextField {
                id: iManufacturer
                objectName: "manufacturer"
                Layout.preferredWidth: 260
                pSize: UiTheme.textFields.sizes.medium
                maximumLength: 64
                pInputValidationState: iPage.pCustom && text.trim() === "" ? UiTextField.InputValidation.Error
                                                                           : UiTextField.InputValidation.Valid
                onTextEdited: iPage.fCustomEdited()
            }
            Item { width: 1; height: 1; visible: iManufacturerError.visible }
            UiSettingNote {
                id: iManufacturerError
                visible: iPage.pCustom && iManufacturer.text.trim() === ""
                color: UiTheme.colors.dangerNormal
                text: qsTr("This field is required")
            }
            Text {
                text: qsTr("Brand")
                font: UiTheme.fonts.bodyMedium
                color: UiTheme.colors.primary20
            }
            UiTextField {
                id: iBrand
                objectName: "brand"
                Layout.preferredWidth: 260
                pSize: UiTheme.textFields.sizes.medium
                maximumLength: 64
                pInputValidationState: iPage.pCustom && text.trim() === "" ? UiTextField.InputValidation.Error
                                                                           : UiTextField.InputValidation.Valid
                onTextEdited: iPage.fCustomEdited()
            }
            Item { width: 1; height: 1; visible: iBrandError.visible }
            UiSettingNote {
                id: iBrandError
                visible: iPage.pCustom && iBrand.text.trim() === ""
                color: UiTheme.colors.dangerNormal
                text: qsTr("This field is required")
            }
            Text {
                text: qsTr("Model")
                font: UiTheme.fonts.bodyMedium
                color: UiTheme.colors.primary20
            }
            UiTextField {
                id: iModel
                objectName: "model"
                Layout.preferredWidth: 260
                pSize: UiTheme.textFields.sizes.medium
                maximumLength: 64
                pInputValidationState: iPage.pCustom && text.trim() === "" ? UiTextField.InputValidation.Error
                                                                           : UiTextField.InputValidation.Valid
                onTextEdited: iPage.fCustomEdited()
            }
            Item { width: 1; height: 1; visible: iModelError.visible }
            UiSettingNote {
                id: iModelError
                visible: iPage.pCustom && iModel.text.trim() === ""
                color: UiTheme.colors.dangerNormal
                text: qsTr("This field is required")
            }
        }
    }

    UiSettingSection {
        // The carriers come with the profiles: when the cloud did not answer, the error above says so.
        visible: iPage.pListState !== "failed"
        pHeading: qsTr("Network provider")

        UiComboBox {
            id: iCarrier
            objectName: "carrierList"
            Layout.preferredWidth: 360
            visible: iPage.pListState === "ready"
            enabled: iPage.pPendingAnswers === 0
            pSize: UiTheme.comboBoxes.sizes.medium
            model: iPage.pCarriers
            textRole: "name"
            onActivated: iPage.fChooseCarrier(index)
        }
        UiSettingNote {
            visible: iPage.pListState === "loading"
            text: qsTr("Loading")
        }
    }

    UiSettingSection {
        visible: iPage.pRootShown
        pHeading: qsTr("Root Access")

        UiToggleButton {
            id: iRoot
            objectName: "rootAccess"
            enabled: iPage.pPendingAnswers === 0
            text: qsTr("Enable root access")
            onToggled: iPage.fRootToggled(checked)
        }
        UiSettingNote {
            pWarning: true
            text: qsTr("Apps with root access can change Android system files and settings. Enable it only for apps you trust.")
        }
    }
}
