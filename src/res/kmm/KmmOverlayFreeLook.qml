// A free-look control: the keyboard picture with four direction chips around it (no key text), or the
// mouse picture with the key's chip on it.
import QtQuick 2.15

Item {
    id: iFreeLook

    property string pKeyText: ""
    property string pKeyUpText: ""
    property string pKeyDownText: ""
    property string pKeyLeftText: ""
    property string pKeyRightText: ""
    property real controlOpacity: 1.0
    property real pScreenWidth: 1920
    property real pScalingFactor: 1.0
    readonly property real pUnit: pScreenWidth / (pScalingFactor * 1920)
    readonly property bool pKeyboard: pKeyText === ""

    // The room each direction chip takes at its side of the keyboard picture.
    readonly property real pLeftRoom: iLeft.visible ? iLeft.width : 0
    readonly property real pRightRoom: iRight.visible ? iRight.width : 0
    readonly property real pUpRoom: iUp.visible ? iUp.height : 0
    readonly property real pDownRoom: iDown.visible ? iDown.height : 0

    // Wide key texts never make it smaller than its chips side by side, so that they do not overlap.
    width: pKeyboard ? Math.max(100 * pUnit, pLeftRoom + Math.max(iUp.width, iDown.width) + pRightRoom) : 32 * pUnit
    height: pKeyboard ? Math.max(100 * pUnit, pUpRoom + Math.max(iLeft.height, iRight.height) + pDownRoom) : 30 * pUnit
    opacity: controlOpacity

    // The mouse fills the item, under its key's chip; the keyboard is the largest square between the
    // direction chips, which stand around it and never over it.
    Image {
        readonly property real pSide: Math.max(0, Math.min(iFreeLook.width - iFreeLook.pLeftRoom - iFreeLook.pRightRoom,
                                                           iFreeLook.height - iFreeLook.pUpRoom - iFreeLook.pDownRoom))
        x: iFreeLook.pKeyboard ? iFreeLook.pLeftRoom + (iFreeLook.width - iFreeLook.pLeftRoom - iFreeLook.pRightRoom - pSide) / 2 : 0
        y: iFreeLook.pKeyboard ? iFreeLook.pUpRoom + (iFreeLook.height - iFreeLook.pUpRoom - iFreeLook.pDownRoom - pSide) / 2 : 0
        width: iFreeLook.pKeyboard ? pSide : iFreeLook.width
        height: iFreeLook.pKeyboard ? pSide : iFreeLook.height
        source: iFreeLook.pKeyboard ? "qrc:/qrcAssets/overlay_keyboard.png" : "qrc:/qrcAssets/overlay_mouse.png"
    }
    KmmOverlayItem { visible: !iFreeLook.pKeyboard && pKeyText !== ""; pKeyText: iFreeLook.pKeyText; pScreenWidth: iFreeLook.pScreenWidth; pScalingFactor: iFreeLook.pScalingFactor; anchors.centerIn: parent }
    KmmOverlayItem { id: iUp; visible: iFreeLook.pKeyboard && pKeyText !== ""; pKeyText: iFreeLook.pKeyUpText; pScreenWidth: iFreeLook.pScreenWidth; pScalingFactor: iFreeLook.pScalingFactor; anchors.top: parent.top; anchors.horizontalCenter: parent.horizontalCenter }
    KmmOverlayItem { id: iDown; visible: iFreeLook.pKeyboard && pKeyText !== ""; pKeyText: iFreeLook.pKeyDownText; pScreenWidth: iFreeLook.pScreenWidth; pScalingFactor: iFreeLook.pScalingFactor; anchors.bottom: parent.bottom; anchors.horizontalCenter: parent.horizontalCenter }
    KmmOverlayItem { id: iLeft; visible: iFreeLook.pKeyboard && pKeyText !== ""; pKeyText: iFreeLook.pKeyLeftText; pScreenWidth: iFreeLook.pScreenWidth; pScalingFactor: iFreeLook.pScalingFactor; anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter }
    KmmOverlayItem { id: iRight; visible: iFreeLook.pKeyboard && pKeyText !== ""; pKeyText: iFreeLook.pKeyRightText; pScreenWidth: iFreeLook.pScreenWidth; pScalingFactor: iFreeLook.pScalingFactor; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter }
}
