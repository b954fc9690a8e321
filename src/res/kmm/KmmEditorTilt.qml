// A Tilt: four keys tilt the device's sensor around the point.
import QtQuick 2.15
import "KmmControlSize.js" as Size

KmmEditorItem {
    id: iTilt
    // A ring with its key fields around the point: the whole of it stays on the picture.
    pKeepFaceInside: true

    KmmEditorRing {
        objectName: "tiltFace"
        pControl: iTilt.pKmmControl
        pGamepad: iTilt.pGamepad
        pRadius: iTilt.pKmmControl ? Size.fRadiusPixels(iTilt.pKmmControl.radius, iTilt.pCanvas.width) : 0
        pLabel: qsTr("Tilt")
        pSides: [{ key: "keyUp", dx: 0, dy: -1 }, { key: "keyDown", dx: 0, dy: 1 },
                 { key: "keyLeft", dx: -1, dy: 0 }, { key: "keyRight", dx: 1, dy: 0 }]
    }
}
