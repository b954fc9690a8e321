// One section of a settings page: a heading, then its controls in a column.
import QtQuick 2.15
import QtQuick.Layouts 1.15

ColumnLayout {
    id: iSection

    property string pHeading: ""
    default property alias pContent: iBody.data

    Layout.fillWidth: true
    spacing: 10

    Text {
        Layout.fillWidth: true
        text: iSection.pHeading
        textFormat: Text.PlainText
        font: UiTheme.fonts.titleSmall
        color: UiTheme.colors.primary10
        wrapMode: Text.Wrap
    }

    ColumnLayout {
        id: iBody
        Layout.fillWidth: true
        spacing: 8
    }
}
