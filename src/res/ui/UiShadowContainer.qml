// Fills its parent (a frameless window with a transparent colour) and lays a soft shadow in a margin
// of shadowThickness all round; the children go into the inner rectangle.
import QtQuick 2.15

Item {
    id: iContainer

    default property alias children: iInner.data
    property real glowRadius: 5
    property real cornerRadius: 10
    property bool shadowVisibility: true
    readonly property real shadowThickness: shadowVisibility ? glowRadius + cornerRadius : 0

    anchors.fill: parent

    UiDropShadowEffect {
        anchors.fill: iInner
        glowRadius: iContainer.glowRadius
        cornerRadius: iContainer.cornerRadius
        visible: iContainer.shadowVisibility
    }

    Rectangle {
        id: iInner
        anchors.fill: parent
        anchors.margins: iContainer.shadowThickness
        color: "transparent"
    }
}
