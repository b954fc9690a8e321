// The window of every message dialog: frameless, application-modal, transparent round a shadowed
// inner dialog (UiDialog.qml) that shows the window's texts, image, check box and buttons. Centred
// over its transient parent and kept on that parent's screen. The keyboard shortcuts stay off from
// its creation until it closes (and no other message dialog holds them). Escape closes it as its
// close button does.
import QtQuick 2.15
import QtQuick.Window 2.15
import UiDialogWindow 1.0

UiDialogWindow {
    id: iWindow

    signal checkBoxClicked(bool checked)
    // Extra controls of a window built on this one, shown by the inner dialog above its check box.
    property alias pExtraContent: iDialog.pExtraContent

    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    color: "transparent"
    width: iDialog.width + 2 * iShadow.shadowThickness
    height: iDialog.height + 2 * iShadow.shadowThickness

    Component.onCompleted: holdShortcuts()

    // Escape answers as the close button does, which is the prompt's cancel; a dialog without one waits
    // for an answer.
    Shortcut {
        sequence: "Escape"
        enabled: iWindow.pCloseBtnVisible
        onActivated: iDialog.closeButtonClicked()
    }

    onClosed: {
        releaseShortcuts()
        if (pOwnership === 1)
            iWindow.destroy()
    }

    onVisibleChanged: {
        if (!visible)
            return
        if (transientParent) {
            x = Qt.binding(function() {
                var p = iWindow.transientParent
                var v = p.x + (p.width - iWindow.width) / 2
                return Math.max(Screen.virtualX, Math.min(v, Screen.virtualX + Screen.width - iWindow.width))
            })
            y = Qt.binding(function() {
                var p = iWindow.transientParent
                var v = p.y + (p.height - iWindow.height) / 2
                return Math.max(Screen.virtualY, Math.min(v, Screen.virtualY + Screen.height - iWindow.height))
            })
        }
        iDialog.open()
    }

    UiShadowContainer {
        id: iShadow
        opaqueColor: iDialog.color

        UiDialog {
            id: iDialog
            objectName: "dialog"
            pDialogType: iWindow.pDialogType
            pTitle: iWindow.title
            pButtonsList: iWindow.pButtonsList
            pSubtitle: iWindow.pSubtitle
            pDescription: iWindow.pDescription
            pNotice: iWindow.pNotice
            pDialogImageSource: iWindow.pDialogImageSource
            pDialogImageExtn: iWindow.pDialogImageExtn
            pDialogHeaderImageSource: iWindow.pDialogHeaderImageSource
            pCheckBoxText: iWindow.pCheckBoxText
            pHyperlink: iWindow.pHyperlink
            pCloseBtnVisible: iWindow.pCloseBtnVisible
            onPCheckBoxStateChanged: iWindow.pCheckBoxState = pCheckBoxState
            onCloseButtonClicked: {
                iWindow.close()
                iWindow.closeClicked()
            }
            onHyperlinkClicked: iWindow.hyperlinkClicked()
            onCheckBoxClicked: iWindow.checkBoxClicked(checked)
        }
    }
}
