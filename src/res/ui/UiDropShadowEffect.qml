// A soft glow of `color` around this item's rectangle, drawn by a shader item larger than it by the
// glow and corner radii on every side. With `cached` the glow is drawn once into a texture.
import QtQuick 2.15

Item {
    id: iEffect

    property bool cached: false
    property color color: UiTheme.colors.primary100
    property real glowRadius: 0.0
    property real spread: 0.0
    property real cornerRadius: glowRadius

    ShaderEffectSource {
        anchors.fill: iGlow
        sourceItem: iGlow
        hideSource: visible
        live: true
        smooth: true
        visible: iEffect.cached
    }

    ShaderEffect {
        id: iGlow

        readonly property real relativeSizeX: ((1.0 - iEffect.spread) * (1.0 - iEffect.spread) * iEffect.glowRadius
                                               + 2.0 * iEffect.cornerRadius) / width
        readonly property real relativeSizeY: relativeSizeX * width / height
        readonly property real spread: iEffect.spread / 2.0
        readonly property color color: iEffect.color

        anchors.centerIn: parent
        width: parent.width + 2 * iEffect.glowRadius + 2 * iEffect.cornerRadius
        height: parent.height + 2 * iEffect.glowRadius + 2 * iEffect.cornerRadius
        fragmentShader: "qrc:/shaders/rectangularglow.frag"
    }
}
