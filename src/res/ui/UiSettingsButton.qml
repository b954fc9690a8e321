// One entry of a settings window's page list: the page's name, a red dot when something there wants
// attention, and an underline while the entry is selected.
import QtQuick 2.15
import QtQuick.Layouts 1.15

Rectangle {
    id: iEntry

    property bool pSettingsButtonVisible: true
    property string pSettingBtnText: qsTr("Display")
    property alias pSettingBtnColor: iText.color
    property bool pSelected: false
    property int pSettingIdx: 0
    property bool pShowRedDot: false

    signal settingClicked()

    visible: pSettingsButtonVisible
    color: "transparent"
    implicitWidth: 180
    implicitHeight: iColumn.implicitHeight
    Layout.preferredWidth: 180
    activeFocusOnTab: true

    Column {
        id: iColumn
        width: parent.width
        topPadding: 6
        bottomPadding: 6

        Row {
            spacing: 10

            Text {
                id: iText
                width: Math.min(implicitWidth, iEntry.width)
                text: iEntry.pSettingBtnText
                textFormat: Text.PlainText
                font: UiTheme.fonts.bodyLarge
                color: iEntry.pSelected ? UiTheme.colors.subWindowHeaderClick : UiTheme.colors.primary20
                elide: Text.ElideRight
            }
            Rectangle {
                visible: iEntry.pShowRedDot
                anchors.verticalCenter: iText.verticalCenter
                width: 6
                height: 6
                radius: 3
                color: UiTheme.colors.dangerNormal
            }
        }

        Rectangle {
            width: iText.width
            height: 1.5
            color: UiTheme.colors.accentNormal
            opacity: iEntry.pSelected ? 1 : 0
        }
    }

    MouseArea {
        anchors.fill: parent
        onClicked: {
            iEntry.forceActiveFocus()
            iEntry.settingClicked()
        }
    }
}
