// The display page: the instance's resolution by orientation (with the shared list of custom
// resolutions), its pixel density, the interface scaling and, in the player, the mouse cursor style.
// Resolution, density and scaling need a restart; the cursor style reaches the player at once.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15

UiSettingPage {
    id: iPage
    objectName: "displaySetting"

    // Orientations, in the order of their buttons.
    readonly property int pLandscape: 0
    readonly property int pPortrait: 1
    readonly property int pUltrawide: 2
    readonly property int pCustom: 3
    readonly property var pLandscapeSizes: ["960 x 540", "1280 x 720", "1600 x 900", "1920 x 1080", "2560 x 1440",
                                            "3840 x 2160"]
    readonly property var pPortraitSizes: ["540 x 960", "720 x 1280", "900 x 1600", "1080 x 1920", "1440 x 2560",
                                           "2160 x 3840"]
    readonly property var pUltrawideSizes: ["1680 x 720", "2560 x 1080", "3440 x 1440", "5120 x 2160"]
    readonly property var pDpiPresets: [160, 240, 320]
    readonly property var pScaleFactors: ["1.00", "1.25", "1.50", "1.75", "2.00", "2.25", "2.50", "3.00"]
    readonly property int pMinSide: 480
    readonly property int pMaxSide: 3840

    property int pOrientation: pLandscape
    property string pSelectedResolution: ""
    property bool pSelectedFromCustom: false
    property var pCustomList: []
    property int pOpenedWidth: 0
    property int pOpenedHeight: 0
    property bool pOpenedCustomSelected: false
    property string pOpenedScale: "1.00"
    property int pOpenedDpi: 240
    property int pDpiChoice: 1
    property bool pDpiValid: true
    property bool pCustomCursor: false
    property bool pMobaCursor: false
    property string pAddError: ""
    // The available desktop in physical pixels.
    readonly property int pDesktopWidth: Screen.desktopAvailableWidth * Screen.devicePixelRatio
    readonly property int pDesktopHeight: Screen.desktopAvailableHeight * Screen.devicePixelRatio

    // The recommended resolution of an orientation for a desktop of the given size.
    function fRecommended(orientation, desktopWidth, desktopHeight) {
        if (orientation === pUltrawide)
            return "2560 x 1080"
        if (orientation === pCustom)
            return "1920 x 1080"
        var steps = [[1920, 1080], [1600, 900], [1280, 720]]
        var size = [960, 540]
        for (var i = 0; i < steps.length; ++i) {
            if (desktopWidth > steps[i][0] && desktopHeight > steps[i][1]) {
                size = steps[i]
                break
            }
        }
        return orientation === pPortrait ? size[1] + " x " + size[0] : size[0] + " x " + size[1]
    }

    function fSizesOf(orientation) {
        return orientation === pLandscape ? pLandscapeSizes
             : orientation === pPortrait ? pPortraitSizes
             : orientation === pUltrawide ? pUltrawideSizes : pCustomList
    }

    // "1920 x 1080" -> [1920, 1080]
    function fParse(text) {
        var parts = text.split("x")
        return [parseInt(parts[0].trim(), 10), parseInt(parts[1].trim(), 10)]
    }

    function fRefreshCustomList() {
        var stored = uiBackend.getCustomResolutionList()
        var list = []
        for (var i = 0; i < stored.length; ++i) {
            if (stored[i] !== "")
                list.push(stored[i])
        }
        pCustomList = list
    }

    function fFill() {
        pCompLoaded = false
        fRefreshCustomList()
        pOpenedWidth = uiBackend.confGetInstanceI32("fb_width")
        pOpenedHeight = uiBackend.confGetInstanceI32("fb_height")
        pOpenedCustomSelected = uiBackend.confGetInstanceBool("custom_resolution_selected")
        var text = pOpenedWidth + " x " + pOpenedHeight
        pSelectedResolution = text
        pSelectedFromCustom = false
        if (pOpenedCustomSelected && pCustomList.indexOf(text) >= 0) {
            pOrientation = pCustom
            pSelectedFromCustom = true
        } else if (pLandscapeSizes.indexOf(text) >= 0) {
            pOrientation = pLandscape
        } else if (pPortraitSizes.indexOf(text) >= 0) {
            pOrientation = pPortrait
        } else if (pUltrawideSizes.indexOf(text) >= 0) {
            pOrientation = pUltrawide
        } else {
            pOrientation = pCustom
        }
        iAddWidth.text = String(pOpenedWidth)
        iAddHeight.text = String(pOpenedHeight)
        pAddError = ""
        pOpenedDpi = uiBackend.confGetInstanceI32("dpi")
        var preset = pDpiPresets.indexOf(pOpenedDpi)
        pDpiChoice = preset >= 0 ? preset : pDpiPresets.length
        iCustomDpi.text = String(pOpenedDpi)
        pDpiValid = true
        pOpenedScale = uiBackend.confGetString("lkv.ui_scale_factor")
        iScale.currentIndex = Math.max(0, pScaleFactors.indexOf(pOpenedScale))
        if (pIsPlayer) {
            pCustomCursor = uiBackend.confGetBool("lkv.custom_cursor_enabled")
            pMobaCursor = plrBackend.isMobaCursorSupported()
        }
        pCompLoaded = true
        fUpdateSave()
    }

    function fUpdateSave() {
        pEnableSave = uiBackend.confIsModified() && pDpiValid
    }

    function fDiscard() {
        uiBackend.confDiscard()
        fFill()
    }

    function fChooseResolution(text, fromCustom) {
        pSelectedResolution = text
        pSelectedFromCustom = fromCustom
        if (!pCompLoaded)
            return
        var size = fParse(text)
        uiBackend.confSetInstanceI32("fb_width", size[0])
        uiBackend.confSetInstanceI32("fb_height", size[1])
        uiBackend.confSetInstanceBool("custom_resolution_selected", fromCustom)
        fUpdateSave()
    }

    function fChooseOrientation(orientation) {
        if (orientation === pOrientation)
            return
        pOrientation = orientation
        var recommended = fRecommended(orientation, pDesktopWidth, pDesktopHeight)
        if (orientation !== pCustom)
            fChooseResolution(recommended, false)
        else if (pCustomList.indexOf(recommended) >= 0)
            fChooseResolution(recommended, true)
    }

    function fSideValid(text) {
        var value = /^[0-9]+$/.test(text) ? parseInt(text, 10) : NaN
        return !isNaN(value) && value >= pMinSide && value <= pMaxSide
    }

    function fAddResolution() {
        if (!fSideValid(iAddWidth.text) || !fSideValid(iAddHeight.text))
            return
        var width = parseInt(iAddWidth.text, 10)
        var height = parseInt(iAddHeight.text, 10)
        if (uiBackend.checkIfResCanBeSaved(width, height)) {
            pAddError = qsTr("This custom resolution already exists")
            return
        }
        pAddError = ""
        if (!uiBackend.setCustomResolutionList(width + " x " + height))
            fToast(qsTr("The custom resolutions could not be saved."))
        fRefreshCustomList()
    }

    function fDeleteResolution(text) {
        if (pIsPlayer)
            plrBackend.reloadConfInAllInstances()
        if (!uiBackend.checkIfResCanBeDeleted(text)) {
            fToast(qsTr("Another instance uses this resolution"))
            return
        }
        if (!uiBackend.updateCustomResolutionList(text))
            fToast(qsTr("The custom resolutions could not be saved."))
        fRefreshCustomList()
        if (pSelectedFromCustom && pSelectedResolution === text)
            pSelectedResolution = ""
    }

    function fChooseDpi(choice) {
        pDpiChoice = choice
        if (!pCompLoaded)
            return
        if (choice === pDpiPresets.length) {
            fCustomDpiEdited()
            return
        }
        pDpiValid = true
        uiBackend.confSetInstanceI32("dpi", pDpiPresets[choice])
        fUpdateSave()
    }

    // An unacceptable density never becomes pending: the page's opening value stands instead.
    function fCustomDpiEdited() {
        if (!pCompLoaded || pDpiChoice !== pDpiPresets.length)
            return
        var dpi = /^[0-9]+$/.test(iCustomDpi.text) ? parseInt(iCustomDpi.text, 10) : NaN
        pDpiValid = !isNaN(dpi) && dpi >= 10 && dpi <= 999
        uiBackend.confSetInstanceI32("dpi", pDpiValid ? dpi : pOpenedDpi)
        fUpdateSave()
    }

    function fChooseCursor(custom) {
        pCustomCursor = custom
        if (!pCompLoaded)
            return
        uiBackend.confSetBool("lkv.custom_cursor_enabled", custom)
        fUpdateSave()
    }

    function fRestartPending() {
        return uiBackend.confIsInstancePropModified("fb_width") || uiBackend.confIsInstancePropModified("fb_height")
               || uiBackend.confIsInstancePropModified("dpi") || uiBackend.confIsPropModified("lkv.ui_scale_factor")
    }

    function fSave() {
        // A size shown under "Custom" that is not in the custom list is not kept.
        if (pOrientation === pCustom
            && !uiBackend.checkIfResCanBeSaved(uiBackend.confGetInstanceI32("fb_width"),
                                               uiBackend.confGetInstanceI32("fb_height"))) {
            uiBackend.confSetInstanceI32("fb_width", pOpenedWidth)
            uiBackend.confSetInstanceI32("fb_height", pOpenedHeight)
            uiBackend.confSetInstanceBool("custom_resolution_selected", pOpenedCustomSelected)
        }
        if (!pIsPlayer) {
            if (fCommit())
                pSettingsWindow.fCloseWindow()
            return
        }
        if (fRestartPending()) {
            pSettingsWindow.fShowRestartDialog("", fRestartNow)
            return
        }
        if (uiBackend.confIsPropModified("lkv.custom_cursor_enabled"))
            plrBackend.setMouseCursor(fCursorStyle(uiBackend.confGetBool("lkv.custom_cursor_enabled")))
        if (!fCommit())
            return
        fFill()
        fToast(qsTr("Changes saved"))
    }

    function fCursorStyle(custom) {
        if (!custom)
            return "default"
        return pMobaCursor ? "moba" : "custom"
    }

    function fRestartNow() {
        var scaleChanged = uiBackend.confIsPropModified("lkv.ui_scale_factor")
        if (!fCommit())
            return
        pSettingsWindow.fShowRestartLoader()
        if (scaleChanged)
            plrBackend.sendInterfaceScalingStat(pOpenedScale)
        plrBackend.restartPlayer()
    }

    pTitle: qsTr("Display")
    pFooterText: qsTr("Changes will apply on next launch")
    onSaveClicked: fSave()
    Component.onCompleted: fFill()

    UiSettingSection {
        pHeading: qsTr("Display resolution")

        RowLayout {
            spacing: 24
            Repeater {
                model: [qsTr("Landscape"), qsTr("Portrait"), qsTr("Ultrawide"), qsTr("Custom")]
                UiRadioButton {
                    objectName: "orientation" + index
                    text: modelData
                    checked: iPage.pOrientation === index
                    onClicked: iPage.fChooseOrientation(index)
                }
            }
        }
        Text {
            objectName: "recommended"
            text: qsTr("Recommended resolution") + ": "
                  + iPage.fRecommended(iPage.pOrientation, iPage.pDesktopWidth, iPage.pDesktopHeight)
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodySmall
            color: UiTheme.colors.primary30
        }
        Text {
            visible: iPage.pOrientation === iPage.pCustom && iPage.pCustomList.length === 0
            text: qsTr("There are no custom resolution presets")
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodyMedium
            color: UiTheme.colors.primary20
        }
        GridLayout {
            columns: 3
            columnSpacing: 12
            rowSpacing: 8
            Repeater {
                model: iPage.fSizesOf(iPage.pOrientation)
                RowLayout {
                    spacing: 4
                    Layout.preferredWidth: 150
                    UiRadioButton {
                        objectName: "resolution_" + modelData
                        text: modelData
                        checked: iPage.pSelectedResolution === modelData
                                 && iPage.pSelectedFromCustom === (iPage.pOrientation === iPage.pCustom)
                        onClicked: iPage.fChooseResolution(modelData, iPage.pOrientation === iPage.pCustom)
                    }
                    UiImageButton {
                        visible: iPage.pOrientation === iPage.pCustom
                                 && modelData !== iPage.pOpenedWidth + " x " + iPage.pOpenedHeight
                        asset: "CloseSmall"
                        pImageWidth: 10
                        pImageHeight: 10
                        onClicked: iPage.fDeleteResolution(modelData)
                    }
                }
            }
        }
        UiSettingNote {
            visible: iPage.pOrientation === iPage.pUltrawide
            pWarning: true
            text: qsTr("NOTE: Keyboard controls at these resolutions are supported only for Wild Rift. Controls may not work as expected for other games.")
        }
        ColumnLayout {
            visible: iPage.pOrientation === iPage.pCustom
            spacing: 6
            Text {
                text: qsTr("Add resolution")
                textFormat: Text.PlainText
                font: UiTheme.fonts.bodyLarge
                color: UiTheme.colors.primary10
            }
            RowLayout {
                spacing: 8
                UiTextField {
                    id: iAddWidth
                    objectName: "addWidth"
                    Layout.preferredWidth: 90
                    pSize: UiTheme.textFields.sizes.medium
                    inputMethodHints: Qt.ImhDigitsOnly
                    maximumLength: 4
                    pInputValidationState: iPage.fSideValid(text) ? UiTextField.InputValidation.Valid
                                                                  : UiTextField.InputValidation.Error
                    onTextEdited: iPage.pAddError = ""
                }
                Text { text: "x"; font: UiTheme.fonts.bodyLarge; color: UiTheme.colors.primary20 }
                UiTextField {
                    id: iAddHeight
                    objectName: "addHeight"
                    Layout.preferredWidth: 90
                    pSize: UiTheme.textFields.sizes.medium
                    inputMethodHints: Qt.ImhDigitsOnly
                    maximumLength: 4
                    pInputValidationState: iPage.fSideValid(text) ? UiTextField.InputValidation.Valid
                                                                  : UiTextField.InputValidation.Error
                    onTextEdited: iPage.pAddError = ""
                }
                UiButton {
                    objectName: "addResolution"
                    pSize: UiTheme.buttons.sizes.medium
                    pColor: UiTheme.buttons.colors.tertiary
                    text: qsTr("Add")
                    enabled: iPage.fSideValid(iAddWidth.text) && iPage.fSideValid(iAddHeight.text)
                    opacity: enabled ? 1.0 : 0.4
                    onClicked: iPage.fAddResolution()
                }
            }
            UiSettingNote {
                objectName: "addError"
                pWarning: true
                text: iPage.pAddError !== "" ? iPage.pAddError
                      : qsTr("Width and height from %1 to %2").arg(iPage.pMinSide).arg(iPage.pMaxSide)
            }
        }
    }

    UiSettingSection {
        pHeading: qsTr("Pixel density")

        RowLayout {
            spacing: 24
            Repeater {
                model: [qsTr("160 DPI (") + qsTr("Low") + ")", qsTr("240 DPI (") + qsTr("Medium") + ")",
                        qsTr("320 DPI (") + qsTr("High") + ")", qsTr("Custom")]
                UiRadioButton {
                    objectName: "dpiChoice" + index
                    text: modelData
                    checked: iPage.pDpiChoice === index
                    onClicked: iPage.fChooseDpi(index)
                }
            }
        }
        UiTextField {
            id: iCustomDpi
            objectName: "customDpi"
            visible: iPage.pDpiChoice === iPage.pDpiPresets.length
            Layout.preferredWidth: 120
            pSize: UiTheme.textFields.sizes.medium
            inputMethodHints: Qt.ImhDigitsOnly
            maximumLength: 3
            pInputValidationState: iPage.pDpiValid ? UiTextField.InputValidation.Valid : UiTextField.InputValidation.Error
            pErrorTemplateContent: qsTr("Supported range for DPI is: 10-999")
            pOpenErrorTemplate: visible && !iPage.pDpiValid
            onTextEdited: iPage.fCustomDpiEdited()
        }
        UiSettingNote {
            text: qsTr("NOTE: Changing the pixel density may affect gameplay experience of some apps.")
        }
    }

    UiSettingSection {
        pHeading: qsTr("Interface scaling")

        UiComboBox {
            id: iScale
            objectName: "scale"
            Layout.preferredWidth: 200
            pSize: UiTheme.comboBoxes.sizes.medium
            model: [qsTr("100% (Default)"), "125%", "150%", "175%", "200%", "225%", "250%", "300%"]
            onActivated: {
                if (!iPage.pCompLoaded)
                    return
                uiBackend.confSetString("lkv.ui_scale_factor", iPage.pScaleFactors[index])
                iPage.fUpdateSave()
            }
        }
        UiSettingNote {
            text: qsTr("Scales the text and icons of %1's own windows only; apps inside Android are not affected.")
                  .arg(uiBackend.productName)
        }
    }

    UiSettingSection {
        visible: iPage.pIsPlayer
        pHeading: qsTr("Mouse cursor style")

        RowLayout {
            spacing: 24
            UiRadioButton {
                objectName: "systemCursor"
                text: qsTr("System default")
                checked: !iPage.pCustomCursor
                onClicked: iPage.fChooseCursor(false)
            }
            UiRadioButton {
                objectName: "productCursor"
                text: uiBackend.productName
                checked: iPage.pCustomCursor
                onClicked: iPage.fChooseCursor(true)
            }
            UiImage {
                asset: iPage.pMobaCursor ? "MobaCursor" : "ProductCursor"
                pImageWidth: 20
                pImageHeight: 20
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
            }
        }
    }
}
