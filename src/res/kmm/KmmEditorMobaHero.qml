// A MOBA control's origin: the hero the skill is aimed from, or the D-pad's hero that walks to a
// clicked point. A skill always aims from its hero, which therefore has no delete button; the D-pad's
// is optional, and its delete button sets the point back to unset (-1, -1).
import QtQuick 2.15
import "KmmControlSettings.js" as Settings

KmmEditorSecondary {
    readonly property bool pOfDpad: Settings.typeOf(pKmmControl) === "MOBADpad"
    pXProperty: "originX"
    pYProperty: "originY"
    pLabel: qsTr("Hero")
    pDeletable: pOfDpad
    pUnsetValue: -1
}
