// A rotate control: the counter-clockwise chip with a left arrow and the clockwise chip with a right
// arrow, as wide as 27 units plus the radius in percent of the render area's width.
import QtQuick 2.15
import "KmmControlSize.js" as Size

Item {
    id: iRotate

    property string pKeyClockwiseText: ""
    property string pKeyCounterClockwiseText: ""
    property real pRadius: 6
    property real controlOpacity: 1.0
    property real pScreenWidth: 1920
    property real pScalingFactor: 1.0
    readonly property real pUnit: pScreenWidth / (pScalingFactor * 1920)
    // The render area's width in pixels, the picture the radius is a percent of.
    property real pRenderWidth: typeof plrBackend !== "undefined" && plrBackend.glWinRect.length > 2 ? plrBackend.glWinRect[2] : 0

    width: 27 * pUnit + 2 * Size.fRadiusPixels(pRadius, pRenderWidth)
    height: width / 2
    opacity: controlOpacity

    Row {
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        Image { source: "qrc:/qrcAssets/overlay_left_arrow.png"; width: 12 * iRotate.pUnit; height: 12 * iRotate.pUnit; anchors.verticalCenter: parent.verticalCenter }
        KmmOverlayItem { pKeyText: iRotate.pKeyCounterClockwiseText; pScreenWidth: iRotate.pScreenWidth; pScalingFactor: iRotate.pScalingFactor }
    }
    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        KmmOverlayItem { pKeyText: iRotate.pKeyClockwiseText; pScreenWidth: iRotate.pScreenWidth; pScalingFactor: iRotate.pScalingFactor }
        Image { source: "qrc:/qrcAssets/overlay_right_arrow.png"; width: 12 * iRotate.pUnit; height: 12 * iRotate.pUnit; anchors.verticalCenter: parent.verticalCenter }
    }
}
