// A D-pad: four chips on a square whose side grows with the control's radius (percent of the render
// area's width).
import QtQuick 2.15
import "KmmControlSize.js" as Size

Item {
    id: iDpad

    property string pKeyUpText: ""
    property string pKeyDownText: ""
    property string pKeyLeftText: ""
    property string pKeyRightText: ""
    property real pRadius: 10
    property real controlOpacity: 1.0
    property real pScreenWidth: 1920
    property real pScalingFactor: 1.0
    readonly property real pUnit: pScreenWidth / (pScalingFactor * 1920)
    // The render area's width in pixels, the picture the radius is a percent of.
    property real pRenderWidth: typeof plrBackend !== "undefined" && plrBackend.glWinRect.length > 2 ? plrBackend.glWinRect[2] : 0

    // A narrow render area (portrait) gives a small square: it never gets smaller than its chips side
    // by side, so that they do not overlap.
    readonly property real pLeast: Math.max(iLeft.width + Math.max(iUp.width, iDown.width) + iRight.width,
                                            iUp.height + Math.max(iLeft.height, iRight.height) + iDown.height)
    width: Math.max(27 * pUnit + 2 * Size.fRadiusPixels(pRadius, pRenderWidth), pLeast)
    height: width
    opacity: controlOpacity

    KmmOverlayItem { id: iUp; pKeyText: iDpad.pKeyUpText; pScreenWidth: iDpad.pScreenWidth; pScalingFactor: iDpad.pScalingFactor; anchors.top: parent.top; anchors.horizontalCenter: parent.horizontalCenter }
    KmmOverlayItem { id: iDown; pKeyText: iDpad.pKeyDownText; pScreenWidth: iDpad.pScreenWidth; pScalingFactor: iDpad.pScalingFactor; anchors.bottom: parent.bottom; anchors.horizontalCenter: parent.horizontalCenter }
    KmmOverlayItem { id: iLeft; pKeyText: iDpad.pKeyLeftText; pScreenWidth: iDpad.pScreenWidth; pScalingFactor: iDpad.pScalingFactor; anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter }
    KmmOverlayItem { id: iRight; pKeyText: iDpad.pKeyRightText; pScreenWidth: iDpad.pScreenWidth; pScalingFactor: iDpad.pScalingFactor; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter }
}
