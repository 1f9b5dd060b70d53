/*
 * Installs a swap callback on the viewer's window that copies a rectangle of the back buffer to
 * the screen instead of swapping. install() makes every check before it touches the window, then
 * hands over the display, window and entry point that each later present uses. The window size is
 * read afresh at each present.
 */
#include "control/partialPresent.h"

#include <cstring>

#include <osgViewer/Viewer>
#include <osgViewer/api/X11/GraphicsWindowX11>

#include "base/steppedFrames.h"

// GLX and Xlib last: their macros (None, Status, Bool) clash with the scene
// graph's names.
#include <GL/glx.h>

namespace {

bool hasExtension(const char* list, const char* name)
{
    if (!list)
        return false;
    const size_t length = std::strlen(name);
    // Only a whole word counts: a hit must start the list or follow a space, and end at a space or
    // the terminator. A longer name that merely begins with the wanted one is passed over and the
    // search resumes one character on.
    for (const char* at = std::strstr(list, name); at; at = std::strstr(at + 1, name))
        if ((at == list || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0'))
            return true;
    return false;
}

} // namespace

osg::ref_ptr<PartialPresent> PartialPresent::install(osgViewer::Viewer& viewer, SteppedFrames* stepped)
{
    osgViewer::Viewer::Windows windows;
    viewer.getWindows(windows, true);
    if (windows.size() != 1)
        return nullptr;
    auto* x11 = dynamic_cast<osgViewer::GraphicsWindowX11*>(windows.front());
    if (!x11 || !x11->getDisplay() || !x11->getWindow())
        return nullptr;
    Display* display = x11->getDisplay();
    const osg::GraphicsContext::Traits* traits = x11->getTraits();
    if (!traits || traits->width <= 0 || traits->height <= 0)
        return nullptr;
    // Asked before the address lookup, because glXGetProcAddress may return a non-null pointer
    // even for a function the display does not support.
    if (!hasExtension(glXQueryExtensionsString(display, traits->screenNum), "GLX_MESA_copy_sub_buffer"))
        return nullptr;
    auto copy = reinterpret_cast<CopySubBuffer>(
        glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
    if (!copy)
        return nullptr;

    osg::ref_ptr<PartialPresent> present = new PartialPresent;
    present->copy_ = copy;
    present->display_ = display;
    present->window_ = x11->getWindow();
    present->context_ = x11;
    present->rect_ = {0, 0, traits->width, traits->height};
    present->stepped_ = stepped;
    x11->setSwapCallback(present.get());
    return present;
}

int PartialPresent::width() const
{
    osg::ref_ptr<osg::GraphicsContext> context;
    // Once the window is gone the lock fails and the size is 0, which leaves nothing to copy.
    return context_.lock(context) && context->getTraits() ? context->getTraits()->width : 0;
}

int PartialPresent::height() const
{
    osg::ref_ptr<osg::GraphicsContext> context;
    return context_.lock(context) && context->getTraits() ? context->getTraits()->height : 0;
}

void PartialPresent::swapBuffersImplementation(osg::GraphicsContext*)
{
    if (stepped_) {
        // The picture is complete before the wait, so that the present
        // itself is quick at the instant.
        glFinish();
        stepped_->waitForTarget();
    }
    // Clipped to the present size, since the rectangle may have been set before the window shrank.
    const PixelRect shown = intersect(rect_, {0, 0, width(), height()});
    if (!shown.empty())
        copy_(display_, window_, shown.x, shown.y, shown.w, shown.h);
}
