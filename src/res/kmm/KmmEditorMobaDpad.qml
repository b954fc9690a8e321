// A MOBA D-pad: the hero walks to a point clicked with the right mouse button (always that button)
// from where it stands (its origin, an item of its own once set); its cancel area is an item of
// its own while skill cancelling is on.
import QtQuick 2.15
import "KmmControlSize.js" as Size

KmmEditorItem {
    id: iMoba
    // A ring with its key fields around the point: the whole of it stays on the picture.
    pKeepFaceInside: true

    function fDelete() {
        iCancel.fDrop()
        iHero.fDrop()
        if (pKmmControl)
            kmmBackend.kmmEditorDeleteControl(pKmmControl)
    }
    onLoaded: {
        iCancel.fSync()
        iHero.fSync()
    }

    KmmEditorSecondaryLink {
        id: iCancel
        pControl: iMoba.pKmmControl
        pType: "MOBACancel"
        pShown: iMoba.pKmmControl !== null && iMoba.pKmmControl.isCancelSkillEnabled
    }
    // The hero that walks to a clicked point: dragged where the hero stands, or set in the settings
    // panel ("Hero point"); unset (-1, -1) it shows so beside the D-pad.
    KmmEditorSecondaryLink {
        id: iHero
        pControl: iMoba.pKmmControl
        pType: "MOBAHero"
        pShown: iMoba.pKmmControl !== null
    }
    KmmEditorRing {
        id: iRing
        objectName: "mobaDpadFace"
        pControl: iMoba.pKmmControl
        pGamepad: iMoba.pGamepad
        pRadius: iMoba.pKmmControl ? Size.fRadiusPixels(iMoba.pKmmControl.radius, iMoba.pCanvas.width) : 0
        pImage: "qrc:/qrcAssets/Imap_MOBADpad.png"
        pImageSize: Qt.size(Math.min(65, 1.6 * pShownRadius), Math.min(65, 1.6 * pShownRadius))
        // The button that moves the hero, as the key overlay shows it: the right one, which the D-pad
        // always walks with.
        KmmOverlayItem {
            id: iKeyMove
            objectName: "keyMoveChip"
            // Placed from the ring's own size: the chip outlives its parent for a moment when the
            // editor closes.
            x: (iRing.width - iKeyMove.width) / 2
            y: iRing.height / 2 + iRing.pImageSize.height / 2 + 2
            pKeyText: "MouseRButton"
        }
    }
}
