// A transparent rectangle (colour, border, radius and gradient are the user's) holding a row layout
// that receives the children, inside paddings.
import QtQuick 2.15
import QtQuick.Layouts 1.15

Rectangle {
    id: iRoot

    default property alias pChildren: iLayout.data
    property alias pMouseArea: iMouseArea
    property real padding: 0
    property real leftPadding: padding
    property real topPadding: padding
    property real rightPadding: padding
    property real bottomPadding: padding
    property real spacing: 0

    color: "transparent"
    implicitWidth: iLayout.implicitWidth + leftPadding + rightPadding
    implicitHeight: iLayout.implicitHeight + topPadding + bottomPadding

    // Off and without size until a user enables and places it.
    MouseArea {
        id: iMouseArea
        enabled: false
        width: 0
        height: 0
    }

    RowLayout {
        id: iLayout
        x: iRoot.leftPadding
        y: iRoot.topPadding
        width: iRoot.width - iRoot.leftPadding - iRoot.rightPadding
        height: iRoot.height - iRoot.topPadding - iRoot.bottomPadding
        spacing: iRoot.spacing
    }
}
