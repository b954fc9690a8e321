// A Pan's shoot point: the left mouse button taps it while panning.
import QtQuick 2.15

KmmEditorSecondary {
    pXProperty: "lButtonX"
    pYProperty: "lButtonY"
    pSwitch: "isShootOnClickEnabled"
    pLabel: qsTr("Shoot")
}
