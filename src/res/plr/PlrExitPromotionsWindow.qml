// The exit window: offered on a close request while the exit-promotion list is ready. Under the header
// "Close <instance>" it asks the list's title (or a default question) and lists the promotions, each
// with its icon, name, a two-line description and an arrow (a link arrow for a web page). A left click
// on a row carries out the row's action and closes the window; "Close" closes the player, "Cancel" only
// the window. A message dialog 360 wide, centred over its parent; closing it destroys it.
// The list's texts come from the cloud: every one is shown as plain text.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import UiDialogWindow 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0

UiMessageDialog {
    id: iWindow
    objectName: "exitPromotionsWindow"

    readonly property QtObject pModel: plrBackend.pExitPromotionViewModel
    readonly property string pHeader: qsTranslate("QObject", "Close %1").arg(fDisplayName())
    readonly property string pQuestion: pModel && pModel.pTitleString !== ""
                                        ? pModel.pTitleString
                                        : qsTranslate("QObject", "Would you like to try these popular games before you go?")

    function fDisplayName() {
        var name = uiBackend.confGetInstanceString("display_name")
        return name === "" ? "Larkvale" : name
    }
    function fPick(row) {
        if (pModel)
            pModel.perfomClickAction(row)
        iWindow.close()
    }
    // The inner dialog shows the header; the window itself keeps its own title.
    function fFindChild(item, name) {
        for (var i = 0; i < item.children.length; ++i) {
            var child = item.children[i]
            if (child.objectName === name)
                return child
            var found = fFindChild(child, name)
            if (found)
                return found
        }
        return null
    }

    title: qsTr("Larkvale Exit Window")
    pDialogType: UiDialogWindow.Simple

    Component.onCompleted: {
        var dialog = fFindChild(contentItem, "dialog")
        if (dialog)
            dialog.pTitle = Qt.binding(function() { return iWindow.pHeader })
    }

    pExtraContent: Component {
        ColumnLayout {
            spacing: 16

            Text {
                objectName: "exitPromotionsQuestion"
                Layout.fillWidth: true
                text: iWindow.pQuestion
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: UiTheme.fonts.bodyLarge
                color: UiTheme.dialogs.colors.accent.description
            }
            Repeater {
                model: iWindow.pModel
                delegate: Item {
                    id: iRow
                    objectName: "exitPromotion" + index
                    Layout.fillWidth: true
                    Layout.preferredHeight: 66
                    readonly property bool pHovered: iRowArea.containsMouse

                    Rectangle {
                        anchors.fill: parent
                        color: iRow.pHovered ? UiTheme.colors.primary60 : UiTheme.colors.primary80
                    }
                    Image {
                        objectName: "exitPromotionImage"
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        width: 40
                        height: 40
                        sourceSize: Qt.size(80, 80)
                        fillMode: Image.PreserveAspectFit
                        asynchronous: true
                        source: model.image
                    }
                    Column {
                        x: 64
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            objectName: "exitPromotionName"
                            width: 200
                            text: model.name
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font: UiTheme.fonts.titleSmall
                            color: UiTheme.dialogs.colors.accent.title
                        }
                        Text {
                            objectName: "exitPromotionDescription"
                            width: 200
                            text: model.description
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            font: UiTheme.fonts.bodySmall
                            color: UiTheme.dialogs.colors.accent.description
                        }
                    }
                    UiImage {
                        objectName: "exitPromotionArrow"
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16
                        height: 16
                        pImageWidth: 16
                        pImageHeight: 16
                        asset: model.action === "UserBrowser" ? "LinkArrow" : "RightArrow"
                    }
                    MouseArea {
                        id: iRowArea
                        anchors.fill: parent
                        hoverEnabled: true
                        acceptedButtons: Qt.LeftButton
                        cursorShape: Qt.PointingHandCursor
                        onClicked: iWindow.fPick(index)
                    }
                }
            }
        }
    }

    pButtonsList: DialogButtonModelList {
        pButtons: [
            DialogButtonModel {
                pText: qsTranslate("QObject", "Close")
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.danger
                pWidth: 136
                onClicked: {
                    iWindow.close()
                    plrBackend.onCloseCalled()
                }
            },
            DialogButtonModel {
                pText: qsTranslate("QObject", "Cancel")
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.tertiary
                pWidth: 136
                onClicked: iWindow.close()
            }
        ]
    }
}
