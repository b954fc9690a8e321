// The "User data" page: three tools of the product that run as programs of their own, each behind a
// question: disk cleanup, the one-time disk format check (offered while the data disks are not yet in
// the current format) and backup and restore. Nothing here is a setting: the page saves nothing.
import QtQuick 2.15
import QtQuick.Layouts 1.15

UiSettingPage {
    id: iPage
    objectName: "userData"

    readonly property string pProduct: uiBackend.productName
    readonly property bool pShowFormatCheck: plrBackend.showDiskOptimizationSetting()
    // Read once: the estimate walks the data disks.
    property int pRequiredMiB: 0
    property string pDrive: ""

    function fQuestion(title, description, buttons) {
        return pSettingsWindow ? pSettingsWindow.fShowQuestion(title, description, "", buttons) : null
    }

    function fDiskCleanup() {
        fQuestion(qsTr("Disk cleanup"),
                  qsTr("All %1 instances will be closed to free up disk space. Would you like to continue?").arg(pProduct),
                  [{ text: qsTr("Continue"), color: "accent",
                     onClicked: function() { uiBackend.launchDiskCleanup(plrBackend.getVmName(), "") } },
                   { text: qsTr("Close"), color: "secondary", onClicked: null }])
    }

    function fCheckFormat() {
        if (!plrBackend.isOptimizationSpaceAvailable(pRequiredMiB)) {
            fQuestion(qsTr("Low disk space"),
                      qsTr("Cannot start disk format check. Please free up at least %1 GB in %2 drive and try again.")
                          .arg(Math.ceil(pRequiredMiB / 1024)).arg(pDrive),
                      [{ text: qsTr("Okay"), color: "accent", onClicked: null }])
            return
        }
        // However the question goes (Start, Later or closed), the hint has been seen.
        var dialog = fQuestion(qsTr("Disk format check"),
                               qsTr("All %1 instances should be closed before the format check starts.").arg(pProduct)
                               + "\n\n" + qsTr("Would you like to start?"),
                               [{ text: qsTr("Start"), color: "accent",
                                  onClicked: function() { plrBackend.launchDiskOptimization(plrBackend.getVmName()) } },
                                { text: qsTr("Later"), color: "secondary", onClicked: null }])
        if (dialog)
            dialog.closed.connect(function() { plrBackend.removeDiskOptimizationOnboarding() })
    }

    function fBackup() {
        fQuestion(qsTr("Backup warning"),
                  qsTr("You will not be able to use %1 while backup is in progress. Would you like to start the backup?").arg(pProduct),
                  [{ text: qsTr("Start"), color: "accent", onClicked: function() { plrBackend.launchDataManagerBinary("backup") } },
                   { text: qsTr("Cancel"), color: "secondary", onClicked: null }])
    }

    function fRestore() {
        fQuestion(qsTr("Restore backup"),
                  qsTr("Before restoring, take a backup of your current %1 data to avoid loss of files in case a problem occurs while restoring.").arg(pProduct),
                  [{ text: qsTr("Restore anyway"), color: "accent", onClicked: function() { plrBackend.launchDataManagerBinary("restore") } },
                   { text: qsTr("Cancel"), color: "secondary", onClicked: null }])
    }

    pTitle: qsTr("User data")
    Component.onCompleted: {
        // Nothing here is saved.
        pSaveButton.visible = false
        if (pShowFormatCheck) {
            pRequiredMiB = plrBackend.computeOptimizationSpaceRequired()
            pDrive = plrBackend.getDataDrive()
        }
        pCompLoaded = true
    }

    component ToolRow: RowLayout {
        id: iToolRow
        property string pText: ""
        property string pButtonText: ""
        property string pButtonName: ""
        property bool pShowRedDot: false
        signal clicked()
        Layout.fillWidth: true
        spacing: 16
        Text {
            Layout.fillWidth: true
            text: iToolRow.pText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: UiTheme.fonts.bodyMedium
            color: UiTheme.colors.primary20
        }
        UiButton {
            objectName: iToolRow.pButtonName
            pSize: UiTheme.buttons.sizes.medium
            pColor: UiTheme.buttons.colors.tertiary
            text: iToolRow.pButtonText
            onClicked: iToolRow.clicked()
            Rectangle {
                objectName: "redDot"
                visible: iToolRow.pShowRedDot
                width: 6
                height: 6
                radius: 3
                color: UiTheme.colors.dangerNormal
                x: parent.width - width / 2
                y: -height / 2
            }
        }
    }

    UiSettingSection {
        pHeading: qsTr("Disk cleanup")
        ToolRow {
            pText: qsTr("Free up space unused by %1 so that other apps on your computer may use it.").arg(iPage.pProduct)
            pButtonName: "freeUpSpace"
            pButtonText: qsTr("Free up space")
            onClicked: iPage.fDiskCleanup()
        }
    }

    UiSettingSection {
        objectName: "formatCheckSection"
        visible: iPage.pShowFormatCheck
        pHeading: qsTr("Disk format check")
        pHelpArticle: "Disk_Optimization_Help"
        ToolRow {
            pText: qsTr("One-time disk format check to ensure consistency with current %1 version.").arg(iPage.pProduct)
            pShowRedDot: plrBackend.pDiskOptimizationOnboarding
            pButtonName: "checkFormat"
            pButtonText: qsTr("Check format")
            onClicked: iPage.fCheckFormat()
        }
    }

    UiSettingSection {
        pHeading: qsTr("Backup and restore")
        pHelpArticle: "Backup_Restore_Help"
        RowLayout {
            spacing: 16
            UiButton {
                objectName: "createBackup"
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.tertiary
                text: qsTr("Create backup")
                onClicked: iPage.fBackup()
            }
            UiButton {
                objectName: "restoreBackup"
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.tertiary
                text: qsTr("Restore backup")
                onClicked: iPage.fRestore()
            }
        }
    }
}
