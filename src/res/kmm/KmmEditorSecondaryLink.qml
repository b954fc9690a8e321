// Keeps one further point item of a control while `pShown` holds: made through the editor when it
// comes on, deleted through it when it goes off or the control is deleted.
import QtQml 2.15

QtObject {
    id: iLink

    property QtObject pControl: null
    property string pType: ""
    property bool pShown: false
    property var pItem: null

    function fSync() {
        if (pShown && !pItem && pControl)
            pItem = kmmBackend.kmmEditorCreateVisualItem(pType, pControl)
        else if (!pShown && pItem)
            fDrop()
    }
    function fDrop() {
        if (pItem)
            kmmBackend.kmmEditorDeleteVisualItem(pItem)
        pItem = null
    }
    onPShownChanged: fSync()
    onPControlChanged: fSync()
}
