// A month calendar on the dark background: no frame or grid, a navigation bar with the month title and
// two arrow buttons (next month, previous month), the locale's day names and bordered day cells. The
// selected date starts as today; hoveredDate follows the date under the pointer.
import QtQuick 2.15
import QtQuick.Controls 1.4 as Q1
import QtQuick.Controls.Styles 1.4

Q1.Calendar {
    id: iCalendar

    property date hoveredDate

    frameVisible: false
    selectedDate: new Date()
    onHovered: hoveredDate = date

    style: CalendarStyle {
        gridVisible: false

        background: Rectangle { color: UiTheme.colors.primary100 }

        navigationBar: Rectangle {
            color: UiTheme.colors.primary100
            implicitHeight: iNavigation.implicitHeight

            Row {
                id: iNavigation
                width: parent.width
                topPadding: 10
                bottomPadding: 10
                leftPadding: 30
                rightPadding: 30
                spacing: 18

                Text {
                    width: iNavigation.width - iNavigation.leftPadding - iNavigation.rightPadding - 2 * 16
                           - 2 * iNavigation.spacing
                    anchors.verticalCenter: parent.verticalCenter
                    text: styleData.title
                    textFormat: Text.PlainText
                    font: UiTheme.fonts.titleSmallest
                    color: UiTheme.colors.primary10
                    elide: Text.ElideRight
                }
                UiImageButton {
                    objectName: "nextMonth"
                    asset: "RightArrow"
                    pImageWidth: 16
                    pImageHeight: 16
                    rotation: 90
                    onClicked: iCalendar.showNextMonth()
                }
                UiImageButton {
                    objectName: "previousMonth"
                    asset: "RightArrow"
                    pImageWidth: 16
                    pImageHeight: 16
                    rotation: 270
                    onClicked: iCalendar.showPreviousMonth()
                }
            }
        }

        dayOfWeekDelegate: Rectangle {
            color: UiTheme.colors.primary100
            implicitHeight: iDayName.implicitHeight + 12

            Text {
                id: iDayName
                anchors.centerIn: parent
                text: iCalendar.locale.dayName(styleData.dayOfWeek, iCalendar.dayOfWeekFormat)
                textFormat: Text.PlainText
                font: UiTheme.fonts.bodyMedium
                color: UiTheme.colors.primary10
            }
        }

        dayDelegate: Rectangle {
            readonly property bool pHovered: Qt.formatDate(styleData.date, "MM/dd/yyyy")
                                             === Qt.formatDate(iCalendar.hoveredDate, "MM/dd/yyyy")
            color: "transparent"
            border.width: 1
            border.color: pHovered ? UiTheme.colors.accentNormal : UiTheme.colors.primary80

            Rectangle {
                anchors.fill: parent
                anchors.margins: 1
                color: styleData.selected ? UiTheme.colors.accentNormal : UiTheme.colors.primary100
                opacity: styleData.visibleMonth ? 1 : 0.4

                Text {
                    anchors.centerIn: parent
                    text: styleData.date.getDate()
                    font: UiTheme.fonts.bodyMedium
                    color: styleData.selected ? UiTheme.colors.primary10 : UiTheme.colors.primary20
                }
            }
        }
    }
}
