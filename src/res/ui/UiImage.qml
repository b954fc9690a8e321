// An image of the resource folder qrcAssets, named by asset name: "qrcAssets/" + asset + extn; no
// source at all for an empty asset. Drawn at half opacity while disabled.
import QtQuick 2.15

Image {
    id: iImage

    property string asset: ""
    property string extn: ".svg"
    property real pImageWidth: 0.0
    property real pImageHeight: 0.0
    // The interface scale factor of the configuration; 1 without the UI backend.
    readonly property real pScaleFactor: {
        if (typeof uiBackend === "undefined" || uiBackend === null)
            return 1.0
        var factor = parseFloat(uiBackend.confGetString("lkv.ui_scale_factor"))
        return isNaN(factor) || factor <= 0 ? 1.0 : factor
    }

    source: asset === "" ? "" : "qrcAssets/" + asset + extn
    fillMode: Image.PreserveAspectFit
    antialiasing: true
    cache: true
    // Loaded at the size it is drawn, so it needs no mipmaps: without them the image joins the scene
    // graph's shared texture atlas, and no mipmap chain is made on the GPU (which a software GL driver
    // does by compiling a shader for each texture at the window's first frame).
    mipmap: false
    // Loaded at the scale of the interface, then shown at its own size.
    sourceSize: status === Image.Ready ? Qt.size(pImageWidth, pImageHeight)
                                       : Qt.size(pImageWidth * pScaleFactor, pImageHeight * pScaleFactor)
    opacity: enabled ? 1.0 : 0.5
}
