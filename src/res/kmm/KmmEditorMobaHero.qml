// A MOBA control's origin: the hero the skill is aimed from, or the D-pad's hero that walks to a
// clicked point. A skill always aims from its hero, which therefore has no delete button. The D-pad's
// is optional: while it is unset (-1, -1) its item waits beside the D-pad marked as not set, and is
// set by a drag; its delete button unsets it again.
import QtQuick 2.15
import "KmmControlSettings.js" as Settings

KmmEditorSecondary {
    readonly property bool pOfDpad: Settings.typeOf(pKmmControl) === "MOBADpad"
    pXProperty: "originX"
    pYProperty: "originY"
    // The D-pad's hero and a skill's stand for different things: each says which it is.
    pLabel: pOfDpad ? qsTr("Hero: walk") : qsTr("Hero: aim")
    pDeletable: pOfDpad && !pUnset
    pUnsetValue: -1
}
