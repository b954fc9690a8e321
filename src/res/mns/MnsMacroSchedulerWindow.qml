// The macro scheduler: this instance's schedules by next play time, each with its repeat (a pop-up
// tells the period), edit and delete; a schedule whose next play time has passed is drawn faded. With
// no schedule it invites the user to make one.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import QtQuick.Layouts 1.15
import UiToolTipControl 1.0
import QtQml.Models 2.15
import UiDialogWindow 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0
import MnsWindowConf 1.0
import "MnsSchedule.js" as Schedule
import "UiWindowPlacement.js" as WindowPlacement

Window {
    id: iWin

    UiEscapeShortcut { button: iCloseButton }

    readonly property bool pIsAnyRowPresent: iList.count > 0
    property int pDeleteId: -1
    property var pEditor: null
    property var pRepeatPopup: null
    // Moves on once a minute, so rows fade as their time passes.
    property double pNow: Date.now()

    function fOpenEditor(update, id, date, repeat) {
        var props = { pIsUpdateMacroSchedule: update, transientParent: iWin }
        if (update) {
            props.pScheduleMacroId = id
            props.pScheduleMacroDate = date
            props.pScheduleMacroRepeatTime = repeat
        }
        pEditor = iEditorComponent.createObject(iWin, props)
        return WindowPlacement.fShowOver(pEditor, iWin)
    }
    function fDelete(id) {
        if (!uiBackend.confGetBool("lkv.show_schedule_macro_delete_warning")) {
            fRemove(id)
            return null
        }
        pDeleteId = id
        var prompt = iDeletePromptComponent.createObject(iWin)
        return WindowPlacement.fShowOver(prompt, iWin)
    }

    // Deleted once the schedule file no longer holds it; when the file could not be written the row
    // stays (it would come back, and play, at the next start) and the user is told.
    function fRemove(id) {
        if (!mnsBackend.pMacroScheduleListModel.removeScheduleMacro(id))
            iToast.fShow(qsTr("The schedule could not be deleted. Try again."), 4000)
    }

    objectName: "macroSchedulerWindow"
    title: qsTr("Macro scheduler")
    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    color: "transparent"
    width: 560 + 2 * iShadow.shadowThickness
    height: 280 + 2 * iShadow.shadowThickness

    Component.onCompleted: mnsBackend.onMacroSchedulerWindowOpen()
    onClosing: destroy()

    Timer {
        interval: 60000
        repeat: true
        running: true
        onTriggered: iWin.pNow = Date.now()
    }

    UiShadowContainer {
        id: iShadow
        opaqueColor: UiTheme.colors.primary80

        Rectangle {
            anchors.fill: parent
            color: UiTheme.colors.primary80
            radius: 8
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            // Title bar
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 44
                color: UiTheme.colors.primary90
                radius: 8
                MouseArea {
                    anchors.fill: parent
                    onPressed: iWin.startSystemMove()
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    spacing: 8
                    UiImage {
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 20
                        pImageWidth: 20
                        pImageHeight: 20
                        asset: "MacroScheduler"
                    }
                    Text {
                        Layout.fillWidth: true
                        text: qsTr("Macro scheduler")
                        color: UiTheme.colors.primary10
                        font: UiTheme.fonts.titleSmall
                    }
                    UiImageLabel {
                        objectName: "scheduleLabel"
                        pText: qsTr("Schedule")
                        pImageAsset: "AddSmall"
                        onClicked: iWin.fOpenEditor(false)
                    }
                    Rectangle {
                        Layout.preferredWidth: 1
                        Layout.preferredHeight: 20
                        color: UiTheme.colors.primary50
                    }
                    UiImageButton {
                        id: iCloseButton
                        objectName: "closeButton"
                        asset: "TitlebarClose"
                        pImageWidth: 20
                        pImageHeight: 20
                        UiToolTip.text: qsTr("Close")
                        onClicked: iWin.close()
                    }
                }
            }

            // Header
            RowLayout {
                visible: iWin.pIsAnyRowPresent
                Layout.fillWidth: true
                Layout.preferredHeight: 32
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                spacing: 0
                Repeater {
                    model: [[qsTr("Macro name"), 120], [qsTr("Instance name"), 150], [qsTr("Next play time"), 170]]
                    delegate: Text {
                        Layout.preferredWidth: modelData[1]
                        text: modelData[0]
                        color: UiTheme.colors.primary30
                        font: UiTheme.fonts.titleSmallest
                    }
                }
                Item { Layout.fillWidth: true }
                Text {
                    text: qsTr("Actions")
                    color: UiTheme.colors.primary30
                    font: UiTheme.fonts.titleSmallest
                }
            }

            ListView {
                id: iList
                objectName: "scheduleList"
                visible: iWin.pIsAnyRowPresent
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.leftMargin: 8
                Layout.rightMargin: 8
                Layout.bottomMargin: 8
                clip: true
                cacheBuffer: 2000
                model: DelegateModel {
                    model: mnsBackend.pMacroProxyScheduleListModel
                    delegate: Rectangle {
                        id: iRow
                        objectName: "scheduleRow" + index
                        width: ListView.view.width
                        height: 36
                        color: iHover.containsMouse ? UiTheme.colors.primary60
                                                    : index % 2 ? UiTheme.colors.primary70 : UiTheme.colors.primary80
                        opacity: model.mSecsFromEpochUTCNextPlayTime > iWin.pNow ? 1.0 : 0.4

                        MouseArea {
                            id: iHover
                            anchors.fill: parent
                            hoverEnabled: true
                            acceptedButtons: Qt.NoButton
                            onEntered: if (model.isNew) model.isNew = false
                        }
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 8
                            anchors.rightMargin: 8
                            spacing: 0
                            RowLayout {
                                Layout.preferredWidth: 120
                                Layout.maximumWidth: 120
                                spacing: 4
                                Text {
                                    Layout.maximumWidth: model.isNew ? 106 : 116
                                    text: model.macroName
                                    elide: Text.ElideRight
                                    color: UiTheme.colors.primary10
                                    font: UiTheme.fonts.bodyMedium
                                }
                                Rectangle {
                                    objectName: "newDot"
                                    visible: model.isNew
                                    width: 6
                                    height: 6
                                    radius: 3
                                    color: UiTheme.colors.dangerNormal
                                }
                                Item { Layout.fillWidth: true }
                            }
                            Text {
                                Layout.preferredWidth: 150
                                Layout.maximumWidth: 150
                                text: mnsBackend.pSelfInstanceDisplayName
                                elide: Text.ElideRight
                                color: UiTheme.colors.primary10
                                font: UiTheme.fonts.bodyMedium
                            }
                            Text {
                                Layout.preferredWidth: 170
                                Layout.maximumWidth: 170
                                elide: Text.ElideRight
                                text: Qt.formatDateTime(new Date(model.mSecsFromEpochUTCNextPlayTime), "d MMMM, h:mm AP")
                                color: UiTheme.colors.primary10
                                font: UiTheme.fonts.bodyMedium
                            }
                            UiImage {
                                id: iRepeatImage
                                objectName: "repeatImage"
                                Layout.preferredWidth: 12
                                Layout.preferredHeight: 12
                                pImageWidth: 12
                                pImageHeight: 12
                                asset: model.mSecsRepeatTime > 0 ? "Repeat" : "NoRepeat"
                                MouseArea {
                                    anchors.fill: parent
                                    hoverEnabled: true
                                    onEntered: {
                                        var below = iRepeatImage.mapToGlobal(iRepeatImage.width / 2, iRepeatImage.height)
                                        iWin.pRepeatPopup = iRepeatComponent.createObject(iWin, {
                                            pRepeatTime: model.mSecsRepeatTime, x: below.x - 115, y: below.y })
                                    }
                                    onExited: if (iWin.pRepeatPopup) iWin.pRepeatPopup.close()
                                }
                            }
                            Item { Layout.fillWidth: true }
                            UiImageButton {
                                objectName: "editButton"
                                asset: "EditIcon"
                                pImageWidth: 16
                                pImageHeight: 16
                                UiToolTip.text: qsTr("Edit")
                                onClicked: iWin.fOpenEditor(true, model.scheduleMacroId,
                                                            new Date(model.mSecsFromEpochUTCStartTime), model.mSecsRepeatTime)
                            }
                            Item { Layout.preferredWidth: 12 }
                            UiImageButton {
                                objectName: "deleteButton"
                                asset: "DeleteSmall"
                                pImageWidth: 16
                                pImageHeight: 16
                                UiToolTip.text: qsTr("Delete")
                                onClicked: iWin.fDelete(model.scheduleMacroId)
                            }
                        }
                    }
                }
                ScrollBar.vertical: UiScrollBar {
                    policy: iList.contentHeight > iList.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }
                Connections {
                    target: mnsBackend.pMacroScheduleListModel
                    function onScrollToViewEnd() { Qt.callLater(iList.positionViewAtEnd) }
                }
            }

            // No schedules
            Item {
                objectName: "emptyView"
                visible: !iWin.pIsAnyRowPresent
                Layout.fillWidth: true
                Layout.fillHeight: true

                Column {
                    anchors.centerIn: parent
                    spacing: 10
                    UiImage {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 64
                        height: 64
                        pImageWidth: 64
                        pImageHeight: 64
                        asset: "NoMacros"
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: qsTr("No Macros scheduled")
                        color: UiTheme.colors.primary10
                        font: UiTheme.fonts.titleMedium
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(316, implicitWidth)
                        text: qsTr("There are no macros lined up to run")
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                        color: UiTheme.colors.primary20
                        font: UiTheme.fonts.bodyMedium
                    }
                    UiButton {
                        objectName: "emptyScheduleButton"
                        anchors.horizontalCenter: parent.horizontalCenter
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.accent
                        text: qsTr("Schedule")
                        onClicked: iWin.fOpenEditor(false)
                    }
                }
            }
        }

        UiToast {
            id: iToast
            objectName: "scheduleToast"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 16
            pMaximumWidth: parent.width - 40
            color: UiTheme.colors.dangerNormal
        }
    }

    Component {
        id: iEditorComponent
        MnsCreateMacroScheduleWindow {}
    }

    Component {
        id: iRepeatComponent
        UiHelpPopup {
            id: iRepeatHelp
            objectName: "repeatPopup"
            property real pRepeatTime: 0
            readonly property var pParts: Schedule.repeatParts(pRepeatTime)
            arrowPosition: UiHelpPopup.ArrowPosition.TopCenter
            closeOnPressOutside: false
            visible: true
            pInnerLayout.color: UiTheme.colors.primary70
            pInnerLayout.padding: 12
            Text {
                text: iRepeatHelp.pRepeatTime > 0 ? qsTr("Repeat every") : qsTr("Does not repeat")
                color: UiTheme.colors.primary10
                font: UiTheme.fonts.bodyMedium
            }
            RowLayout {
                visible: iRepeatHelp.pRepeatTime > 0
                spacing: 6
                Repeater {
                    model: [[iRepeatHelp.pParts.days, QT_TR_NOOP("DD")], [iRepeatHelp.pParts.hours, QT_TR_NOOP("HH")], [iRepeatHelp.pParts.minutes, QT_TR_NOOP("MM")]]
                    delegate: RowLayout {
                        spacing: 3
                        UiTextField {
                            Layout.preferredWidth: 34
                            pSize: UiTheme.textFields.sizes.small
                            readOnly: true
                            text: "" + modelData[0]
                        }
                        Text {
                            text: qsTr(modelData[1])
                            color: UiTheme.colors.primary20
                            font: UiTheme.fonts.bodyMedium
                        }
                    }
                }
            }
        }
    }

    Component {
        id: iDeletePromptComponent
        UiMessageDialog {
            id: iPrompt
            objectName: "deletePrompt"
            transientParent: iWin
            pDialogType: UiDialogWindow.SimpleNarrow
            title: qsTr("Delete Scheduled Macro?")
            pDescription: qsTr("Would you like to delete the scheduled macro?")
            pCheckBoxText: qsTr("Do not show again")
            // Committed alone: the user's unsaved settings are not saved with it.
            onCheckBoxClicked: function(checked) { MnsWindowConf.storeBool("lkv.show_schedule_macro_delete_warning", !checked) }
            onClosed: iPrompt.destroy()
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    DialogButtonModel {
                        pText: qsTr("Delete")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.danger
                        onClicked: {
                            iWin.fRemove(iWin.pDeleteId)
                            iWin.pDeleteId = -1
                            iPrompt.close()
                        }
                    },
                    DialogButtonModel {
                        pText: qsTr("Cancel")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.tertiary
                        onClicked: {
                            iWin.pDeleteId = -1
                            iPrompt.close()
                        }
                    }
                ]
            }
        }
    }
}
