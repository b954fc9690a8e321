// A MOBA skill's origin: the hero the skill is aimed from.
import QtQuick 2.15

KmmEditorSecondary {
    pXProperty: "originX"
    pYProperty: "originY"
    pLabel: qsTr("Hero")
}
