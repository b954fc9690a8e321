.pragma library
// A control's radius ("XRadius", a Tilt's "Radius") is a percent of the picture's width that the
// control spans from side to side: the key overlay's D-pad square and Rotate bar grow by that much,
// and the editor draws its ring that wide, so a control shows at one size in both.

// The radius in pixels, from the control's centre to its keys, on a picture `pictureWidth` pixels wide.
function fRadiusPixels(radius, pictureWidth) {
    return radius * pictureWidth / 200
}
