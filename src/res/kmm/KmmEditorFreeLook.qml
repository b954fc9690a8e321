// A free look: four keys look around from the point (keyboard, DeviceType 0), or the mouse does while
// one key is held (DeviceType 1).
import QtQuick 2.15

KmmEditorItem {
    id: iLook
    // A ring with its key fields around the point: the whole of it stays on the picture.
    pKeepFaceInside: true
    readonly property bool pMouse: pKmmControl !== null && pKmmControl.deviceType === 1

    KmmEditorRing {
        objectName: "freeLookFace"
        pControl: iLook.pKmmControl
        pGamepad: iLook.pGamepad
        // Room for the keyboard picture between the four fields.
        pRadius: iLook.pMouse ? 36 : 46
        // The key overlay's pictures: the keyboard with its four keys around, the mouse with its key.
        pImage: iLook.pMouse ? "qrc:/qrcAssets/overlay_mouse.png" : "qrc:/qrcAssets/overlay_keyboard.png"
        pImageSize: iLook.pMouse ? Qt.size(32, 30) : Qt.size(48, 48)
        pSides: iLook.pMouse ? [{ key: "key", dx: 0, dy: 1 }]
                             : [{ key: "keyUp", dx: 0, dy: -1 }, { key: "keyDown", dx: 0, dy: 1 },
                                { key: "keyLeft", dx: -1, dy: 0 }, { key: "keyRight", dx: 1, dy: 0 }]
    }
}
