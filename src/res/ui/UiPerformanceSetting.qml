// The performance page: CPU cores and memory of the instance, the performance mode (player only) and
// the frame rate with its switches. Every choice is a pending change until "Save changes": CPU, memory,
// frame limit and the memory switches need a restart; the frame-rate switches reach the running
// player at once.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

UiSettingPage {
    id: iPage
    objectName: "performanceSetting"

    readonly property var pCpuPresets: [4, 2, 1]
    readonly property var pRamPresets: [4096, 2048, 1024]
    readonly property int pCustom: 3
    readonly property int pMinRam: 600
    // Performance modes, in the order of their buttons.
    readonly property int pBalanced: 0
    readonly property int pHighPerformance: 1
    readonly property int pLowMemory: 2
    readonly property var pMemoryKeys: ["lkv.mem_swap_enabled", "lkv.mem_pcd_enabled", "lkv.mem_pcr_enabled"]
    readonly property var pRestartInstanceKeys: ["ram", "cpus", "max_fps"]

    property int pMaxCpus: Math.max(1, Math.min(8, uiBackend.getMachineLogicalCpuCount()))
    property int pMaxRam: 4096
    property int pCpuChoice: 0
    property int pRamChoice: 0
    property int pOpenedRam: 0
    property bool pRamValid: true
    property int pMode: pBalanced
    property int pMaxFps: 60
    property bool pHighFps: false
    property bool pVsync: false
    property bool pFpsDisplay: false
    property bool pRawMode: false
    property int pInstancesCount: 1

    readonly property string pProduct: uiBackend.productName

    // Maximum memory: 4096 MB, or three quarters of the machine's memory for 64-bit images and for
    // machines where that is less.
    function fMaxRam() {
        var threeQuarters = Math.floor(uiBackend.getMachineRAM() * 3 / 4)
        var trait = uiBackend.getImageTrait(pVmName)
        if ((trait && trait.is64Bit) || threeQuarters < 4096)
            return threeQuarters
        return 4096
    }

    function fModeFromConf() {
        var swap = uiBackend.confGetBool("lkv.mem_swap_enabled")
        var pcd = uiBackend.confGetBool("lkv.mem_pcd_enabled")
        var pcr = uiBackend.confGetBool("lkv.mem_pcr_enabled")
        if (swap && !pcd && pcr && uiBackend.confGetI32("lkv.mem_pcr_pclimit") === 96)
            return pLowMemory
        if (!swap && !pcd && !pcr)
            return pHighPerformance
        return pBalanced
    }

    function fFill() {
        pCompLoaded = false
        pMaxRam = fMaxRam()
        var cpus = uiBackend.confGetInstanceI32("cpus")
        var preset = pCpuPresets.indexOf(cpus)
        pCpuChoice = preset >= 0 ? preset : pCustom
        iCustomCpus.currentIndex = Math.max(0, Math.min(cpus, pMaxCpus) - 1)
        pOpenedRam = uiBackend.confGetInstanceI32("ram")
        preset = pRamPresets.indexOf(pOpenedRam)
        pRamChoice = preset >= 0 ? preset : pCustom
        iCustomRam.text = String(pOpenedRam)
        pRamValid = true
        pMode = fModeFromConf()
        pInstancesCount = pIsPlayer ? plrBackend.getInstancesCount() : 1
        pHighFps = uiBackend.confGetInstanceBool("enable_high_fps")
        pVsync = uiBackend.confGetInstanceBool("enable_vsync")
        pFpsDisplay = uiBackend.confGetInstanceBool("enable_fps_display")
        pMaxFps = uiBackend.confGetInstanceI32("max_fps")
        iFrameRate.value = pMaxFps
        pRawMode = uiBackend.confGetBoolDefaultWhenEmpty("lkv.status.raw_mode", false)
        pCompLoaded = true
        fUpdateSave()
    }

    function fUpdateSave() {
        pEnableSave = uiBackend.confIsModified() && pRamValid
    }

    function fDiscard() {
        uiBackend.confDiscard()
        fFill()
    }

    function fChooseCpus(choice) {
        pCpuChoice = choice
        if (!pCompLoaded)
            return
        var cpus = choice === pCustom ? iCustomCpus.currentIndex + 1 : pCpuPresets[choice]
        uiBackend.confSetInstanceI32("cpus", cpus)
        fUpdateSave()
    }

    function fChooseRam(choice) {
        pRamChoice = choice
        if (!pCompLoaded)
            return
        if (choice === pCustom) {
            fCustomRamEdited()
            return
        }
        pRamValid = true
        uiBackend.confSetInstanceI32("ram", pRamPresets[choice])
        fUpdateSave()
    }

    // An unacceptable custom value never becomes pending: the value the page opened with stands
    // instead, and saving stays off until the field holds a good value.
    function fCustomRamEdited() {
        if (!pCompLoaded || pRamChoice !== pCustom)
            return
        var ram = /^[0-9]+$/.test(iCustomRam.text) ? parseInt(iCustomRam.text, 10) : NaN
        pRamValid = !isNaN(ram) && ram >= pMinRam && ram <= pMaxRam
        uiBackend.confSetInstanceI32("ram", pRamValid ? ram : pOpenedRam)
        fUpdateSave()
    }

    function fChooseMode(mode) {
        pMode = mode
        if (!pCompLoaded)
            return
        var swap = mode === pLowMemory
        var pcd = mode === pBalanced
        var pcr = mode === pLowMemory
        uiBackend.confSetBool("lkv.mem_swap_enabled", swap)
        uiBackend.confSetBool("lkv.mem_pcd_enabled", pcd)
        uiBackend.confSetBool("lkv.mem_pcr_enabled", pcr)
        if (pcd)
            uiBackend.confSetI32("lkv.mem_pcd_pclimit", 40)
        if (pcr)
            uiBackend.confSetI32("lkv.mem_pcr_pclimit", 96)
        fUpdateSave()
    }

    // High frame rate and VSync exclude each other; without high frame rate the limit is at most 60.
    function fSetHighFps(on) {
        pHighFps = on
        if (on)
            pVsync = false
        fAfterFpsSwitch()
    }

    function fSetVsync(on) {
        pVsync = on
        if (on)
            pHighFps = false
        fAfterFpsSwitch()
    }

    function fAfterFpsSwitch() {
        if (!pHighFps && pMaxFps > 60)
            fSetMaxFps(60)
        fWriteFpsSwitches()
    }

    function fWriteFpsSwitches() {
        if (!pCompLoaded)
            return
        uiBackend.confSetInstanceBool("enable_high_fps", pHighFps)
        uiBackend.confSetInstanceBool("enable_vsync", pVsync)
        fUpdateSave()
    }

    function fSetMaxFps(fps) {
        pMaxFps = fps
        iFrameRate.value = fps
        if (!pCompLoaded)
            return
        uiBackend.confSetInstanceI32("max_fps", fps)
        fUpdateSave()
    }

    function fHasPending(keys, instance) {
        for (var i = 0; i < keys.length; ++i) {
            if (instance ? uiBackend.confIsInstancePropModified(keys[i]) : uiBackend.confIsPropModified(keys[i]))
                return true
        }
        return false
    }

    function fSave() {
        if (!pIsPlayer) {
            var changedMachine = fHasPending(["ram", "cpus"], true)
            if (!fCommit())
                return
            if (changedMachine)
                uiBackend.instanceConfigChanged()
            pSettingsWindow.fCloseWindow()
            return
        }
        var memoryChanged = fHasPending(pMemoryKeys, false)
        if (memoryChanged && plrBackend.getInstancesCount() > 1) {
            pSettingsWindow.fShowRestartDialog(
                qsTr("For the changes to reflect in other running instances, please manually restart them."), fRestartNow)
            return
        }
        if (memoryChanged || fHasPending(pRestartInstanceKeys, true)) {
            pSettingsWindow.fShowRestartDialog("", fRestartNow)
            return
        }
        if (uiBackend.confIsInstancePropModified("enable_fps_display"))
            plrBackend.enableFpsDisplay(uiBackend.confGetInstanceBool("enable_fps_display"))
        if (uiBackend.confIsInstancePropModified("enable_high_fps"))
            plrBackend.enableHighFps(uiBackend.confGetInstanceBool("enable_high_fps"))
        if (uiBackend.confIsInstancePropModified("enable_vsync"))
            plrBackend.enableVsync(uiBackend.confGetInstanceBool("enable_vsync"))
        if (!fCommit())
            return
        fFill()
        fToast(qsTr("Changes saved"))
    }

    function fRestartNow() {
        var changedMachine = fHasPending(["ram", "cpus"], true)
        if (!fCommit())
            return
        pSettingsWindow.fShowRestartLoader()
        if (changedMachine)
            plrBackend.instanceConfigChanged()
        plrBackend.restartPlayer()
    }

    pTitle: qsTr("Performance")
    pFooterText: qsTr("Some changes will apply on next launch")
    onSaveClicked: fSave()
    Component.onCompleted: fFill()

    UiSettingSection {
        pHeading: qsTr("CPU allocation")

        RowLayout {
            spacing: 24
            Repeater {
                model: [qsTr("High (%1 Cores)").arg(4), qsTr("Medium (%1 Cores)").arg(2), qsTr("Low (1 Core)"),
                        qsTr("Custom")]
                UiRadioButton {
                    objectName: "cpuChoice" + index
                    text: modelData
                    enabled: index === iPage.pCustom || iPage.pCpuPresets[index] <= iPage.pMaxCpus
                    checked: iPage.pCpuChoice === index
                    onClicked: iPage.fChooseCpus(index)
                }
            }
        }
        UiComboBox {
            id: iCustomCpus
            objectName: "customCpus"
            visible: iPage.pCpuChoice === iPage.pCustom
            Layout.preferredWidth: 160
            pSize: UiTheme.comboBoxes.sizes.medium
            model: {
                var counts = []
                for (var i = 1; i <= iPage.pMaxCpus; ++i)
                    counts.push(String(i))
                return counts
            }
            onActivated: iPage.fChooseCpus(iPage.pCustom)
        }
        UiSettingNote {
            pWarning: true
            visible: text !== ""
            text: iPage.pRawMode
                  ? qsTr("%1 is currently limited to using 1 CPU core. To utilize more CPU cores, please enable hardware-assisted virtualization.").arg(iPage.pProduct)
                  : (iPage.pCpuChoice === iPage.pCustom ? iCustomCpus.currentIndex + 1
                                                        : iPage.pCpuPresets[iPage.pCpuChoice]) === iPage.pMaxCpus
                    ? qsTr("Assigning all CPU cores to %1 will cause overall system to lag/slowdown").arg(iPage.pProduct)
                    : ""
        }
    }

    UiSettingSection {
        pHeading: qsTr("Memory allocation")

        RowLayout {
            spacing: 24
            Repeater {
                model: [qsTr("High (%1 MB)").arg(4096), qsTr("Medium (%1 MB)").arg(2048), qsTr("Low (%1 MB)").arg(1024),
                        qsTr("Custom")]
                UiRadioButton {
                    objectName: "ramChoice" + index
                    text: modelData
                    enabled: index === iPage.pCustom || iPage.pRamPresets[index] <= iPage.pMaxRam
                    checked: iPage.pRamChoice === index
                    onClicked: iPage.fChooseRam(index)
                }
            }
        }
        RowLayout {
            visible: iPage.pRamChoice === iPage.pCustom
            spacing: 8
            UiTextField {
                id: iCustomRam
                objectName: "customRam"
                Layout.preferredWidth: 160
                pSize: UiTheme.textFields.sizes.medium
                pInputValidationState: iPage.pRamValid ? UiTextField.InputValidation.Valid
                                                       : UiTextField.InputValidation.Error
                inputMethodHints: Qt.ImhDigitsOnly
                maximumLength: 7
                onTextEdited: iPage.fCustomRamEdited()
            }
            Text {
                text: qsTr("MB")
                font: UiTheme.fonts.bodyLarge
                color: UiTheme.colors.primary20
            }
        }
        UiSettingNote {
            visible: iPage.pRamChoice === iPage.pCustom
            pWarning: !iPage.pRamValid
            text: qsTr("Enter a value from %1 to %2 MB").arg(iPage.pMinRam).arg(iPage.pMaxRam)
        }
    }

    UiSettingSection {
        visible: iPage.pIsPlayer
        pHeading: qsTr("Performance mode")

        RowLayout {
            spacing: 24
            Repeater {
                model: [qsTr("Balanced"), qsTr("High Performance"), qsTr("Low Memory")]
                UiRadioButton {
                    objectName: "mode" + index
                    text: modelData
                    checked: iPage.pMode === index
                    onClicked: iPage.fChooseMode(index)
                }
            }
        }
        UiSettingNote {
            visible: iPage.pInstancesCount > 1
            text: qsTr("This setting is applied to all instances.")
        }
    }

    UiSettingSection {
        pHeading: qsTr("Frame rate")

        UiSlider {
            id: iFrameRate
            objectName: "frameRate"
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            pSize: UiTheme.sliders.sizes.medium
            from: 1
            to: iPage.pHighFps ? 240 : 60
            stepSize: 1
            snapMode: Slider.SnapAlways
            enabled: !(iPage.pIsPlayer && iPage.pSettingsWindow && iPage.pSettingsWindow.pIsEcoModeEnabled)
            pSelectedValueText: qsTr("%1 FPS").arg(value)
            pRecommendedValueText: qsTr("Recommended: %1 FPS").arg(60)
            pRangeValueVisibility: true
            onPressedChanged: {
                if (!pressed)
                    iPage.fSetMaxFps(value)
            }
        }
        UiToggleButton {
            objectName: "highFps"
            visible: iPage.pIsPlayer
            text: qsTr("Enable high frame rate")
            checked: iPage.pHighFps
            onClicked: iPage.fSetHighFps(checked)
        }
        UiToggleButton {
            objectName: "vsync"
            visible: iPage.pIsPlayer
            text: qsTr("Enable VSync (to prevent screen tearing)")
            checked: iPage.pVsync
            onClicked: iPage.fSetVsync(checked)
        }
        UiToggleButton {
            objectName: "fpsDisplay"
            visible: iPage.pIsPlayer
            text: qsTr("Display FPS during gameplay")
            checked: iPage.pFpsDisplay
            onClicked: {
                iPage.pFpsDisplay = checked
                if (iPage.pCompLoaded) {
                    uiBackend.confSetInstanceBool("enable_fps_display", checked)
                    iPage.fUpdateSave()
                }
            }
        }
    }
}
