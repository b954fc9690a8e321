// A MOBA skill: its key drags a finger from the point within "XRadius" toward the mouse, aimed from
// the hero (origin); the hero and the cancel area are items of their own.
import QtQuick 2.15
import "KmmControlSize.js" as Size

KmmEditorItem {
    id: iSkill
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
        pControl: iSkill.pKmmControl
        pType: "MOBASkillCancel"
        pShown: iSkill.pKmmControl !== null && iSkill.pKmmControl.isCancelSkillEnabled
    }
    KmmEditorSecondaryLink {
        id: iHero
        pControl: iSkill.pKmmControl
        pType: "MOBAHero"
        // A skill is always aimed from its hero.
        pShown: iSkill.pKmmControl !== null
    }
    KmmEditorRing {
        objectName: "mobaSkillFace"
        pControl: iSkill.pKmmControl
        pGamepad: iSkill.pGamepad
        pRadius: iSkill.pKmmControl ? Size.fRadiusPixels(iSkill.pKmmControl.radius, iSkill.pCanvas.width) : 0
        pSides: [{ key: "keyActivate", dx: 0, dy: 0 }]
    }
}
