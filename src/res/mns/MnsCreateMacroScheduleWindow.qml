// The schedule editor: a new schedule of a macro (create mode) or new times for a schedule (update
// mode). The start is a date chosen in a calendar and a 12-hour time; "Repeat every" adds a period of
// up to 99 days, 23 hours and 59 minutes. A date the system cannot convert is refused with a message,
// and so is a start that has passed for a schedule that does not repeat (it would never play).
import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Layouts 1.15
import UiToolTipControl 1.0
import "MnsSchedule.js" as Schedule

Window {
    id: iWin

    UiEscapeShortcut { button: iCloseButton }

    property bool pIsUpdateMacroSchedule: false
    property int pScheduleMacroId: -1
    property date pScheduleMacroDate: new Date()
    property real pScheduleMacroRepeatTime: 0
    property int pHours: 12
    property int pMinutes: 0
    property string pAmPm: "AM"
    property string pDate: "mm/dd/yyyy"
    property string pMacroName: ""
    property bool pRepeat: pScheduleMacroRepeatTime !== 0
    property int pRepeatDays: 0
    property int pRepeatHours: 0
    property int pRepeatMinutes: 0
    property bool pBadDate: false
    property bool pPastStart: false
    // The schedule file could not be written: nothing was created or changed, the window stays.
    property bool pNotSaved: false
    readonly property var pModel: mnsBackend.pMacroScheduleListModel
    readonly property bool pReady: pDate !== "mm/dd/yyyy" && (pIsUpdateMacroSchedule || pMacroName !== "")
    readonly property var pHourList: ["1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"]
    readonly property var pMinuteList: {
        var out = []
        for (var m = 0; m < 60; ++m)
            out.push("" + m)
        return out
    }

    // The start the fields give, ms since 1970 UTC; -1 for a date the system cannot convert.
    function fStartTime() {
        var parts = pDate.split("/")
        return pModel.getMSecsFromEpochUTC(parseInt(parts[2], 10), parseInt(parts[0], 10), parseInt(parts[1], 10),
                                           Schedule.hour24(pHours, pAmPm), pMinutes)
    }
    function fRepeatTime() {
        return Schedule.repeatTime(pRepeat, pRepeatDays, pRepeatHours, pRepeatMinutes)
    }
    // Creates or updates the schedule and closes; false (the window stays) when it cannot.
    function fAccept() {
        if (!pReady)
            return false
        var start = fStartTime()
        pBadDate = start === -1
        if (pBadDate)
            return false
        var repeat = fRepeatTime()
        pPastStart = repeat === 0 && start <= Date.now()
        if (pPastStart)
            return false
        var saved = pIsUpdateMacroSchedule ? pModel.updateScheduleMacro(pScheduleMacroId, start, repeat)
                                           : pModel.createScheduleMacro(pMacroName, start, repeat)
        pNotSaved = !saved
        if (!saved)
            return false
        close()
        return true
    }
    function fChooseDate(date) {
        pScheduleMacroDate = date
        pDate = Qt.formatDate(date, "MM/dd/yyyy")
        pBadDate = false
    }

    objectName: "createMacroScheduleWindow"
    title: pIsUpdateMacroSchedule ? qsTr("Edit macro schedule") : qsTr("New macro schedule")
    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    color: "transparent"
    width: 432 + 2 * iShadow.shadowThickness
    height: iColumn.implicitHeight + 2 * iShadow.shadowThickness

    Component.onCompleted: {
        var hours = pScheduleMacroDate.getHours()
        pHours = Schedule.hour12(hours)
        pMinutes = pScheduleMacroDate.getMinutes()
        pAmPm = hours >= 12 ? "PM" : "AM"
        if (pIsUpdateMacroSchedule)
            pDate = Qt.formatDate(pScheduleMacroDate, "MM/dd/yyyy")
        var parts = Schedule.repeatParts(pScheduleMacroRepeatTime)
        pRepeatDays = parts.days
        pRepeatHours = parts.hours
        pRepeatMinutes = parts.minutes
    }
    onClosing: destroy()
    // The refusal stands for the times it was given.
    onPDateChanged: pPastStart = false
    onPHoursChanged: pPastStart = false
    onPMinutesChanged: pPastStart = false
    onPAmPmChanged: pPastStart = false
    onPRepeatChanged: pPastStart = false

    UiShadowContainer {
        id: iShadow
        opaqueColor: UiTheme.colors.primary80

        Rectangle {
            anchors.fill: parent
            color: UiTheme.colors.primary80
            radius: 8
        }

        ColumnLayout {
            id: iColumn
            width: parent.width
            spacing: 14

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
                Text {
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: iWin.title
                    color: UiTheme.colors.primary10
                    font: UiTheme.fonts.titleSmall
                }
                UiImageButton {
                    id: iCloseButton
                    objectName: "closeButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    asset: "TitlebarClose"
                    pImageWidth: 20
                    pImageHeight: 20
                    UiToolTip.text: qsTr("Close")
                    onClicked: iWin.close()
                }
            }

            GridLayout {
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 16
                rowSpacing: 14

                Text {
                    visible: !iWin.pIsUpdateMacroSchedule
                    text: qsTr("Macro name")
                    color: UiTheme.colors.primary20
                    font: UiTheme.fonts.bodyMedium
                }
                UiComboBox {
                    id: iMacro
                    objectName: "macroCombo"
                    visible: !iWin.pIsUpdateMacroSchedule
                    Layout.fillWidth: true
                    pSize: UiTheme.comboBoxes.sizes.medium
                    model: iWin.pIsUpdateMacroSchedule ? [] : mnsBackend.pMacroViewModel.macrosAvailableForSchedule()
                    currentIndex: -1
                    displayText: currentIndex < 0 ? qsTr("Select a macro") : currentText
                    onActivated: iWin.pMacroName = currentText
                }

                Text {
                    text: qsTr("Run on")
                    color: UiTheme.colors.primary20
                    font: UiTheme.fonts.bodyMedium
                }
                Text {
                    objectName: "runOn"
                    Layout.fillWidth: true
                    text: mnsBackend.pSelfInstanceDisplayName
                    color: UiTheme.colors.primary10
                    font: UiTheme.fonts.bodyMedium
                    elide: Text.ElideRight
                }

                Text {
                    text: qsTr("Start date")
                    color: UiTheme.colors.primary20
                    font: UiTheme.fonts.bodyMedium
                }
                Rectangle {
                    id: iDateBox
                    objectName: "dateBox"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 32
                    color: UiTheme.colors.primary90
                    border.width: 1
                    border.color: iWin.pBadDate ? UiTheme.colors.dangerNormal : UiTheme.colors.primary50
                    Text {
                        anchors.left: parent.left
                        anchors.leftMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: iWin.pDate
                        color: iWin.pDate === "mm/dd/yyyy" ? UiTheme.colors.primary30 : UiTheme.colors.primary10
                        font: UiTheme.fonts.bodyMedium
                    }
                    UiImage {
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16
                        height: 16
                        pImageWidth: 16
                        pImageHeight: 16
                        asset: "Calendar"
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: {
                            if (iWin.pCalendar) {
                                iWin.pCalendar.close()
                                return
                            }
                            var below = iDateBox.mapToGlobal(0, iDateBox.height)
                            iWin.pCalendar = iCalendarComponent.createObject(iWin, { x: below.x - 15, y: below.y })
                        }
                    }
                }

                Text {
                    text: qsTr("Start time")
                    color: UiTheme.colors.primary20
                    font: UiTheme.fonts.bodyMedium
                }
                RowLayout {
                    spacing: 8
                    UiComboBox {
                        objectName: "hourCombo"
                        Layout.preferredWidth: 76
                        pSize: UiTheme.comboBoxes.sizes.medium
                        model: iWin.pHourList
                        editable: true
                        validator: RegularExpressionValidator { regularExpression: /^(0?[0-9]|1[0-2])$/ }
                        currentIndex: iWin.pHours - 1
                        onActivated: iWin.pHours = index + 1
                        onAccepted: {
                            var hour = Schedule.typedNumber(editText, 1, 12)
                            if (hour >= 0) iWin.pHours = hour
                            currentIndex = iWin.pHours - 1
                            editText = currentText
                        }
                    }
                    UiComboBox {
                        objectName: "minuteCombo"
                        Layout.preferredWidth: 76
                        pSize: UiTheme.comboBoxes.sizes.medium
                        model: iWin.pMinuteList
                        editable: true
                        // "02" is typed on the way to 2: a leading zero is let through.
                        validator: RegularExpressionValidator { regularExpression: /^[0-5]?[0-9]$/ }
                        currentIndex: iWin.pMinutes
                        onActivated: iWin.pMinutes = index
                        onAccepted: {
                            var minute = Schedule.typedNumber(editText, 0, 59)
                            if (minute >= 0) iWin.pMinutes = minute
                            currentIndex = iWin.pMinutes
                            editText = currentText
                        }
                    }
                    UiComboBox {
                        objectName: "amPmCombo"
                        Layout.preferredWidth: 76
                        pSize: UiTheme.comboBoxes.sizes.medium
                        model: [qsTr("AM"), qsTr("PM")]
                        currentIndex: iWin.pAmPm === "PM" ? 1 : 0
                        onActivated: iWin.pAmPm = currentIndex === 1 ? "PM" : "AM"
                    }
                }

                Text {
                    text: qsTr("Repeat")
                    color: UiTheme.colors.primary20
                    font: UiTheme.fonts.bodyMedium
                }
                RowLayout {
                    spacing: 8
                    Text {
                        text: qsTr("Once")
                        color: UiTheme.colors.primary10
                        font: UiTheme.fonts.bodyMedium
                    }
                    UiToggleButton {
                        objectName: "repeatToggle"
                        Layout.preferredWidth: pSize.iconWidth
                        Layout.preferredHeight: pSize.iconHeight
                        checked: iWin.pRepeat
                        onToggled: iWin.pRepeat = checked
                    }
                    Text {
                        text: qsTr("Repeat every")
                        color: UiTheme.colors.primary10
                        font: UiTheme.fonts.bodyMedium
                    }
                }

                Item { visible: iWin.pRepeat; width: 1; height: 1 }
                RowLayout {
                    visible: iWin.pRepeat
                    spacing: 6
                    Repeater {
                        model: [
                            { name: "repeatDays", label: qsTr("DD"), to: 99, pattern: /^([0-9]|[1-9][0-9])$/ },
                            { name: "repeatHours", label: qsTr("HH"), to: 23, pattern: /^([0-9]|1[0-9]|2[0-3])$/ },
                            { name: "repeatMinutes", label: qsTr("MM"), to: 59, pattern: /^([0-9]|[1-5][0-9])$/ }
                        ]
                        delegate: RowLayout {
                            spacing: 4
                            UiSpinBox {
                                objectName: modelData.name
                                Layout.preferredWidth: 64
                                realFrom: 0
                                realTo: modelData.to
                                realStepSize: 1
                                realValue: index === 0 ? iWin.pRepeatDays : index === 1 ? iWin.pRepeatHours : iWin.pRepeatMinutes
                                validator: RegularExpressionValidator { regularExpression: modelData.pattern }
                                onRealValueChanged: {
                                    if (index === 0) iWin.pRepeatDays = realValue
                                    else if (index === 1) iWin.pRepeatHours = realValue
                                    else iWin.pRepeatMinutes = realValue
                                }
                            }
                            Text {
                                text: modelData.label
                                color: UiTheme.colors.primary20
                                font: UiTheme.fonts.bodyMedium
                            }
                        }
                    }
                }
            }

            Text {
                objectName: "badDate"
                visible: iWin.pBadDate
                Layout.leftMargin: 20
                text: qsTr("This date cannot be used")
                color: UiTheme.colors.dangerNormal
                font: UiTheme.fonts.bodyMedium
            }
            Text {
                objectName: "pastStart"
                visible: iWin.pPastStart
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: qsTr("This time has passed. Choose a later start, or repeat the schedule.")
                color: UiTheme.colors.dangerNormal
                font: UiTheme.fonts.bodyMedium
            }
            Text {
                objectName: "notSaved"
                visible: iWin.pNotSaved
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: qsTr("The schedule could not be saved. Try again.")
                color: UiTheme.colors.dangerNormal
                font: UiTheme.fonts.bodyMedium
            }

            UiButton {
                objectName: "acceptButton"
                Layout.alignment: Qt.AlignRight
                Layout.rightMargin: 20
                Layout.bottomMargin: 20
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.accent
                text: iWin.pIsUpdateMacroSchedule ? qsTr("Update") : qsTr("Schedule")
                enabled: iWin.pReady
                opacity: enabled ? 1.0 : 0.4
                onClicked: iWin.fAccept()
            }
        }
    }

    property var pCalendar: null

    Component {
        id: iCalendarComponent
        UiWindowedPopup {
            id: iPopup
            objectName: "calendarPopup"
            contentWidth: 300
            contentHeight: 280
            visible: true
            UiCalendar {
                anchors.fill: parent
                selectedDate: iWin.pScheduleMacroDate
                minimumDate: new Date()
                onClicked: {
                    iWin.fChooseDate(date)
                    iPopup.close()
                }
            }
        }
    }
}
