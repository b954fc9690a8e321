// A MOBA D-pad's cancel area: skills dropped here are cancelled.
import QtQuick 2.15

KmmEditorSecondary {
    pXProperty: "cancelX"
    pYProperty: "cancelY"
    pKeyProperty: "keyCancel"
    pSwitch: "isCancelSkillEnabled"
    pLabel: qsTr("Cancel")
}
