// A D-pad: four keys move one finger from the point; its ring is as wide as the key overlay draws the
// pad for its "XRadius" (KmmControlSize.js), round on the screen.
import QtQuick 2.15
import "KmmControlSize.js" as Size

KmmEditorItem {
    id: iDpad
    // A ring with its key fields around the point: the whole of it stays on the picture.
    pKeepFaceInside: true

    KmmEditorRing {
        objectName: "dpadFace"
        pControl: iDpad.pKmmControl
        pGamepad: iDpad.pGamepad
        pRadius: iDpad.pKmmControl ? Size.fRadiusPixels(iDpad.pKmmControl.radius, iDpad.pCanvas.width) : 0
        pSides: [{ key: "keyUp", dx: 0, dy: -1 }, { key: "keyDown", dx: 0, dy: 1 },
                 { key: "keyLeft", dx: -1, dy: 0 }, { key: "keyRight", dx: 1, dy: 0 }]
    }
}
