// A MOBA skill's cancel area: the skill dragged here is cancelled.
import QtQuick 2.15

KmmEditorSecondary {
    pXProperty: "cancelX"
    pYProperty: "cancelY"
    pKeyProperty: "keyCancel"
    pSwitch: "isCancelSkillEnabled"
    pLabel: qsTr("Cancel")
}
