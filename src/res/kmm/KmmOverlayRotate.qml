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

    // A small radius or a narrow render area never makes it narrower than its two halves side by side,
    // so that they do not overlap.
    width: Math.max(27 * pUnit + 2 * Size.fRadiusPixels(pRadius, pRenderWidth), 2 * 12 * pUnit + iCounterClockwiseKey.width + iClockwiseKey.width)
    height: width / 2
    opacity: controlOpacity

    // Each arrow stands at its end, its chip beside it toward the middle.
    Image { id: iCounterClockwiseArrow; source: "qrc:/qrcAssets/overlay_left_arrow.png"; width: 12 * iRotate.pUnit; height: 12 * iRotate.pUnit; anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter }
    KmmOverlayItem { id: iCounterClockwiseKey; pKeyText: iRotate.pKeyCounterClockwiseText; pScreenWidth: iRotate.pScreenWidth; pScalingFactor: iRotate.pScalingFactor; anchors.left: iCounterClockwiseArrow.right; anchors.verticalCenter: parent.verticalCenter }
    Image { id: iClockwiseArrow; source: "qrc:/qrcAssets/overlay_right_arrow.png"; width: 12 * iRotate.pUnit; height: 12 * iRotate.pUnit; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter }
    KmmOverlayItem { id: iClockwiseKey; pKeyText: iRotate.pKeyClockwiseText; pScreenWidth: iRotate.pScreenWidth; pScalingFactor: iRotate.pScalingFactor; anchors.right: iClockwiseArrow.left; anchors.verticalCenter: parent.verticalCenter }
}
