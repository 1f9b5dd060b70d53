#include "authoring/offscreenRender.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cstring>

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
    EGLContext context = EGL_NO_CONTEXT;
    osg::ref_ptr<osgViewer::GraphicsWindowEmbedded> window;

    ~Context()
    {
        if (display == EGL_NO_DISPLAY)
            return;
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context != EGL_NO_CONTEXT)
            eglDestroyContext(display, context);
        eglTerminate(display);
        eglReleaseThread();
    }

    // Mesa's surfaceless platform: a context without any window system.
    bool open(std::string& error)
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
        const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
        if (!hasExtension(extensions, "EGL_KHR_surfaceless_context")) {
            error = "EGL cannot make a context current without a surface (EGL_KHR_surfaceless_context)";
            return false;
        }
        // A config is only a formality here (nothing is drawn to a surface):
        // any OpenGL one, or none where EGL allows that.
        const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint found = 0;
        if (!eglChooseConfig(display, wanted, &config, 1, &found) || found < 1) {
            if (!hasExtension(extensions, "EGL_KHR_no_config_context")) {
                error = "EGL has no OpenGL configuration";
                return false;
            }
            config = nullptr; // EGL_NO_CONFIG_KHR
        }
        // A compatibility context (no attributes): the scene graph draws
        // with the fixed-function pipeline, as in the player's window.
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
        if (context == EGL_NO_CONTEXT) {
            error = "cannot create an OpenGL context (" + eglErrorText(eglGetError()) + ")";
            return false;
        }
        if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
            error = "cannot make the OpenGL context current (" + eglErrorText(eglGetError()) + ")";
            return false;
        }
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
        viewer_->setSceneData(nullptr);
        viewer_->releaseGLObjects();
        releaseFrameBuffer();
        viewer_ = nullptr;
    }
    context_.reset();
}

std::unique_ptr<OffscreenRenderer> OffscreenRenderer::create(int width, int height, int samples, std::string& error)
{
    std::unique_ptr<OffscreenRenderer> renderer(new OffscreenRenderer);
    renderer->context_.reset(new Context);
    if (!renderer->context_->open(error))
        return nullptr;

    renderer->description_ = "EGL surfaceless";
    if (const GLubyte* name = glGetString(GL_RENDERER))
        renderer->description_ += std::string(", ") + reinterpret_cast<const char*>(name);
    GLint maxRenderbuffer = 0, maxViewport[2] = {0, 0}, maxSamples = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE_EXT, &maxRenderbuffer);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, maxViewport);
    glGetIntegerv(GL_MAX_SAMPLES_EXT, &maxSamples);
    renderer->maxSize_ = std::min<int>(maxRenderbuffer, std::min(maxViewport[0], maxViewport[1]));
    renderer->samples_ = std::max(0, std::min(samples, static_cast<int>(maxSamples)));

    // The embedded window does nothing itself: the context is current already.
    renderer->context_->window = new osgViewer::GraphicsWindowEmbedded(0, 0, width, height);
    renderer->viewer_ = new osgViewer::Viewer;
    osgViewer::Viewer& viewer = *renderer->viewer_;
    viewer.setThreadingModel(osgViewer::Viewer::SingleThreaded);
    viewer.getCamera()->setGraphicsContext(renderer->context_->window.get());
    setupMasterCamera(*viewer.getCamera());
    viewer.realize();
    if (!viewer.isRealized()) {
        error = "the scene graph could not use the OpenGL context";
        return nullptr;
    }
    if (!renderer->setSize(width, height, error))
        return nullptr;
    return renderer;
}

osgViewer::Viewer& OffscreenRenderer::viewer()
{
    return *viewer_;
}

bool OffscreenRenderer::setSize(int width, int height, std::string& error)
{
    if (width == width_ && height == height_ && drawFbo_)
        return true;
    if (width < 1 || height < 1 || width > maxSize_ || height > maxSize_) {
        error = "a frame of " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels is beyond what the renderer draws (1 to " + std::to_string(maxSize_) + " pixels a side)";
        return false;
    }
    const int oldWidth = width_, oldHeight = height_;
    releaseFrameBuffer();
    if (!makeFrameBuffer(width, height, error)) {
        releaseFrameBuffer();
        if (oldWidth > 0) {
            std::string ignored;
            makeFrameBuffer(oldWidth, oldHeight, ignored);
        }
        return false;
    }
    context_->window->resized(0, 0, width, height);
    viewer_->getCamera()->setViewport(0, 0, width, height);
    return true;
}

