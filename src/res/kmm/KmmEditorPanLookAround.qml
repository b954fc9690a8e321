// A Pan's look-around point: its key holds the view still while the mouse looks around.
import QtQuick 2.15

KmmEditorSecondary {
    pXProperty: "lookAroundX"
    pYProperty: "lookAroundY"
    pKeyProperty: "keyLookAround"
    pSwitch: "isLookAroundEnabled"
    pLabel: "\u25ce"
}
