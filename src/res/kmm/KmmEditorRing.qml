// A ring of key fields around an item's point: each field stands at its side of the ring (dx, dy of
// -1, 0 or 1), a side's optional picture just inside it. The ring's radius is in pixels; the item gives
// it from its control. Its middle shows a picture of the control (pImage) or a short label.
import QtQuick 2.15

Item {
    id: iRing

    property QtObject pControl: null
    property bool pGamepad: false
    property real pRadius: 40
    // [{ key: "keyUp", dx: 0, dy: -1, image: "" }, ...]
    property var pSides: []
    property string pLabel: ""
    property string pImage: ""
    property size pImageSize: Qt.size(32, 32)
    readonly property real pShownRadius: Math.max(22, pRadius)
    readonly property real pExtent: pShownRadius + 24

    width: 2 * pExtent
    height: 2 * pExtent

    Rectangle {
        objectName: "ring"
        anchors.centerIn: parent
        width: 2 * iRing.pShownRadius
        height: width
        radius: width / 2
        color: Qt.rgba(0.03, 0.04, 0.12, 0.55)
        border.color: UiTheme.colors.accentNormal
        border.width: 2
        Image {
            objectName: "ringImage"
            anchors.centerIn: parent
            visible: iRing.pImage !== ""
            source: iRing.pImage
            width: iRing.pImageSize.width
            height: iRing.pImageSize.height
            sourceSize: iRing.pImageSize
        }
        Text {
            anchors.centerIn: parent
            visible: iRing.pImage === ""
            text: iRing.pLabel
            color: UiTheme.colors.primary10
            font: UiTheme.fonts.buttonSmall
        }
    }
    Repeater {
        model: iRing.pSides
        Image {
            readonly property real pInset: iRing.pShownRadius - 28
            visible: modelData.image !== undefined && modelData.image !== ""
            source: visible ? modelData.image : ""
            width: 20
            height: 20
            sourceSize: Qt.size(20, 20)
            x: iRing.pExtent + modelData.dx * pInset - width / 2
            y: iRing.pExtent + modelData.dy * pInset - height / 2
        }
    }
    Repeater {
        model: iRing.pSides
        KmmKeyField {
            pControl: iRing.pControl
            pKeyProperty: modelData.key
            pGamepad: iRing.pGamepad
            x: iRing.pExtent + modelData.dx * iRing.pShownRadius - width / 2
            y: iRing.pExtent + modelData.dy * iRing.pShownRadius - height / 2
        }
    }
}
