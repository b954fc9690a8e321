// "Additional files required": a game needs another Android image (or a newer engine). The window is a
// message dialog 440 wide with the title and close button, the subtitle and description, and a choice
// of two ways to get the game: through the launcher product (only when it is installed) or from the
// game's web page. The program reads the choice as pSelectedOption: "primary" or "secondary".
// The title and subtitle are plain text; the program hands the description in escaped.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import UiDialogWindow 1.0
import UiToolTipControl 1.0

UiMessageDialog {
    id: iWindow

    // Set by the program: the launcher product's program exists.
    property bool pIsLvxInstalled: false
    // The user's last choice; the launcher option counts only while it can be chosen.
    property bool pLvxChosen: true
    readonly property string pSelectedOption: pIsLvxInstalled && pLvxChosen ? "primary" : "secondary"

    pDialogType: UiDialogWindow.Descriptive

    pExtraContent: Component {
        ColumnLayout {
            spacing: 12

            // A disabled button gets no hover, so the tooltip hangs on the row around it. Each option is
            // alone under its parent (so a click never unchecks it); the choice itself is pLvxChosen.
            Item {
                Layout.fillWidth: true
                implicitHeight: iLvxOption.implicitHeight
                UiToolTip.text: qsTr("Download Larkvale X for a better experience")
                UiToolTip.visible: !iWindow.pIsLvxInstalled && iLvxHover.containsMouse

                UiRadioButton {
                    id: iLvxOption
                    objectName: "lvxOption"
                    width: parent.width
                    text: qsTr("Automatically download using Larkvale X")
                    enabled: iWindow.pIsLvxInstalled
                    opacity: enabled ? 1 : 0.4
                    checked: iWindow.pSelectedOption === "primary"
                    onClicked: iWindow.pLvxChosen = true
                }
                MouseArea {
                    id: iLvxHover
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.NoButton
                }
            }
            UiRadioButton {
                objectName: "websiteOption"
                Layout.fillWidth: true
                text: qsTr("Manually download from our official page")
                checked: iWindow.pSelectedOption === "secondary"
                onClicked: iWindow.pLvxChosen = false
            }
        }
    }
}
