// A wrapped note under a settings control; pWarning draws it in the warning colour.
import QtQuick 2.15
import QtQuick.Layouts 1.15

Text {
    property bool pWarning: false

    Layout.fillWidth: true
    textFormat: Text.PlainText
    wrapMode: Text.Wrap
    font: UiTheme.fonts.bodySmall
    color: pWarning ? UiTheme.colors.warning : UiTheme.colors.primary30
}
