// A plain text elided on the right; while the pointer is over it and the text is cut, its tooltip
// shows the whole text.
import QtQuick 2.15
import UiToolTipControl 1.0

Text {
    id: iText

    property alias pMouseArea: iHoverArea

    elide: Text.ElideRight
    textFormat: Text.PlainText
    UiToolTip.text: text
    UiToolTip.visible: iHoverArea.containsMouse && truncated

    MouseArea {
        id: iHoverArea
        anchors.fill: parent
        hoverEnabled: true
    }
}
