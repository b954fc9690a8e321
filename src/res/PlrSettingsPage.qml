// A page of the player's settings window: its title at the top. The pages' own settings fill it.
import QtQuick 2.15

Item {
    id: iPage

    property string pParentWindow: ""
    property string pTitle: ""

    implicitWidth: 560
    implicitHeight: 400

    Text {
        objectName: "pageTitle"
        x: 24
        y: 20
        text: iPage.pTitle
        textFormat: Text.PlainText
        font: UiTheme.fonts.titleMedium
        color: UiTheme.colors.primary10
    }
}
