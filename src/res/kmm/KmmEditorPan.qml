// A Pan: the mouse turns the view from the point; its look-around and shoot points are items of
// their own, there while they are switched on.
import QtQuick 2.15

KmmEditorItem {
    id: iPan
    // A ring with its key fields around the point: the whole of it stays on the picture.
    pKeepFaceInside: true

    function fDelete() {
        iLookAround.fDrop()
        iShoot.fDrop()
        if (pKmmControl)
            kmmBackend.kmmEditorDeleteControl(pKmmControl)
    }
    onLoaded: {
        iLookAround.fSync()
        iShoot.fSync()
    }

    KmmEditorSecondaryLink {
        id: iLookAround
        pControl: iPan.pKmmControl
        pType: "PanLookAround"
        pShown: iPan.pKmmControl !== null && iPan.pKmmControl.isLookAroundEnabled
    }
    KmmEditorSecondaryLink {
        id: iShoot
        pControl: iPan.pKmmControl
        pType: "PanShoot"
        pShown: iPan.pKmmControl !== null && iPan.pKmmControl.isShootOnClickEnabled
    }
    KmmEditorRing {
        objectName: "panFace"
        pControl: iPan.pKmmControl
        pGamepad: iPan.pGamepad
        pRadius: 26
        // The palette's picture of the type (the font has no sign for an aim).
        pImage: "qrc:/qrcAssets/KmmPalettePan.svg"
        pImageSize: Qt.size(22, 22)
        pSides: [{ key: "keyStartStop", dx: 0, dy: 1 }]
    }
}
