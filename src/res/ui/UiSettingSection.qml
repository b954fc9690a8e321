// One section of a settings page: a heading, then its controls in a column. With pHelpArticle the
// heading has a help button that opens that help article in the browser.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import UiToolTipControl 1.0

ColumnLayout {
    id: iSection

    property string pHeading: ""
    property string pHelpArticle: ""
    default property alias pContent: iBody.data

    Layout.fillWidth: true
    spacing: 10

    RowLayout {
        Layout.fillWidth: true
        spacing: 6

        Text {
            Layout.fillWidth: iSection.pHelpArticle === ""
            text: iSection.pHeading
            textFormat: Text.PlainText
            font: UiTheme.fonts.titleSmall
            color: UiTheme.colors.primary10
            wrapMode: Text.Wrap
        }
        UiImageButton {
            objectName: "sectionHelp"
            visible: iSection.pHelpArticle !== ""
            asset: "SettingHelpInfo"
            pImageWidth: 14
            pImageHeight: 14
            pMouseCursor: Qt.PointingHandCursor
            UiToolTip.text: qsTr("Help")
            onClicked: uiBackend.openHelpArticle(iSection.pHelpArticle)
        }
        Item { Layout.fillWidth: iSection.pHelpArticle !== "" }
    }

    ColumnLayout {
        id: iBody
        Layout.fillWidth: true
        spacing: 8
    }
}
