// A soft glow around a rectangle: full colour inside, falling off smoothly over relativeSize of the
// texture towards each edge; spread pushes the opaque part outwards.
uniform highp float qt_Opacity;
uniform lowp vec4 color;
uniform highp float relativeSizeX;
uniform highp float relativeSizeY;
uniform highp float spread;
varying highp vec2 qt_TexCoord0;

void main() {
    highp float a = smoothstep(0.0, relativeSizeX, 0.5 - abs(0.5 - qt_TexCoord0.x))
                  * smoothstep(0.0, relativeSizeY, 0.5 - abs(0.5 - qt_TexCoord0.y));
    highp float m = clamp((a - spread) / (1.0 - 2.0 * spread), 0.0, 1.0);
    gl_FragColor = color * qt_Opacity * m * m;
}
