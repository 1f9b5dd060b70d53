// Black-and-white pass for the image region, fragment stage: the picture on
// texture unit 0 turned to its luminance (Rec. 601 weights), with the
// opacity of the current colour. The sampler needs no uniform: unit 0 is its
// default.
#version 120

uniform sampler2D picture;

varying vec2 texCoord;
varying vec4 tint;

void main()
{
    vec4 colour = texture2D(picture, texCoord) * tint;
    float luminance = dot(colour.rgb, vec3(0.299, 0.587, 0.114));
    gl_FragColor = vec4(vec3(luminance), colour.a);
}
