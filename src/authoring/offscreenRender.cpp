#include "authoring/offscreenRender.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <osg/GLExtensions>
#include <osg/GraphicsContext>
#include <osgDB/Registry>
#include <osgViewer/GraphicsWindow>
#include <osgViewer/Viewer>

#include "base/viewerSetup.h"

namespace {

bool hasExtension(const char* list, const char* name)
{
    if (!list)
        return false;
    const size_t length = std::strlen(name);
    for (const char* at = std::strstr(list, name); at; at = std::strstr(at + length, name))
        if ((at == list || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0'))
            return true;
    return false;
}

std::string eglErrorText(EGLint code)
{
    char text[32];
    std::snprintf(text, sizeof text, "EGL error 0x%04x", static_cast<unsigned>(code));
    return text;
}

} // namespace

struct OffscreenRenderer::Context {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    int surfaceWidth = 0, surfaceHeight = 0;
    osg::ref_ptr<osgViewer::GraphicsWindowEmbedded> window;

    ~Context()
    {
        if (display == EGL_NO_DISPLAY)
            return;
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (surface != EGL_NO_SURFACE)
            eglDestroySurface(display, surface);
        if (context != EGL_NO_CONTEXT)
            eglDestroyContext(display, context);
        eglTerminate(display);
        eglReleaseThread();
    }

    // Mesa's surfaceless platform: a context without any window system.
    int samples_ = 0; // of the configuration chosen

    bool open(int samples, std::string& error)
    {
        const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getPlatformDisplay || !hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
            error = "EGL has no surfaceless platform (EGL_MESA_platform_surfaceless; install libegl-mesa0)";
            return false;
        }
        display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
            error = "cannot open EGL's surfaceless display (" + eglErrorText(eglGetError()) + ")";
            display = EGL_NO_DISPLAY;
            return false;
        }
        if (!eglBindAPI(EGL_OPENGL_API)) {
            error = "EGL offers no desktop OpenGL (" + eglErrorText(eglGetError()) + ")";
            return false;
        }
        // What the player's window has: 8 bits for each colour and alpha
        // (not 10: blending would round otherwise), 24 of depth, 8 of
        // stencil, and the samples it asks for.
        const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLConfig configs[256];
        EGLint found = 0;
        eglChooseConfig(display, wanted, configs, 256, &found);
        auto attribute = [&](EGLConfig c, EGLint name) {
            EGLint value = -1;
            eglGetConfigAttrib(display, c, name, &value);
            return value;
        };
        // The fewest samples that are at least those asked for, as a window
        // gets them; else the most there are.
        EGLint chosen = -1;
        for (EGLint i = 0; i < found; ++i) {
            const EGLConfig c = configs[i];
            if (attribute(c, EGL_RED_SIZE) != 8 || attribute(c, EGL_GREEN_SIZE) != 8 ||
                attribute(c, EGL_BLUE_SIZE) != 8 || attribute(c, EGL_ALPHA_SIZE) != 8 ||
                attribute(c, EGL_DEPTH_SIZE) != 24 || attribute(c, EGL_STENCIL_SIZE) != 8)
                continue;
            const EGLint has = attribute(c, EGL_SAMPLES);
            const bool better = chosen < 0 || (has >= samples ? chosen < samples || has < chosen : has > chosen);
            if (better) {
                config = c;
                chosen = has;
            }
        }
        if (!config) {
            error = "EGL has no OpenGL configuration for off-screen pictures of 8 bits a colour";
            return false;
        }
        samples_ = chosen;
        // A compatibility context (no attributes): the scene graph draws
        // with the fixed-function pipeline, as in the player's window.
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
        if (context == EGL_NO_CONTEXT) {
            error = "cannot create an OpenGL context (" + eglErrorText(eglGetError()) + ")";
            return false;
        }
        return true;
    }

