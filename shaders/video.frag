// Video pass for the image region, fragment stage: a 4:2:0 video picture from
// its planes (Y on unit 0, one byte a pixel; U and V interleaved on unit 1 as
// luminance and alpha; top rows first) turned into RGB by the stream's matrix and range, times
// the current colour (the region's opacity); in black and white (Rec. 601
// weights, as shaders/bw.frag) when `monochrome` is set.
//
// The colours are those libswscale gives for the picture: each chroma sample
// stands for its 2 x 2 pixels, and between pixels the result is bilinear over
// those pixels' colours. Since the conversion is affine, that equals
// converting bilinear luma and chroma that is replicated per 2 x 2 block and
// then filtered: the chroma coordinate below stays on a chroma texel's centre
// between the two pixels it covers and moves across to the next one between
// pixels that belong to different chroma samples.
#version 120

uniform sampler2D lumaPlane; // unit 0, the default
uniform sampler2D chromaPlane; // unit 1
uniform mat3 yuvToRgb; // rgb = yuvToRgb * (yuv - yuvOffset); column i: input i's weights
uniform vec3 yuvOffset;
uniform vec2 lumaSize; // pixels
uniform vec2 chromaSize; // pixels
uniform bool monochrome;

varying vec2 texCoord;
varying vec4 tint;

void main()
{
    // Picture coordinates count from the bottom, the planes from the top.
    vec2 at = vec2(texCoord.x, 1.0 - texCoord.y);
    float y = texture2D(lumaPlane, at).r;

    vec2 pixel = at * lumaSize - 0.5; // between the centres of pixels i and i + 1
    vec2 i = floor(pixel);
    vec2 block = floor(i * 0.5);
    vec2 second = i - 2.0 * block; // 1 where pixel i is the second of its block
    vec2 chroma = (block + 0.5 + second * (pixel - i)) / chromaSize;
    vec2 uv = texture2D(chromaPlane, chroma).ra;

    vec3 rgb = clamp(yuvToRgb * (vec3(y, uv) - yuvOffset), 0.0, 1.0);
    vec4 colour = vec4(rgb, 1.0) * tint;
    if (monochrome)
        colour.rgb = vec3(dot(colour.rgb, vec3(0.299, 0.587, 0.114)));
    gl_FragColor = colour;
}
