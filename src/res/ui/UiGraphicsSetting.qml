// The graphics page: the instance's graphics engine mode and renderer, the renderer of the program's
// own windows, and in the player the texture decoding mode, the GPU in use and the dedicated-GPU
// preference. Engine, renderers and the GPU preference need a restart; the texture decoding mode
// reaches the running player at once. Choices of graphics interfaces this machine lacks are not offered.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

UiSettingPage {
    id: iPage
    objectName: "graphicsSetting"

    readonly property bool pHasDirect3D: uiBackend.isDirect3D11RhiSupported()
    readonly property bool pEngineChoice: uiBackend.isGraphicsEngineSupported(pVmName, "pga")
    readonly property var pEngines: [{ text: qsTr("Compatibility"), value: "aga" },
                                     { text: qsTr("Performance"), value: "pga" }]
    readonly property var pRenderers: [{ text: qsTr("OpenGL"), value: "gl", shown: true },
                                       { text: qsTr("DirectX"), value: "dx", shown: pHasDirect3D },
                                       { text: qsTr("Vulkan"), value: "vlcn", shown: pVmName.indexOf("Nougat") < 0 }]
    readonly property var pInterfaceRenderers: [{ text: qsTr("Auto"), value: "Auto", shown: true },
                                                { text: qsTr("Software"), value: "Software", shown: true },
                                                { text: qsTr("OpenGL"), value: "OpenGLRhi", shown: true },
                                                { text: qsTr("DirectX"), value: "Direct3D11Rhi", shown: pHasDirect3D }]
    readonly property var pAstcModes: [{ text: qsTr("Disabled"), value: "disabled" },
                                       { text: qsTr("Software decoding"), value: "software" },
                                       { text: qsTr("Hardware decoding"), value: "hardware" }]
    readonly property var pRestartInstanceKeys: ["graphics_engine", "graphics_renderer"]
    readonly property var pRestartGlobalKeys: ["lkv.prefer_dedicated_gpu", "lkv.qt_renderer"]

    property string pEngine: ""
    property string pRenderer: ""
    property string pInterfaceRenderer: "Auto"
    property string pAstc: "software"
    property bool pDedicatedGpu: false
    property bool pVulkanSupported: true
    property bool pHwAstcSupported: true
    property string pGpuName: ""

    function fFill() {
        pCompLoaded = false
        pEngine = uiBackend.confGetInstanceString("graphics_engine")
        pRenderer = uiBackend.confGetInstanceString("graphics_renderer")
        var interfaceRenderer = uiBackend.confGetString("lkv.qt_renderer")
        pInterfaceRenderer = interfaceRenderer !== "" ? interfaceRenderer : "Auto"
        if (pIsPlayer) {
            var astc = uiBackend.confGetInstanceString("astc_decoding_mode")
            pAstc = astc !== "" ? astc : "software"
            pDedicatedGpu = uiBackend.confGetBool("lkv.prefer_dedicated_gpu")
            pVulkanSupported = plrBackend.getIsVulkanSupported()
            pHwAstcSupported = plrBackend.getPgaIsHwAstcSupported() === 1
            pGpuName = plrBackend.getGraphicsRendererName()
        }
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

    function fSetInstance(key, value) {
        if (!pCompLoaded)
            return
        uiBackend.confSetInstanceString(key, value)
        fUpdateSave()
    }

    function fChooseEngine(value) {
        pEngine = value
        fSetInstance("graphics_engine", value)
    }

    function fChooseRenderer(value) {
        pRenderer = value
        fSetInstance("graphics_renderer", value)
    }

    function fChooseAstc(value) {
        pAstc = value
        fSetInstance("astc_decoding_mode", value)
    }

    function fChooseInterfaceRenderer(value) {
        pInterfaceRenderer = value
        if (!pCompLoaded)
            return
        uiBackend.confSetString("lkv.qt_renderer", value)
        fUpdateSave()
    }

    function fSetDedicatedGpu(on) {
        pDedicatedGpu = on
        if (!pCompLoaded)
            return
        uiBackend.confSetBool("lkv.prefer_dedicated_gpu", on)
        fUpdateSave()
    }

    function fEngineOrRendererPending() {
        return uiBackend.confIsInstancePropModified("graphics_engine")
               || uiBackend.confIsInstancePropModified("graphics_renderer")
    }

    function fSave() {
        if (!pIsPlayer) {
            var notify = fEngineOrRendererPending()
            if (!fCommit())
                return
            if (notify)
                uiBackend.instanceConfigChanged()
            pSettingsWindow.fCloseWindow()
            return
        }
        if (fEngineOrRendererPending() || uiBackend.confIsPropModified("lkv.prefer_dedicated_gpu")
            || uiBackend.confIsPropModified("lkv.qt_renderer")) {
            pSettingsWindow.fShowRestartDialog("", fRestartNow)
            return
        }
        if (uiBackend.confIsInstancePropModified("astc_decoding_mode"))
            plrBackend.setPgaAstcConfig(uiBackend.confGetInstanceString("astc_decoding_mode"))
        if (!fCommit())
            return
        fFill()
        fToast(qsTr("Changes saved"))
    }

    function fRestartNow() {
        var gpuChanged = uiBackend.confIsPropModified("lkv.prefer_dedicated_gpu")
        var notify = fEngineOrRendererPending()
        if (!fCommit())
            return
        pSettingsWindow.fShowRestartLoader()
        if (gpuChanged)
            uiBackend.runForceGpu(uiBackend.confGetBool("lkv.prefer_dedicated_gpu") ? "1" : "0")
        if (notify)
            plrBackend.instanceConfigChanged()
        plrBackend.restartPlayer()
    }

    pTitle: qsTr("Graphics")
    pFooterText: qsTr("Changes will apply on next launch")
    onSaveClicked: fSave()
    Component.onCompleted: fFill()

    UiSettingSection {
        visible: iPage.pEngineChoice
        pHeading: qsTr("Graphics engine mode")

        RowLayout {
            spacing: 24
            Repeater {
                model: iPage.pEngines
                UiRadioButton {
                    objectName: "engine_" + modelData.value
                    text: modelData.text
                    checked: iPage.pEngine === modelData.value
                    onClicked: iPage.fChooseEngine(modelData.value)
                }
            }
        }
    }

    UiSettingSection {
        visible: iPage.pEngineChoice
        pHeading: qsTr("Graphics renderer")

        RowLayout {
            spacing: 24
            Repeater {
                model: iPage.pRenderers
                UiRadioButton {
                    objectName: "renderer_" + modelData.value
                    visible: modelData.shown
                    enabled: modelData.value !== "vlcn" || iPage.pVulkanSupported
                    text: modelData.text
                    checked: iPage.pRenderer === modelData.value
                    onClicked: iPage.fChooseRenderer(modelData.value)
                }
            }
        }
    }

    UiSettingSection {
        pHeading: qsTr("Interface renderer")

        RowLayout {
            spacing: 24
            Repeater {
                model: iPage.pInterfaceRenderers
                UiRadioButton {
                    objectName: "interface_" + modelData.value
                    visible: modelData.shown
                    text: modelData.text
                    checked: iPage.pInterfaceRenderer === modelData.value
                    onClicked: iPage.fChooseInterfaceRenderer(modelData.value)
                }
            }
        }
    }

    UiSettingSection {
        visible: iPage.pIsPlayer
        pHeading: qsTr("ASTC Textures (Beta)")

        RowLayout {
            spacing: 24
            Repeater {
                model: iPage.pAstcModes
                UiRadioButton {
                    objectName: "astc_" + modelData.value
                    text: modelData.text
                    checked: iPage.pAstc === modelData.value
                    onClicked: iPage.fChooseAstc(modelData.value)
                }
            }
        }
        UiSettingNote {
            visible: iPage.pAstc === "hardware" && !iPage.pHwAstcSupported
            pWarning: true
            text: qsTr("Hardware decoding is not available, instead Software decoding will be used")
        }
    }

    UiSettingSection {
        visible: iPage.pIsPlayer
        pHeading: qsTr("GPU in use")

        Text {
            objectName: "gpuName"
            text: iPage.pGpuName
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary20
        }
        UiToggleButton {
            objectName: "dedicatedGpu"
            text: qsTr("Prefer dedicated GPU")
            checked: iPage.pDedicatedGpu
            onClicked: iPage.fSetDedicatedGpu(checked)
        }
    }
}
