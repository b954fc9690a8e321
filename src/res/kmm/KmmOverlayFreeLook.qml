// A free-look control: the keyboard picture with four direction chips (no key text), or the mouse
// picture with the key's chip on it.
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

    width: (pKeyboard ? 100 : 32) * pUnit
    height: (pKeyboard ? 100 : 30) * pUnit
    opacity: controlOpacity

    Image {
        anchors.fill: parent
        source: iFreeLook.pKeyboard ? "qrc:/qrcAssets/overlay_keyboard.png" : "qrc:/qrcAssets/overlay_mouse.png"
    }
    KmmOverlayItem { visible: !iFreeLook.pKeyboard && pKeyText !== ""; pKeyText: iFreeLook.pKeyText; pScreenWidth: iFreeLook.pScreenWidth; pScalingFactor: iFreeLook.pScalingFactor; anchors.centerIn: parent }
    KmmOverlayItem { visible: iFreeLook.pKeyboard && pKeyText !== ""; pKeyText: iFreeLook.pKeyUpText; pScreenWidth: iFreeLook.pScreenWidth; pScalingFactor: iFreeLook.pScalingFactor; anchors.top: parent.top; anchors.horizontalCenter: parent.horizontalCenter }
    KmmOverlayItem { visible: iFreeLook.pKeyboard && pKeyText !== ""; pKeyText: iFreeLook.pKeyDownText; pScreenWidth: iFreeLook.pScreenWidth; pScalingFactor: iFreeLook.pScalingFactor; anchors.bottom: parent.bottom; anchors.horizontalCenter: parent.horizontalCenter }
    KmmOverlayItem { visible: iFreeLook.pKeyboard && pKeyText !== ""; pKeyText: iFreeLook.pKeyLeftText; pScreenWidth: iFreeLook.pScreenWidth; pScalingFactor: iFreeLook.pScalingFactor; anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter }
    KmmOverlayItem { visible: iFreeLook.pKeyboard && pKeyText !== ""; pKeyText: iFreeLook.pKeyRightText; pScreenWidth: iFreeLook.pScreenWidth; pScalingFactor: iFreeLook.pScalingFactor; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter }
}
