// The sync window: the running instances this one can drive, each with a check box, "Select all" and
// the button that starts mirroring this instance's input to the chosen ones, or stops a running sync.
// With no other instance to offer it points to the multi-instance manager. The rows are the module's
// list of instances ("mnsSyncViewModel": name, isChecked, displayName); a row's check box writes its
// isChecked back into that list. The window's height follows its content.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import UiToolTipControl 1.0

Window {
    id: iWin

    UiEscapeShortcut { button: iCloseButton }

    // Whether this instance drives others now (active or paused); the rows cannot change meanwhile.
    property bool pIsSyncActive: false
    // The checked rows' names, in the order they were checked.
    property var pSelectedInstances: []
    property bool pAnyInstanceSelected: false
    readonly property bool pHasRows: iRows.count > 0

    // Called by the main window whenever the sync starts or ends.
    function fSetSyncState(visible) { pIsSyncActive = visible === true }
    function fSyncStopped() {
        pIsSyncActive = false
        mnsBackend.onSyncStopped()
    }
    function fStartSync() {
        mnsBackend.syncInstances(pSelectedInstances)
        close()
    }
    // A row's check box changed (by a click or by "Select all").
    function fRowChecked(name, checked) {
        var selected = pSelectedInstances.filter(function(n) { return n !== name })
        if (checked)
            selected.push(name)
        pSelectedInstances = selected
        pAnyInstanceSelected = selected.length > 0
    }
    // Rows came or went: names no longer shown leave the selection.
    function fPruneSelection() {
        var shown = []
        for (var i = 0; i < iRows.count; ++i) {
            var row = iRows.itemAt(i)
            if (row)
                shown.push(row.pName)
        }
        pSelectedInstances = pSelectedInstances.filter(function(n) { return shown.indexOf(n) >= 0 })
        pAnyInstanceSelected = pSelectedInstances.length > 0
    }

    objectName: "syncOperationWindow"
    title: qsTranslate("QObject", "Sync operations")
    flags: Qt.Dialog | Qt.FramelessWindowHint
    color: "transparent"
    width: 320 + 2 * iShadow.shadowThickness
    height: iContent.implicitHeight + 2 * iShadow.shadowThickness
    onClosing: destroy()

    ButtonGroup {
        id: iRowGroup
        exclusive: false
    }

    UiShadowContainer {
        id: iShadow
        opaqueColor: UiTheme.colors.primary80

        Rectangle {
            anchors.fill: parent
            color: UiTheme.colors.primary80
            radius: 4
        }

        ColumnLayout {
            id: iContent
            anchors.fill: parent
            spacing: 0

            // Title bar: drags the window, which is kept below the top of the screen.
            Rectangle {
                objectName: "syncTitleBar"
                Layout.fillWidth: true
                Layout.preferredHeight: 32
                color: UiTheme.colors.primary90
                radius: 4
                MouseArea {
                    anchors.fill: parent
                    onPressed: iWin.startSystemMove()
                    onReleased: if (iWin.screen && iWin.y < iWin.screen.virtualY) iWin.y = iWin.screen.virtualY
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 8
                    spacing: 8
                    UiImage {
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 20
                        pImageWidth: 20
                        pImageHeight: 20
                        asset: "SyncColor"
                    }
                    Text {
                        Layout.fillWidth: true
                        text: qsTranslate("QObject", "Sync operations")
                        elide: Text.ElideRight
                        color: UiTheme.colors.primary10
                        font: UiTheme.fonts.titleSmall
                    }
                    UiImageButton {
                        objectName: "syncHelpButton"
                        asset: "TitlebarHelp"
                        pImageWidth: 20
                        pImageHeight: 20
                        UiToolTip.text: qsTranslate("QObject", "Help")
                        onClicked: uiBackend.openHelpArticle("Sync_Help")
                    }
                    UiImageButton {
                        id: iCloseButton
                        objectName: "syncCloseButton"
                        asset: "TitlebarClose"
                        pImageWidth: 20
                        pImageHeight: 20
                        UiToolTip.text: qsTranslate("QObject", "Close")
                        onClicked: iWin.close()
                    }
                }
            }

            // The instances to choose from.
            Flickable {
                id: iList
                objectName: "syncInstanceList"
                visible: iWin.pHasRows
                Layout.fillWidth: true
                Layout.preferredHeight: visible ? 140 : 0
                Layout.topMargin: visible ? 8 : 0
                clip: true
                contentHeight: iRowColumn.height
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: UiScrollBar {
                    policy: iList.contentHeight > iList.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }
                Column {
                    id: iRowColumn
                    width: iList.width
                    Repeater {
                        id: iRows
                        model: mnsSyncViewModel
                        onCountChanged: Qt.callLater(iWin.fPruneSelection)
                        delegate: UiCheckBox {
                            readonly property string pName: model.name
                            objectName: "syncRow_" + model.name
                            x: 16
                            width: iRowColumn.width - 32
                            height: 28
                            pSize: UiTheme.checkBoxes.sizes.small
                            text: model.displayName
                            checked: model.isChecked
                            enabled: !iWin.pIsSyncActive
                            ButtonGroup.group: iRowGroup
                            onCheckedChanged: {
                                if (model.isChecked !== checked)
                                    model.isChecked = checked
                                iWin.fRowChecked(pName, checked)
                            }
                            // A row shown checked (a sync chosen earlier) counts as chosen.
                            Component.onCompleted: if (checked) iWin.fRowChecked(pName, true)
                        }
                    }
                }
            }

            // No instance to sync with.
            ColumnLayout {
                objectName: "syncEmptyState"
                visible: !iWin.pHasRows
                Layout.fillWidth: true
                Layout.topMargin: 20
                Layout.bottomMargin: 16
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                spacing: 8
                UiImage {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 64
                    Layout.preferredHeight: 64
                    pImageWidth: 64
                    pImageHeight: 64
                    asset: "WarningIconYellow"
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: qsTranslate("QObject", "No syncable instance.")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: UiTheme.colors.primary10
                    font: UiTheme.fonts.titleSmall
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: qsTranslate("QObject", "Launch more instances to start synchronization between the selected instances.")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: UiTheme.colors.primary20
                    font: UiTheme.fonts.bodySmall
                }
                Text {
                    objectName: "syncOpenMimLink"
                    Layout.alignment: Qt.AlignHCenter
                    text: qsTranslate("QObject", "Open Multi-instance manager")
                    textFormat: Text.PlainText
                    color: UiTheme.colors.accentNormal
                    font.family: UiTheme.fonts.bodySmall.family
                    font.pixelSize: UiTheme.fonts.bodySmall.pixelSize
                    font.underline: true
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: plrBackend.launchMultiInstanceManager()
                    }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.preferredHeight: 1
                color: UiTheme.colors.seperator
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 8
                UiCheckBox {
                    id: iSelectAll
                    objectName: "syncSelectAll"
                    Layout.fillWidth: true
                    pSize: UiTheme.checkBoxes.sizes.small
                    text: qsTranslate("QObject", "Select all")
                    enabled: !iWin.pIsSyncActive && iWin.pHasRows
                    checked: iWin.pHasRows && iRowGroup.checkState === Qt.Checked
                    onToggled: iRowGroup.checkState = checked ? Qt.Checked : Qt.Unchecked
                }
                UiButton {
                    id: iAction
                    objectName: "syncActionButton"
                    pSize: UiTheme.buttons.sizes.small
                    pColor: iWin.pIsSyncActive ? UiTheme.buttons.colors.danger : UiTheme.buttons.colors.accent
                    text: iWin.pIsSyncActive ? qsTranslate("QObject", "Stop syncing") : qsTranslate("QObject", "Start sync")
                    enabled: iWin.pIsSyncActive || (iSelectAll.enabled && iWin.pAnyInstanceSelected)
                    opacity: enabled ? 1.0 : 0.4
                    onClicked: {
                        if (iWin.pIsSyncActive)
                            iWin.fSyncStopped()
                        else
                            iWin.fStartSync()
                    }
                }
            }
        }
    }
}
