// A Rotate: a finger turns round the point, clockwise with one key and counter-clockwise with the other.
import QtQuick 2.15
import "KmmControlSize.js" as Size

KmmEditorItem {
    id: iRotate
    // A ring with its key fields around the point: the whole of it stays on the picture.
    pKeepFaceInside: true

    KmmEditorRing {
        objectName: "rotateFace"
        pControl: iRotate.pKmmControl
        pGamepad: iRotate.pGamepad
        pRadius: iRotate.pKmmControl ? Size.fRadiusPixels(iRotate.pKmmControl.radius, iRotate.pCanvas.width) : 0
        pSides: [{ key: "keyClock", dx: 1, dy: 0, image: "qrc:/qrcAssets/overlay_right_arrow.png" },
                 { key: "keyAntiClock", dx: -1, dy: 0, image: "qrc:/qrcAssets/overlay_left_arrow.png" }]
    }
}
