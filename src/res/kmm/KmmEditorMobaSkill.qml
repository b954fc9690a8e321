// A MOBA skill: its key drags a finger from the point within "XRadius" toward the mouse; the hero
// (origin) and the cancel area are items of their own.
import QtQuick 2.15

KmmEditorItem {
    id: iSkill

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
        pShown: iSkill.pKmmControl !== null && (iSkill.pKmmControl.originX !== 0 || iSkill.pKmmControl.originY !== 0)
    }
    KmmEditorRing {
        objectName: "mobaSkillFace"
        pControl: iSkill.pKmmControl
        pGamepad: iSkill.pGamepad
        pRadius: iSkill.pKmmControl ? iSkill.pCanvas.width * iSkill.pKmmControl.radius / 100 : 0
        pSides: [{ key: "keyActivate", dx: 0, dy: 0 }]
    }
}
