// An image that takes presses only on its opaque pixels (unless pAllowClickThrough is false): a press
// on a transparent pixel goes on to the items below and emits nothing.
import QtQuick 2.15

UiImage {
    id: iClickable

    property bool pAllowClickThrough: true
    readonly property bool pControlPressed: iMouseArea.pressed

    signal pressed(var mouse)
    signal positionChanged(var mouse)
    signal released(var mouse)

    MouseArea {
        id: iMouseArea
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        propagateComposedEvents: true
        onPressed: {
            if (iClickable.pAllowClickThrough) {
                mouse.accepted = typeof uiBackend !== "undefined" && uiBackend !== null
                        && uiBackend.isTransparentClickAccepted(iClickable.source, iClickable.width, iClickable.height,
                                                                mouse.x, mouse.y)
                if (!mouse.accepted)
                    return
            }
            iClickable.pressed(mouse)
        }
        onPositionChanged: iClickable.positionChanged(mouse)
        onReleased: iClickable.released(mouse)
    }
}
