// Small helpers for tests of scene objects without a window.
#pragma once

#include <string>

#include <osg/Notify>
#include <osg/ref_ptr>
#include <tinyxml.h>

namespace harness {

// Collects the scene graph's warning-level (and more severe) lines while it
// lives; the standard handler is put back afterwards.
struct NotifyCapture {
    struct Handler : osg::NotifyHandler {
        std::string text;
        void notify(osg::NotifySeverity severity, const char* message) override
        {
            if (severity <= osg::WARN)
                text += message;
        }
    };
    osg::ref_ptr<Handler> handler = new Handler;
    NotifyCapture() { osg::setNotifyHandler(handler.get()); }
    ~NotifyCapture() { osg::setNotifyHandler(new osg::StandardNotifyHandler); }
    const std::string& text() const { return handler->text; }
};

// A parsed XML snippet; node() is its root element (a media element).
struct Xml {
    TiXmlDocument doc;
    explicit Xml(const std::string& text) { doc.Parse(text.c_str()); }
    const TiXmlNode* node() const { return doc.RootElement(); }
};

} // namespace harness
