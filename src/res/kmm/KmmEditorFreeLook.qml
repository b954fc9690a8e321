// A free look: four keys look around from the point (keyboard, DeviceType 0), or the mouse does while
// one key is held (DeviceType 1).
import QtQuick 2.15

KmmEditorItem {
    id: iLook
    readonly property bool pMouse: pKmmControl !== null && pKmmControl.deviceType === 1

    KmmEditorRing {
        objectName: "freeLookFace"
        pControl: iLook.pKmmControl
        pGamepad: iLook.pGamepad
        pRadius: 36
        pLabel: iLook.pMouse ? "" : "\u25ce"
        pSides: iLook.pMouse ? [{ key: "key", dx: 0, dy: 0 }]
                             : [{ key: "keyUp", dx: 0, dy: -1 }, { key: "keyDown", dx: 0, dy: 1 },
                                { key: "keyLeft", dx: -1, dy: 0 }, { key: "keyRight", dx: 1, dy: 0 }]
    }
}
