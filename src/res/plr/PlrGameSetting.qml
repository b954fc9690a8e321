// The "Game settings" page: which installed apps open in full screen. The switch for all apps is the
// instance property "enable_fullscreen_all_apps" (a pending change like any other); the per-app check
// boxes edit the player's list "plrGameSettingViewModel", filled when the page opens and emptied when
// it goes. "Save changes" commits, writes the list into the installed-apps cache, then sends the
// statistics of what changed.
import QtQuick 2.15
import QtQuick.Layouts 1.15

UiSettingPage {
    id: iPage
    objectName: "gameSettings"

    property bool pHasApps: false
    property bool pAllApps: false
    // The switch each app had when the page was filled, for the apps the user has touched since.
    property var pOriginal: ({})

    function fFill() {
        pCompLoaded = false
        pOriginal = {}
        pHasApps = plrBackend.getInstalledAppsCount()
        pAllApps = uiBackend.confGetInstanceBool("enable_fullscreen_all_apps")
        plrBackend.populateFullScreenSettingModel()
        pCompLoaded = true
        fUpdateSave()
    }

    // The row of each shown app: package -> switch now.
    function fCurrentSwitches() {
        var now = {}
        for (var i = 0; i < iApps.count; ++i) {
            var row = iApps.itemAt(i)
            if (row)
                now[row.pPkg] = row.pOn
        }
        return now
    }

    // The apps whose switch differs from the one the page was filled with, in list order.
    function fChangedPackages() {
        var now = fCurrentSwitches()
        var changed = []
        for (var i = 0; i < iApps.count; ++i) {
            var row = iApps.itemAt(i)
            if (row && pOriginal.hasOwnProperty(row.pPkg) && pOriginal[row.pPkg] !== now[row.pPkg])
                changed.push(row.pPkg)
        }
        return changed
    }

    // Asked by the settings window before it switches tabs or closes.
    function fHasUnsavedChanges() { return fChangedPackages().length > 0 }

    function fUpdateSave() {
        pEnableSave = uiBackend.confIsModified() || fHasUnsavedChanges()
    }

    function fDiscard() {
        uiBackend.confDiscard()
        fFill()
    }

    function fRemember(pkg, before) {
        if (!pOriginal.hasOwnProperty(pkg))
            pOriginal[pkg] = before
    }

    function fSetApp(pkg, before, on) {
        if (!pCompLoaded)
            return
        fRemember(pkg, before)
        plrBackend.modifyFullScreenSetting(on, false, pkg)
        fUpdateSave()
    }

    function fSetAllApps(on) {
        pAllApps = on
        if (!pCompLoaded)
            return
        var now = fCurrentSwitches()
        for (var pkg in now)
            fRemember(pkg, now[pkg])
        uiBackend.confSetInstanceBool("enable_fullscreen_all_apps", on)
        plrBackend.modifyFullScreenSetting(on, true, "")
        fUpdateSave()
    }

    function fSave() {
        var allAppsChanged = uiBackend.confIsInstancePropModified("enable_fullscreen_all_apps")
        var changed = fChangedPackages()
        if (!fCommit())
            return
        plrBackend.setAppLaunchInFullScreen(true)
        if (allAppsChanged) {
            plrBackend.sendGameSettingsStats("")
        } else if (changed.length > 0) {
            var packages = ""
            for (var i = 0; i < changed.length; ++i)
                packages += changed[i] + "+"
            plrBackend.sendGameSettingsStats(packages)
        }
        fFill()
        fToast(qsTr("Changes saved"))
    }

    pTitle: qsTr("Game settings")
    onSaveClicked: fSave()
    Component.onCompleted: fFill()
    Component.onDestruction: plrBackend.clearGameSettingsModel()

    UiSettingSection {
        pHeading: qsTr("Launch in fullscreen")

        UiSettingNote {
            text: qsTr("Choose apps that you want to launch in fullscreen by default.")
        }

        Text {
            objectName: "noApps"
            visible: !iPage.pHasApps
            text: qsTr("No apps installed")
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodyLarge
            color: UiTheme.colors.primary30
        }

        UiToggleButton {
            id: iAllApps
            objectName: "allAppsSwitch"
            visible: iPage.pHasApps
            text: qsTr("All apps")
            checked: iPage.pAllApps
            onToggled: {
                var on = checked
                checked = Qt.binding(function() { return iPage.pAllApps })
                iPage.fSetAllApps(on)
            }
        }

        Rectangle {
            visible: iPage.pHasApps
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: UiTheme.colors.primary60
        }

        Repeater {
            id: iApps
            model: plrGameSettingViewModel

            RowLayout {
                id: iRow
                objectName: "app_" + model.appPkg
                readonly property string pPkg: model.appPkg
                readonly property bool pOn: model.isFullScreen
                Layout.fillWidth: true
                spacing: 10

                UiCheckBox {
                    id: iBox
                    objectName: "appSwitch"
                    pSize: UiTheme.checkBoxes.sizes.medium
                    Layout.preferredWidth: pSize.iconWidth
                    Layout.preferredHeight: pSize.iconHeight
                    text: ""
                    checked: iRow.pOn
                    onToggled: {
                        var on = checked
                        checked = Qt.binding(function() { return iRow.pOn })
                        iPage.fSetApp(iRow.pPkg, iRow.pOn, on)
                    }
                }
                Image {
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 24
                    sourceSize.width: 24
                    sourceSize.height: 24
                    source: model.iconFileName
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                }
                Text {
                    objectName: "appLabel"
                    Layout.fillWidth: true
                    text: model.appLabel
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: UiTheme.fonts.bodyLarge
                    color: UiTheme.colors.primary20

                    MouseArea {
                        anchors.fill: parent
                        onClicked: {
                            iBox.toggle()
                            iBox.toggled()
                        }
                    }
                }
            }
        }
    }
}
