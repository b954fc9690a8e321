// Fills its parent (a frameless window with a transparent colour) and lays a soft shadow in a margin
// of shadowThickness all round; the children go into the inner rectangle. Where no compositing manager
// blends the window's transparent pixels (UiTheme.pCompositing false) they would show black: then there
// is no shadow and the whole window is filled with opaqueColor under the children.
import QtQuick 2.15

Item {
    id: iContainer

    default property alias children: iInner.data
    property real glowRadius: 5
    property real cornerRadius: 10
    property bool shadowVisibility: true
    // The colour behind the children without a compositor: the background of what the window shows.
    property color opaqueColor: UiTheme.colors.primary70
    readonly property bool pTranslucent: UiTheme.pCompositing
    readonly property real shadowThickness: shadowVisibility && pTranslucent ? glowRadius + cornerRadius : 0

    anchors.fill: parent

    Rectangle {
        objectName: "opaqueBackground"
        anchors.fill: parent
        visible: !iContainer.pTranslucent
        color: iContainer.opaqueColor
    }

    UiDropShadowEffect {
        anchors.fill: iInner
        glowRadius: iContainer.glowRadius
        cornerRadius: iContainer.cornerRadius
        visible: iContainer.shadowVisibility && iContainer.pTranslucent
    }

    Rectangle {
        id: iInner
        anchors.fill: parent
        anchors.margins: iContainer.shadowThickness
        color: "transparent"
    }
}
