// A MOBA control's origin: the hero the skill is aimed from, or the D-pad's hero that walks to a
// clicked point. A skill always aims from its hero, which therefore has no delete button. The D-pad's
// is optional: while it is unset (-1, -1) its item waits beside the D-pad marked as not set, and is
// set by a drag; its delete button unsets it again. What the item shows is what the scheme holds.
import QtQuick 2.15
import "KmmControlSettings.js" as Settings

KmmEditorSecondary {
    id: iHero
    readonly property bool pOfDpad: Settings.typeOf(pKmmControl) === "MOBADpad"
    readonly property bool pUnset: pKmmControl !== null && (pKmmControl.originX < 0 || pKmmControl.originY < 0)
    // How far above (or, near the top, below) its D-pad an unset hero waits, in percent of the height.
    readonly property real pUnsetGap: 20
    pXProperty: "originX"
    pYProperty: "originY"
    pLabel: qsTr("Hero")
    pNote: pUnset ? qsTr("not set") : ""
    pDeletable: pOfDpad && !pUnset
    pUnsetValue: -1
    opacity: pUnset ? 0.7 : 1

    // Read from the control, not from pUnset: a change handler may run before that binding follows.
    function fShownPoint() {
        var c = pKmmControl
        if (c.originX >= 0 && c.originY >= 0)
            return { x: Number(c.originX), y: Number(c.originY) }
        return { x: Number(c.x), y: c.y >= pUnsetGap ? c.y - pUnsetGap : c.y + pUnsetGap }
    }
    // Set, unset or moved from elsewhere (the settings panel, its D-pad dragged): it stands anew.
    Connections {
        target: iHero.pKmmControl
        function onOriginXChanged() { iHero.fLoadControlProp(iHero.pGamepad) }
        function onOriginYChanged() { iHero.fLoadControlProp(iHero.pGamepad) }
        function onXChanged() { iHero.fLoadControlProp(iHero.pGamepad) }
        function onYChanged() { iHero.fLoadControlProp(iHero.pGamepad) }
    }
}