    // A pbuffer of `width` x `height` pixels, made current (the one before
    // goes). False, with the old one kept, when it cannot be made.
    bool makeSurface(int width, int height, std::string& error)
    {
        const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        EGLSurface made = eglCreatePbufferSurface(display, config, size);
        if (made == EGL_NO_SURFACE || !eglMakeCurrent(display, made, made, context)) {
            error = "cannot make an off-screen picture of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels (" + eglErrorText(eglGetError()) + ")";
            if (made != EGL_NO_SURFACE)
                eglDestroySurface(display, made);
            if (surface != EGL_NO_SURFACE)
                eglMakeCurrent(display, surface, surface, context);
            return false;
        }
        if (surface != EGL_NO_SURFACE)
            eglDestroySurface(display, surface);
        surface = made;
        surfaceWidth = width;
        surfaceHeight = height;
        return true;
    }
};

OffscreenRenderer::OffscreenRenderer() = default;

OffscreenRenderer::~OffscreenRenderer()
{
    if (!context_)
        return;
    // The scene graph releases its GL objects while the context is current.
    if (viewer_) {
        if (resolveFbo_) {
            osg::GLExtensions* gl = osg::GLExtensions::Get(context_->window->getState()->getContextID(), true);
            gl->glDeleteFramebuffers(1, &resolveFbo_);
            gl->glDeleteRenderbuffers(1, &resolveColour_);
        }
        viewer_->setSceneData(nullptr);
        viewer_->releaseGLObjects();
        viewer_ = nullptr;
    }
    context_.reset();
}

std::unique_ptr<OffscreenRenderer> OffscreenRenderer::create(int width, int height, int samples, std::string& error)
{
    std::unique_ptr<OffscreenRenderer> renderer(new OffscreenRenderer);
    renderer->context_.reset(new Context);
    Context& context = *renderer->context_;
    if (!context.open(samples, error))
        return nullptr;
    EGLint maxWidth = 0, maxHeight = 0;
    eglGetConfigAttrib(context.display, context.config, EGL_MAX_PBUFFER_WIDTH, &maxWidth);
    eglGetConfigAttrib(context.display, context.config, EGL_MAX_PBUFFER_HEIGHT, &maxHeight);
    renderer->maxSize_ = std::max(1, std::min<int>(maxWidth, maxHeight));
    renderer->samples_ = context.samples_;
    if (!renderer->setSize(width, height, error))
        return nullptr;

    renderer->description_ = "EGL surfaceless";
    if (const GLubyte* name = glGetString(GL_RENDERER))
        renderer->description_ += std::string(", ") + reinterpret_cast<const char*>(name);

    // The embedded window does nothing itself: the context is current already.
    context.window = new osgViewer::GraphicsWindowEmbedded(0, 0, width, height);
    renderer->viewer_ = new osgViewer::Viewer;
    osgViewer::Viewer& viewer = *renderer->viewer_;
    viewer.setThreadingModel(osgViewer::Viewer::SingleThreaded);
    viewer.getCamera()->setGraphicsContext(context.window.get());
    viewer.getCamera()->setViewport(0, 0, width, height);
    setupMasterCamera(*viewer.getCamera());
    viewer.realize();
    if (!viewer.isRealized()) {
        error = "the scene graph could not use the OpenGL context";
        return nullptr;
    }
    return renderer;
}

