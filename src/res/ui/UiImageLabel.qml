// A clickable row of an icon and a text: pImageAsset (+ "_hover" while hovered), an optional red dot
// on the icon's top-right corner, the text elided on the right. Further children join the row.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

Control {
    id: iLabel

    default property alias children: iRow.data
    property string pText: ""
    property color pTextColor: pHovered ? UiTheme.colors.primary10 : UiTheme.colors.primary20
    property string pImageAsset: ""
    property real pImageWidth: 16
    property real pImageHeight: 16
    property bool pHovered: hovered
    property color pBackgroundColor: "transparent"
    property color pBorderColor: "transparent"
    property real pBorderWidth: 0
    property bool pShowRedDot: false

    signal clicked()

    hoverEnabled: true
    opacity: enabled ? 1.0 : 0.4
    font: UiTheme.fonts.bodyLarge

    background: Rectangle {
        color: iLabel.pBackgroundColor
        border.width: iLabel.pBorderWidth
        border.color: iLabel.pBorderColor
    }

    contentItem: RowLayout {
        id: iRow
        spacing: 10

        Item {
            Layout.preferredWidth: iLabel.pImageWidth
            Layout.preferredHeight: iLabel.pImageHeight
            Layout.alignment: Qt.AlignVCenter

            UiImage {
                anchors.fill: parent
                pImageWidth: iLabel.pImageWidth
                pImageHeight: iLabel.pImageHeight
                asset: iLabel.pImageAsset === "" ? "" : iLabel.pImageAsset + (iLabel.pHovered ? "_hover" : "")
            }
            Rectangle {
                visible: iLabel.pShowRedDot
                x: parent.width - width / 2
                y: -height / 2
                width: 4
                height: 4
                radius: 2
                color: UiTheme.colors.dangerNormal
            }
        }

        Text {
            visible: iLabel.pText !== ""
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            text: iLabel.pText
            textFormat: Text.PlainText
            font: iLabel.font
            color: iLabel.pTextColor
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            lineHeightMode: Text.FixedHeight
            lineHeight: 16
        }
    }

    MouseArea {
        anchors.fill: parent
        z: 1
        onClicked: iLabel.clicked()
    }
}