bool OffscreenRenderer::makeFrameBuffer(int width, int height, std::string& error)
{
    osg::GLExtensions* gl = osg::GLExtensions::Get(context_->window->getState()->getContextID(), true);
    if (!gl || !gl->isFrameBufferObjectSupported || !gl->glBlitFramebuffer) {
        error = "the OpenGL context has no frame buffer objects";
        return false;
    }
    auto complete = [&](const char* what) {
        const GLenum status = gl->glCheckFramebufferStatus(GL_FRAMEBUFFER_EXT);
        if (status == GL_FRAMEBUFFER_COMPLETE_EXT)
            return true;
        char code[16];
        std::snprintf(code, sizeof code, "0x%04x", static_cast<unsigned>(status));
        error = std::string("cannot make the ") + what + " frame buffer of " + std::to_string(width) + " x " +
            std::to_string(height) + " pixels (status " + code + ")";
        return false;
    };

    // The single-sampled buffer that is read back.
    gl->glGenFramebuffers(1, &resolveFbo_);
    gl->glBindFramebuffer(GL_FRAMEBUFFER_EXT, resolveFbo_);
    gl->glGenRenderbuffers(1, &resolveColour_);
    gl->glBindRenderbuffer(GL_RENDERBUFFER_EXT, resolveColour_);
    gl->glRenderbufferStorage(GL_RENDERBUFFER_EXT, GL_RGBA8, width, height);
    gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_RENDERBUFFER_EXT, resolveColour_);
    if (samples_ == 0) {
        // Drawn into directly; it needs a depth buffer then.
        gl->glGenRenderbuffers(1, &drawDepth_);
        gl->glBindRenderbuffer(GL_RENDERBUFFER_EXT, drawDepth_);
        gl->glRenderbufferStorage(GL_RENDERBUFFER_EXT, GL_DEPTH24_STENCIL8_EXT, width, height);
        gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, drawDepth_);
        gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_STENCIL_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, drawDepth_);
        if (!complete("picture's"))
            return false;
        drawFbo_ = resolveFbo_;
    } else {
        if (!complete("picture's"))
            return false;
        gl->glGenFramebuffers(1, &drawFbo_);
        gl->glBindFramebuffer(GL_FRAMEBUFFER_EXT, drawFbo_);
        gl->glGenRenderbuffers(1, &drawColour_);
        gl->glBindRenderbuffer(GL_RENDERBUFFER_EXT, drawColour_);
        gl->glRenderbufferStorageMultisample(GL_RENDERBUFFER_EXT, samples_, GL_RGBA8, width, height);
        gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_RENDERBUFFER_EXT, drawColour_);
        gl->glGenRenderbuffers(1, &drawDepth_);
        gl->glBindRenderbuffer(GL_RENDERBUFFER_EXT, drawDepth_);
        gl->glRenderbufferStorageMultisample(GL_RENDERBUFFER_EXT, samples_, GL_DEPTH24_STENCIL8_EXT, width, height);
        gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, drawDepth_);
        gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER_EXT, GL_STENCIL_ATTACHMENT_EXT, GL_RENDERBUFFER_EXT, drawDepth_);
        if (!complete("multisampled"))
            return false;
    }
    gl->glBindRenderbuffer(GL_RENDERBUFFER_EXT, 0);
    // What the scene graph binds after a render-to-texture pass, as a
    // window's own frame buffer.
    context_->window->setDefaultFboId(drawFbo_);
    width_ = width;
    height_ = height;
    return true;
}

void OffscreenRenderer::releaseFrameBuffer()
{
    if (!context_ || !context_->window)
        return;
    osg::GLExtensions* gl = osg::GLExtensions::Get(context_->window->getState()->getContextID(), true);
    if (gl && gl->isFrameBufferObjectSupported) {
        gl->glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
        for (GLuint* buffer : {&drawColour_, &drawDepth_, &resolveColour_})
            if (*buffer)
                gl->glDeleteRenderbuffers(1, buffer);
        if (drawFbo_ && drawFbo_ != resolveFbo_)
            gl->glDeleteFramebuffers(1, &drawFbo_);
        if (resolveFbo_)
            gl->glDeleteFramebuffers(1, &resolveFbo_);
    }
    drawColour_ = drawDepth_ = resolveColour_ = drawFbo_ = resolveFbo_ = 0;
    context_->window->setDefaultFboId(0);
    width_ = height_ = 0;
}

osg::ref_ptr<osg::Image> OffscreenRenderer::drawFrame(double simulationTime)
{
    osg::GLExtensions* gl = osg::GLExtensions::Get(context_->window->getState()->getContextID(), true);
    gl->glBindFramebuffer(GL_FRAMEBUFFER_EXT, drawFbo_);
    viewer_->frame(simulationTime);

    if (drawFbo_ != resolveFbo_) {
        gl->glBindFramebuffer(GL_READ_FRAMEBUFFER_EXT, drawFbo_);
        gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER_EXT, resolveFbo_);
        gl->glBlitFramebuffer(0, 0, width_, height_, 0, 0, width_, height_, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    gl->glBindFramebuffer(GL_FRAMEBUFFER_EXT, resolveFbo_);
    glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->readPixels(0, 0, width_, height_, GL_RGB, GL_UNSIGNED_BYTE);
    gl->glBindFramebuffer(GL_FRAMEBUFFER_EXT, drawFbo_);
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
