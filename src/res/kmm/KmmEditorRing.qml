// A ring of key fields around an item's point: each field stands at its side of the ring (dx, dy of
// -1, 0 or 1), a side's optional picture just outside it, as the key overlay draws it (an arrow beside
// its key, never behind it). The ring's radius is in pixels; the item gives it from its control, and
// the ring is never so small that a field covers the picture or label in its middle. Its middle shows a
// picture of the control (pImage) or a short label.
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
    // The room the middle's picture or label takes from the centre, across and up, and the fields' half
    // sizes along their sides: a field stands clear of the middle.
    readonly property real pMiddleHalfWidth: (pImage !== "" ? pImageSize.width : iLabel.implicitWidth) / 2
    readonly property real pMiddleHalfHeight: (pImage !== "" ? pImageSize.height : iLabel.implicitHeight) / 2
    readonly property real pClearRadius: {
        var need = 0
        for (var i = 0; i < iFields.count; ++i) {
            var f = iFields.itemAt(i)
            if (!f)
                continue
            if (f.pSide.dx !== 0)
                need = Math.max(need, pMiddleHalfWidth + 2 + f.width / 2)
            if (f.pSide.dy !== 0)
                need = Math.max(need, pMiddleHalfHeight + 2 + f.height / 2)
        }
        return need
    }
    readonly property real pShownRadius: Math.max(22, pRadius, pClearRadius)
    readonly property bool pSideImages: {
        for (var i = 0; i < pSides.length; ++i)
            if (pSides[i].image !== undefined && pSides[i].image !== "")
                return true
        return false
    }
    readonly property real pExtent: pShownRadius + 24 + (pSideImages ? 22 : 0)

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
            id: iLabel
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
            // Beside its side's field, on the side away from the middle.
            readonly property Item pField: iFields.count > index ? iFields.itemAt(index) : null
            visible: modelData.image !== undefined && modelData.image !== "" && pField !== null
            source: visible ? modelData.image : ""
            width: 20
            height: 20
            sourceSize: Qt.size(20, 20)
            x: !pField ? 0 : modelData.dx > 0 ? pField.x + pField.width + 2 : modelData.dx < 0 ? pField.x - width - 2
                                                                                             : pField.x + (pField.width - width) / 2
            y: !pField ? 0 : modelData.dy > 0 ? pField.y + pField.height + 2 : modelData.dy < 0 ? pField.y - height - 2
                                                                                              : pField.y + (pField.height - height) / 2
        }
    }
    Repeater {
        id: iFields
        model: iRing.pSides
        KmmKeyField {
            readonly property var pSide: modelData
            pControl: iRing.pControl
            pKeyProperty: modelData.key
            pGamepad: iRing.pGamepad
            x: iRing.pExtent + modelData.dx * iRing.pShownRadius - width / 2
            y: iRing.pExtent + modelData.dy * iRing.pShownRadius - height / 2
        }
    }
}
