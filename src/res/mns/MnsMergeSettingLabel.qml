// A label of a merge step's settings: a section name in a fixed column, or a field's caption.
import QtQuick 2.15

Text {
    property bool pCaption: false

    width: pCaption ? implicitWidth : 44
    color: pCaption ? UiTheme.colors.primary30 : UiTheme.colors.primary20
    font: pCaption ? UiTheme.fonts.bodySmall : UiTheme.fonts.titleSmallest
    topPadding: pCaption ? 0 : 18
}
