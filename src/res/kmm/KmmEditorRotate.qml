// A Rotate: a finger turns round the point, clockwise with one key and counter-clockwise with the other.
import QtQuick 2.15

KmmEditorItem {
    id: iRotate

    KmmEditorRing {
        objectName: "rotateFace"
        pControl: iRotate.pKmmControl
        pGamepad: iRotate.pGamepad
        pRadius: iRotate.pKmmControl ? iRotate.pCanvas.width * iRotate.pKmmControl.radius / 100 : 0
        pLabel: "\u21bb"
        pSides: [{ key: "keyClock", dx: 1, dy: 0 }, { key: "keyAntiClock", dx: -1, dy: 0 }]
    }
}
