// Video pass for the image region, vertex stage: hands on the texture
// coordinate through the region's texture matrix (fit crop and pan-and-zoom,
// in picture coordinates with v = 0 at the bottom) and the current colour (the
// material's, which carries the region's opacity).
#version 120

varying vec2 texCoord;
varying vec4 tint;

void main()
{
    texCoord = (gl_TextureMatrix[0] * gl_MultiTexCoord0).st;
    tint = gl_Color;
    gl_Position = ftransform();
}
