// The launcher product's introduction, shown the first time the guest asks to open the product: what
// it offers, a button that starts it (or, when it is not installed, opens its web page) and one that
// leaves it for now. A message dialog centred over the main window; closing it destroys it.
import QtQuick 2.15
import UiDialogWindow 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0

UiMessageDialog {
    id: iWindow
    objectName: "launchLvxWindow"

    pDialogType: UiDialogWindow.Tall
    pDialogImageSource: "LarkvaleLogo"
    title: qsTr("Meet Larkvale X")
    pDescription: qsTr("All your games in one place: discover new games, install them with one click and "
                       + "start them right from your desktop.")
    pButtonsList: DialogButtonModelList {
        pButtons: [
            DialogButtonModel {
                pText: qsTr("Open Larkvale X")
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.accent
                onClicked: {
                    iWindow.close()
                    plrBackend.launchLarkvaleX("")
                }
            },
            DialogButtonModel {
                pText: qsTr("Not now")
                pSize: UiTheme.buttons.sizes.medium
                pColor: UiTheme.buttons.colors.tertiary
                onClicked: iWindow.close()
            }
        ]
    }
}
