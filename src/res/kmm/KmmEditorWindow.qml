// The key-mapping editor over the player window: a canvas on the game picture that takes controls
// dropped from the palette (and a click, which makes a Tap), and a side panel 260 wide with the
// scheme box, the keyboard/gamepad switch, the palette, Reset and Save. The palette scrolls between the
// switch and Reset/Save when the window is too short for it. The player's shortcuts are off while it is
// open. The program sets pEnableSave/pEnableReset and calls the f* functions by name.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import UiDialogWindow 1.0
import DialogButtonModelList 1.0
import DialogButtonModel 1.0
import "KmmControlSettings.js" as Settings

UiDialogWindow {
    id: iEditor

    property bool pEnableSave: false
    property bool pEnableReset: false
    // The still picture of the game shown without a compositing manager ("" with one).
    property string pStillGrab: ""
    property var pSchemeNames: []
    property int pSchemeIndex: -1
    property int pBuiltinIndex: 0
    // The player's side bar with the frame on either side of it: the panel covers them, so the window
    // is as wide as the room the editor keeps free to the right of the player.
    property int pSidebarWidth: 34
    // The gamepad tab is shown: read from the backend when the editor opens (it opens on the gamepad
    // tab with a gamepad connected) and on every switch.
    property bool pGamepadTab: false
    readonly property int pPanelWidth: 260
    property var pChildWindows: []
    // The cloud update runs: its button spins until the next toast.
    property bool pUpdating: false
    // The question before unsaved edits are dropped, while it is open; and the answer given to it, which
    // lets the close go on.
    property var pClosePrompt: null
    property bool pCloseAnswered: false
    // The game picture inside the window: the render area the player reports, in logical pixels.
    readonly property var pGlRect: typeof plrBackend !== "undefined" && plrBackend.glWinRect && plrBackend.glWinRect.length > 3
                                   ? plrBackend.glWinRect : []
    readonly property real pPixelRatio: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1
    // Without a compositing manager the window is opaque: it starts below the player's top bar (its 32
    // pixels and the border), which stays in sight.
    readonly property int pTopInset: pStillGrab !== "" && transientParent
                                     && transientParent.visibility !== Window.FullScreen ? 33 : 0
    onPTopInsetChanged: if (visible) fRelayoutWindow()
    readonly property rect pCanvasRect: pGlRect.length > 3 && pGlRect[2] > 0
                                        ? Qt.rect(pGlRect[0] / pPixelRatio, pGlRect[1] / pPixelRatio - pTopInset, pGlRect[2], pGlRect[3])
                                        : Qt.rect(0, 0, Math.max(0, width - pPanelWidth), height)
    // The palette: label, type, item file; a type without its item file is not offered yet.
    readonly property var pPalette: [
        { label: qsTr("Tap spot"), type: "Tap", file: "Tap", asset: "KmmPaletteTap", ready: true },
        { label: qsTr("Repeated Tap"), type: "TapRepeat", file: "TapRepeat", asset: "KmmPaletteTapRepeat", ready: true },
        { label: qsTr("D-pad"), type: "Dpad", file: "Dpad", asset: "KmmPaletteDpad", ready: true },
        { label: qsTr("Aim, pan & shoot"), type: "Pan", file: "Pan", asset: "KmmPalettePan", ready: true },
        { label: qsTr("Free look"), type: "FreeLook", file: "FreeLook", asset: "KmmPaletteFreeLook", ready: true },
        { label: qsTr("Script"), type: "Script", file: "Script", asset: "KmmPaletteScript", ready: true },
        { label: qsTr("Swipe"), type: "Swipe", file: "Swipe", asset: "KmmPaletteSwipe", ready: true },
        { label: qsTr("Zoom"), type: "Zoom", file: "Zoom", asset: "KmmPaletteZoom", ready: true },
        { label: qsTr("Tilt"), type: "Tilt", file: "Tilt", asset: "KmmPaletteTilt", ready: true },
        { label: qsTr("MOBA D-Pad"), type: "MOBADpad", file: "MobaDpad", asset: "KmmPaletteMobaDpad", ready: true },
        { label: qsTr("MOBA Skill pad"), type: "MOBASkill", file: "MobaSkill", asset: "KmmPaletteMobaSkill", ready: true },
        { label: qsTr("Rotate"), type: "Rotate", file: "Rotate", asset: "KmmPaletteRotate", ready: true },
        { label: qsTr("Edge Scroll"), type: "EdgeScroll", file: "EdgeScroll", asset: "KmmPaletteEdgeScroll", ready: true },
        { label: qsTr("Scroll"), type: "Scroll", file: "Scroll", asset: "KmmPaletteScroll", ready: true }
    ]

    function fShowErrorMessageToast(msg) {
        pUpdating = false
        iToast.fShow(msg, 2000)
    }
    function fDestroyChildWindows() {
        var windows = pChildWindows
        pChildWindows = []
        for (var i = 0; i < windows.length; ++i) {
            var w = windows[i]
            if (!w)
                continue
            w.close()
            // A modal window (the script editor) keeps a close from reaching the windows it blocks: such
            // a window goes all the same.
            if (w.visible) {
                w.visible = false
                w.destroy()
            }
        }
    }
    // The script editor of a Script control, made in the editor's own context (what a window makes
    // goes with that window's context). It is transient for the window the editor lies over, since the
    // editor steps aside while it is open: the window manager keeps it above that window, which a click
    // may raise.
    function fOpenScriptEditor(control) {
        var component = Qt.createComponent("qrc:/KmmScriptEditorWindow.qml")
        if (component.status !== Component.Ready) {
            console.warn("fOpenScriptEditor: " + component.errorString())
            return null
        }
        return component.createObject(iEditor, { pKmmControl: control, pEditor: iEditor,
                                                 transientParent: transientParent ? transientParent : iEditor })
    }
    function fRelayoutWindow() {
        var p = transientParent
        if (!p)
            return
        x = p.x
        y = p.y + pTopInset
        width = p.width - pSidebarWidth + pPanelWidth
        height = p.height - pTopInset
    }
    function fReinitWindow() {
        pEnableSave = false
        pEnableReset = false
        var s = kmmBackend.editorSchemes
        fSetModelAndIndex(s[1], s[0], s[2])
    }
    function fSetModelAndIndex(model, idx, builtinIndex) {
        pSchemeNames = model
        pSchemeIndex = idx
        pBuiltinIndex = builtinIndex
    }
    // A new control of `entry`'s type with its item at (px, py) percent of the canvas; the item.
    function fCreateControl(entry, px, py) {
        var component = Qt.createComponent("qrc:/KmmEditor" + entry.file + ".qml")
        if (component.status !== Component.Ready) {
            console.debug("fCreateControl: " + component.errorString())
            return null
        }
        var item = component.createObject(iEditor.contentItem)
        if (!item)
            return null
        // A Swipe makes its four directions' controls itself.
        if (entry.type !== "Swipe")
            kmmBackend.getNewControl(item, entry.type)
        item.fPlaceNew(px, py)
        item.fLoadControlProp(pGamepadTab)
        // Dropped by an edge, it stands where its whole face shows (its size is known once loaded).
        item.fKeepFaceOnPicture()
        var field = fKeyFieldOf(item)
        if (field)
            field.forceActiveFocus()
        return item
    }
    // The palette's entry `index` dropped at (px, py) percent of the canvas; the item.
    function fDropFromPalette(index, px, py) {
        var entry = pPalette[index]
        var item = fCreateControl(entry, px, py)
        // A Tap left without a key goes again, as one made by a click does.
        if (item && entry.type === "Tap")
            item.pRemoveIfEmpty = true
        return item
    }
    function fKeyFieldOf(item) {
        for (var i = 0; i < item.children.length; ++i) {
            var child = item.children[i]
            if (child.objectName === "keyField")
                return child
            var inner = fKeyFieldOf(child)
            if (inner)
                return inner
        }
        return null
    }
    // Why the scheme cannot be saved as it stands, "" when it can: a Zoom whose two points are at one
    // place (within a percent, where a hand drops one handle onto the other) has nothing to pinch; a
    // MOBA D-pad without its hero has no point to walk from, so every click would steer it wrong.
    function fSaveRefusal() {
        var items = contentItem.children
        for (var i = 0; i < items.length; ++i) {
            var c = items[i].pKmmControl
            var type = c ? Settings.typeOf(c) : ""
            if (type === "Zoom" && Math.abs(c.x1 - c.x2) < 1 && Math.abs(c.y1 - c.y2) < 1)
                return qsTr("A Zoom's two points are at one place: drag its point 2 away from the first.")
            if (type === "MOBADpad" && (c.originX < 0 || c.originY < 0))
                return qsTr("A MOBA D-pad's hero is not set: drag its hero to where the hero stands.")
        }
        return ""
    }
    // Taps made on the canvas or dropped from the palette and still without a key go before a save:
    // a Tap without a key does nothing.
    function fDropKeylessTaps() {
        var items = contentItem.children
        var keyless = []
        for (var i = 0; i < items.length; ++i) {
            var c = items[i].pKmmControl
            if (c && items[i].pRemoveIfEmpty === true && Settings.typeOf(c) === "Tap"
                    && c.key.every(function(k) { return k === "" }))
                keyless.push(items[i])
        }
        for (var j = 0; j < keyless.length; ++j)
            keyless[j].fDelete()
    }
    // False (and the reason shown) when the scheme cannot be saved as it stands.
    function fSaveAllowed() {
        fDropKeylessTaps()
        var refusal = fSaveRefusal()
        if (refusal !== "")
            fShowErrorMessageToast(refusal)
        return refusal === ""
    }
    // What the user is told when the schemes could not be written (a full disk, the files held by
    // another instance): the edits stay unsaved, and Save writes them again.
    function fNotSavedText() {
        return qsTr("Changes could not be saved. Save them again.")
    }
    function fSave() {
        if (!fSaveAllowed())
            return
        pEnableSave = false
        pEnableReset = true
        fDestroyChildWindows()
        if (kmmBackend.kmmEditorSaveAndReload()) {
            fShowErrorMessageToast(qsTr("Changes saved"))
        } else {
            pEnableSave = true
            fShowErrorMessageToast(fNotSavedText())
        }
    }
    function fReset() {
        fDestroyChildWindows()
        var saved = kmmBackend.kmmEditorResetAndReload()
        fReinitWindow()
        if (!saved) {
            pEnableSave = true
            fShowErrorMessageToast(fNotSavedText())
        }
    }
    function fUpdateFromCloud() {
        fDestroyChildWindows()
        pUpdating = true
        kmmBackend.onUpdateCfgClicked()
    }
    // A question with an accepting and a cancelling button; `onAccept` runs on the first.
    function fAsk(name, title, description, acceptText, onAccept) {
        var dialog = iAskComponent.createObject(iEditor, { transientParent: iEditor, objectName: name, title: title,
                                                           pDescription: description, pAcceptText: acceptText })
        dialog.confirmed.connect(onAccept)
        dialog.show()
        return dialog
    }
    // Asks before unsaved edits are dropped.
    function fRequestClose() {
        if (!pEnableSave || pCloseAnswered) {
            close()
            return
        }
        if (pClosePrompt) {
            pClosePrompt.requestActivate()
            return
        }
        pClosePrompt = iClosePromptComponent.createObject(iEditor, { transientParent: iEditor })
        pClosePrompt.show()
    }
    // The answer to the question: the edits saved or dropped, the editor closed.
    function fAnswerClose(save) {
        // Refused, the editor stays open with its edits.
        if (save && !fSaveAllowed())
            return
        // Not written, the editor stays open with its edits.
        if (save && !kmmBackend.kmmEditorSave()) {
            fShowErrorMessageToast(fNotSavedText())
            return
        }
        pCloseAnswered = true
        close()
    }

    objectName: "controlsEditorWin"
    title: qsTr("%1 Keymap Editor").arg(typeof uiBackend !== "undefined" ? uiBackend.productName : "")
    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.ApplicationModal
    // A compositing manager lets the game and the player's bar show through; without one the canvas
    // shows the still picture and the rest is painted.
    color: pStillGrab !== "" ? UiTheme.colors.primary100 : "transparent"

    Component.onCompleted: holdShortcuts()
    // A close from the window manager (its close button or key) with unsaved edits is held back by the
    // program, which asks through fRequestClose as the x does. Each opening asks afresh.
    onVisibleChanged: if (visible) pCloseAnswered = false
    onClosed: {
        releaseShortcuts()
        fDestroyChildWindows()
        kmmBackend.kmmEditorClose()
    }

    // ---- The game picture

    Item {
        id: iCanvas
        objectName: "canvas"
        x: iEditor.pCanvasRect.x
        y: iEditor.pCanvasRect.y
        width: iEditor.pCanvasRect.width
        height: iEditor.pCanvasRect.height

        Image {
            objectName: "stillGrab"
            anchors.fill: parent
            source: iEditor.pStillGrab
            cache: false
            fillMode: Image.Stretch
        }
        Rectangle {
            anchors.fill: parent
            color: "transparent"
            border.color: UiTheme.colors.accentNormal
            border.width: 1
        }
        // A click on empty canvas makes a Tap there; it goes again when it gets no key.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            onClicked: {
                if (width <= 0 || height <= 0)
                    return
                var item = iEditor.fCreateControl(iEditor.pPalette[0], mouse.x * 100 / width, mouse.y * 100 / height)
                if (item)
                    item.pRemoveIfEmpty = true
            }
        }
        DropArea {
            anchors.fill: parent
            keys: ["kmmPalette"]
            onDropped: {
                drop.accept()
                iEditor.fDropFromPalette(drop.source.pIndex, drop.x * 100 / width, drop.y * 100 / height)
            }
        }
    }

    // ---- The side panel

    Rectangle {
        id: iPanel
        objectName: "sidePanel"
        anchors.right: parent.right
        width: iEditor.pPanelWidth
        height: parent.height
        color: UiTheme.colors.primary80

        Column {
            id: iPanelTop
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.margins: 12
            spacing: 12

            Item {
                width: parent.width
                height: 28
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Game controls")
                    color: UiTheme.colors.primary10
                    font: UiTheme.fonts.titleMedium
                }
                Row {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Text {
                        objectName: "helpButton"
                        text: "?"
                        color: UiTheme.colors.primary20
                        font: UiTheme.fonts.titleMedium
                        MouseArea {
                            anchors.fill: parent
                            onClicked: iEditor.fShowErrorMessageToast(qsTr("Drag a control onto the game, then press its key."))
                        }
                    }
                    Text {
                        objectName: "closeButton"
                        text: "\u00d7"
                        color: UiTheme.colors.primary20
                        font: UiTheme.fonts.titleLarge
                        MouseArea { anchors.fill: parent; onClicked: iEditor.fRequestClose() }
                    }
                }
            }

            // The scheme in use, its list and the import and export of schemes; beside it the update of
            // the provider's schemes from the cloud and the folder of the user's scheme files.
            Row {
                objectName: "schemeRow"
                width: parent.width
                spacing: 6
                z: 2
                KmmSchemeBox {
                    objectName: "schemeBoxColumn"
                    width: parent.width - 2 * (32 + parent.spacing)
                    pEditor: iEditor
                }
                Rectangle {
                    objectName: "cloudUpdateButton"
                    width: 32
                    height: 32
                    enabled: !iEditor.pUpdating
                    color: iCloudMouse.pressed ? UiTheme.colors.primary50 : UiTheme.colors.primary70
                    border.color: UiTheme.colors.primary50
                    // Turns while the update runs.
                    Text {
                        objectName: "spinner"
                        anchors.centerIn: parent
                        text: "\u21bb"
                        color: UiTheme.colors.primary10
                        font: UiTheme.fonts.titleMedium
                        RotationAnimator on rotation {
                            running: iEditor.pUpdating
                            from: 0; to: 360; duration: 900
                            loops: Animation.Infinite
                            onStopped: parent.rotation = 0
                        }
                    }
                    MouseArea {
                        id: iCloudMouse
                        anchors.fill: parent
                        onClicked: {
                            var text = qsTr("The latest control schemes for this app are downloaded; they replace your own schemes of the same names.")
                            if (iEditor.pEnableSave)
                                text += " " + qsTr("Your unsaved changes will be lost.")
                            iEditor.fAsk("updatePrompt", qsTr("Update control schemes"), text, qsTr("Update"),
                                         iEditor.fUpdateFromCloud)
                        }
                    }
                }
                Rectangle {
                    objectName: "openFolderButton"
                    width: 32
                    height: 32
                    color: iFolderMouse.pressed ? UiTheme.colors.primary50 : UiTheme.colors.primary70
                    border.color: UiTheme.colors.primary50
                    // A folder: its tab and its body.
                    Rectangle {
                        x: 8; y: 10; width: 7; height: 3
                        color: UiTheme.colors.primary10
                    }
                    Rectangle {
                        x: 8; y: 12; width: 16; height: 11
                        color: UiTheme.colors.primary10
                    }
                    MouseArea { id: iFolderMouse; anchors.fill: parent; onClicked: kmmBackend.onOpenUserfilesFolderClick() }
                }
            }

            // Keyboard or gamepad bindings.
            Row {
                width: parent.width
                Repeater {
                    model: [qsTr("Keyboard"), qsTr("Gamepad")]
                    Rectangle {
                        objectName: index === 0 ? "keyboardTab" : "gamepadTab"
                        readonly property bool pSelected: iEditor.pGamepadTab === (index === 1)
                        width: parent.width / 2
                        height: 30
                        color: pSelected ? UiTheme.colors.accentNormal : UiTheme.colors.primary70
                        Text {
                            anchors.centerIn: parent
                            text: modelData
                            color: UiTheme.colors.primary10
                            font: UiTheme.fonts.buttonMedium
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: {
                                kmmBackend.gamepadTabSelected = index === 1
                                iEditor.pGamepadTab = kmmBackend.gamepadTabSelected
                            }
                        }
                    }
                }
            }
        }

        // The palette: drag a control type onto the game picture. It scrolls (wheel or bar) when the
        // window is too short to show every tile above Reset and Save.
        Flickable {
            id: iPaletteView
            objectName: "paletteView"
            anchors.top: iPanelTop.bottom
            anchors.topMargin: 12
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.bottom: iPanelButtons.top
            anchors.bottomMargin: 12
            clip: true
            contentWidth: width
            contentHeight: iPalette.height
            boundsBehavior: Flickable.StopAtBounds
            interactive: contentHeight > height
            // In the panel's right margin, so the tiles keep their width.
            ScrollBar.vertical: ScrollBar {
                objectName: "paletteScrollBar"
                parent: iPaletteView.parent
                anchors.top: iPaletteView.top
                anchors.bottom: iPaletteView.bottom
                anchors.left: iPaletteView.right
                anchors.leftMargin: 2
                width: 8
                padding: 1
                policy: iPaletteView.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            Grid {
                id: iPalette
                columns: 2
                spacing: 6
                width: iPaletteView.width
                Repeater {
                    model: iEditor.pPalette.length
                    Rectangle {
                        id: iTile
                        readonly property var pEntry: iEditor.pPalette[index]
                        objectName: "palette" + pEntry.type
                        width: (iPalette.width - iPalette.spacing) / 2
                        height: 56
                        color: iTileMouse.containsMouse && pEntry.ready ? UiTheme.colors.primary60 : UiTheme.colors.primary70
                        opacity: pEntry.ready ? 1 : 0.4
                        Image {
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 6
                            width: 22; height: 22
                            sourceSize: Qt.size(22, 22)
                            source: "qrc:/qrcAssets/" + iTile.pEntry.asset + ".svg"
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            anchors.bottom: parent.bottom
                            anchors.bottomMargin: 5
                            width: parent.width - 6
                            horizontalAlignment: Text.AlignHCenter
                            elide: Text.ElideRight
                            text: iTile.pEntry.label
                            color: UiTheme.colors.primary10
                            font: UiTheme.fonts.bodySmall
                        }
                        MouseArea {
                            id: iTileMouse
                            anchors.fill: parent
                            hoverEnabled: true
                            enabled: iTile.pEntry.ready
                            // A tile dragged up or down goes onto the game; it does not scroll the palette.
                            preventStealing: true
                            onPressed: {
                                var p = mapToItem(iEditor.contentItem, mouse.x, mouse.y)
                                iDragProxy.pIndex = index
                                iDragProxy.pLabel = iTile.pEntry.label
                                iDragProxy.x = p.x - iDragProxy.width / 2
                                iDragProxy.y = p.y - iDragProxy.height / 2
                            }
                            onPositionChanged: {
                                var p = mapToItem(iEditor.contentItem, mouse.x, mouse.y)
                                iDragProxy.x = p.x - iDragProxy.width / 2
                                iDragProxy.y = p.y - iDragProxy.height / 2
                                iDragProxy.visible = true
                                iDragProxy.Drag.active = true
                            }
                            onReleased: {
                                if (iDragProxy.Drag.active)
                                    iDragProxy.Drag.drop()
                                iDragProxy.Drag.active = false
                                iDragProxy.visible = false
                            }
                        }
                    }
                }
            }
        }

        // Reset and Save.
        Row {
            id: iPanelButtons
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 12
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            Repeater {
                model: [
                    { name: "resetButton", label: qsTr("Reset") },
                    { name: "saveButton", label: qsTr("Save") }
                ]
                Rectangle {
                    objectName: modelData.name
                    readonly property bool pSave: index === 1
                    width: (iPanel.width - 32) / 2
                    height: 32
                    enabled: pSave ? iEditor.pEnableSave : iEditor.pEnableReset
                    color: !enabled ? UiTheme.colors.primary50
                                    : pSave ? (iButtonMouse.pressed ? UiTheme.colors.accentClick : UiTheme.colors.accentNormal)
                                            : (iButtonMouse.pressed ? UiTheme.colors.primary50 : UiTheme.colors.primary70)
                    border.color: UiTheme.colors.primary50
                    Text {
                        anchors.centerIn: parent
                        text: modelData.label
                        color: parent.enabled ? UiTheme.colors.primary10 : UiTheme.colors.primary30
                        font: UiTheme.fonts.buttonMedium
                    }
                    MouseArea {
                        id: iButtonMouse
                        anchors.fill: parent
                        onClicked: {
                            if (pSave) {
                                iEditor.fSave()
                                return
                            }
                            iEditor.fAsk("resetPrompt", qsTr("Reset to default"),
                                         qsTr("This scheme goes back to the app's default controls; your changes to it are removed."),
                                         qsTr("Reset"), iEditor.fReset)
                        }
                    }
                }
            }
        }

        // Above Reset and Save, clear of the scheme row and its update button.
        UiToast {
            id: iToast
            objectName: "toast"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: iPanelButtons.top
            anchors.bottomMargin: 8
            pMaximumWidth: iPanel.width - 16
            z: 5
        }
    }

    // What is dragged from the palette.
    Rectangle {
        id: iDragProxy
        objectName: "dragProxy"
        property int pIndex: 0
        property string pLabel: ""
        visible: false
        width: 40; height: 40; radius: 20
        z: 10
        color: Qt.rgba(0.1, 0.56, 1, 0.6)
        Drag.dragType: Drag.Internal
        Drag.keys: ["kmmPalette"]
        Drag.hotSpot.x: width / 2
        Drag.hotSpot.y: height / 2
        Drag.source: iDragProxy
    }

    Component {
        id: iClosePromptComponent
        UiMessageDialog {
            id: iPrompt
            objectName: "closePrompt"
            pDialogType: UiDialogWindow.Simple
            title: qsTr("Unsaved changes")
            pDescription: qsTr("Would you like to save changes to the game controls and close?")
            onClosed: {
                if (iEditor.pClosePrompt === iPrompt)
                    iEditor.pClosePrompt = null
                iPrompt.destroy()
            }
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    DialogButtonModel {
                        pText: qsTr("Save changes")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.accent
                        onClicked: {
                            iPrompt.close()
                            iEditor.fAnswerClose(true)
                        }
                    },
                    DialogButtonModel {
                        pText: qsTr("Discard")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.tertiary
                        onClicked: {
                            iPrompt.close()
                            iEditor.fAnswerClose(false)
                        }
                    }
                ]
            }
        }
    }

    Component {
        id: iAskComponent
        UiMessageDialog {
            id: iAsk
            property string pAcceptText: ""
            signal confirmed()
            pDialogType: UiDialogWindow.Simple
            onClosed: iAsk.destroy()
            pButtonsList: DialogButtonModelList {
                pButtons: [
                    DialogButtonModel {
                        pText: iAsk.pAcceptText
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.accent
                        onClicked: {
                            iAsk.close()
                            iAsk.confirmed()
                        }
                    },
                    DialogButtonModel {
                        pText: qsTr("Cancel")
                        pSize: UiTheme.buttons.sizes.medium
                        pColor: UiTheme.buttons.colors.tertiary
                        onClicked: iAsk.close()
                    }
                ]
            }
        }
    }
}