void OffscreenRenderer::release()
{
    eglMakeCurrent(context_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglReleaseThread();
}

bool OffscreenRenderer::makeCurrent()
{
    return eglMakeCurrent(context_->display, context_->surface, context_->surface, context_->context) == EGL_TRUE;
}

osgViewer::Viewer& OffscreenRenderer::viewer()
{
    return *viewer_;
}

bool OffscreenRenderer::setSize(int width, int height, std::string& error)
{
    if (width < 1 || height < 1 || width > maxSize_ || height > maxSize_) {
        error = "a frame of " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels is beyond what the renderer draws (1 to " + std::to_string(maxSize_) + " pixels a side)";
        return false;
    }
    // A smaller frame is drawn into the corner of the picture there is (the
    // same pixels as in a picture of its own size): no new buffers, no memory
    // to clear again.
    if (width > context_->surfaceWidth || height > context_->surfaceHeight) {
        if (!context_->makeSurface(std::max(width, context_->surfaceWidth),
                                   std::max(height, context_->surfaceHeight), error))
            return false;
    }
    width_ = width;
    height_ = height;
    if (context_->window) {
        context_->window->resized(0, 0, width, height);
        viewer_->getCamera()->setViewport(0, 0, width, height);
    }
    return true;
}

bool OffscreenRenderer::resolveInto(int width, int height)
{
    // One frame buffer object of the picture's size, kept for every frame
    // that fits it.
    osg::GLExtensions* gl = osg::GLExtensions::Get(context_->window->getState()->getContextID(), true);
    if (!gl || !gl->isFrameBufferObjectSupported || !gl->glBlitFramebuffer)
        return false;
    if (!resolveFbo_ || resolveWidth_ < width || resolveHeight_ < height) {
        if (resolveFbo_) {
            gl->glDeleteFramebuffers(1, &resolveFbo_);
            gl->glDeleteRenderbuffers(1, &resolveColour_);
        }
        resolveWidth_ = context_->surfaceWidth;
        resolveHeight_ = context_->surfaceHeight;
        gl->glGenFramebuffers(1, &resolveFbo_);
        gl->glBindFramebuffer(GL_FRAMEBUFFER_EXT, resolveFbo_);
        gl->glGenRenderbuffers(1, &resolveColour_);
        gl->glBindRenderbuffer(GL_RENDERBUFFER_EXT, resolveColour_);
        gl->glRenderbufferStorage(GL_RENDERBUFFER_EXT, GL_RGBA8, resolveWidth_, resolveHeight_);
        gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_RENDERBUFFER_EXT,
                                      resolveColour_);
        gl->glBindRenderbuffer(GL_RENDERBUFFER_EXT, 0);
        if (gl->glCheckFramebufferStatus(GL_FRAMEBUFFER_EXT) != GL_FRAMEBUFFER_COMPLETE_EXT) {
            gl->glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
            return false;
        }
    }
    gl->glBindFramebuffer(GL_READ_FRAMEBUFFER_EXT, 0);
    gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER_EXT, resolveFbo_);
    gl->glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl->glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    gl->glBindFramebuffer(GL_READ_FRAMEBUFFER_EXT, resolveFbo_);
    glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
    return true;
}

osg::ref_ptr<osg::Image> OffscreenRenderer::drawFrame(double simulationTime)
{
    viewer_->frame(simulationTime);

    // The frame lies at the bottom left of the picture. A multisampled one
    // is resolved first, as a window's is when it is shown (reading it
    // directly gives one sample a pixel).
    const bool resolved = samples_ > 0 && resolveInto(width_, height_);
    if (!resolved)
        glReadBuffer(GL_BACK);
    // Read as RGBA, the buffer's own layout (a plain copy; RGB would take
    // the driver's slow conversion), and dropped to RGB here.
    std::vector<unsigned char> rgba(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    if (resolved) {
        osg::GLExtensions* gl = osg::GLExtensions::Get(context_->window->getState()->getContextID(), true);
        gl->glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    }
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width_, height_, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    unsigned char* to = image->data();
    const size_t pixels = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    for (size_t i = 0; i < pixels; ++i) {
        to[3 * i] = rgba[4 * i];
        to[3 * i + 1] = rgba[4 * i + 1];
        to[3 * i + 2] = rgba[4 * i + 2];
    }
    return image;
}

bool writePng(const osg::Image& image, const std::string& path, std::string& error)
{
    osgDB::ReaderWriter* writer = osgDB::Registry::instance()->getReaderWriterForExtension("png");
    if (!writer) {
        error = "the scene graph has no PNG writer (its png plugin is missing)";
        return false;
    }
    // A quick compression: a frame of a show is written in a tenth of the
    // time the default level takes, for a file a little larger.
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options("PNG_COMPRESSION 1");
    const osgDB::ReaderWriter::WriteResult result = writer->writeImage(image, path, options.get());
    if (!result.success()) {
        error = result.message().empty() ? "cannot write " + path : result.message();
        return false;
    }
    return true;
}
