// A wrapping text with links: the pointer turns into a hand over a link. Clicks go to the text.
import QtQuick 2.15

Text {
    id: iTextUrl

    wrapMode: Text.Wrap

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: iTextUrl.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
