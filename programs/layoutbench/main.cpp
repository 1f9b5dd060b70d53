// layoutbench: the region bench. Shows the fixed bench scene (benchScene.h)
// full screen until Escape, its frames spaced to at most SMILPLAY_MAX_FPS.
#include <string>

#include <osgDB/FileUtils>
#include <osgViewer/Viewer>
#include <osgViewer/ViewerEventHandlers>

#include "base/commandLine.h"
#include "base/displayInfo.h"
#include "base/frameLoop.h"
#include "base/installPaths.h"
#include "base/output.h"
#include "base/settings.h"
#include "base/viewerSetup.h"
#include "layoutbench/benchScene.h"
#include "media/mediaLoader.h"

// Each return gives 0, also without a display or when no window opens, so the exit status does not
// tell whether the scene was shown.
int main(int argc, char** argv)
{
    const std::string usage = std::string("usage: layoutbench\n"
                                          "Shows the fixed bench scene of image and model regions full screen until "
                                          "Escape.\n"
                                          "  --help     this text\n"
                                          "  --version  the program's version\n") +
        settingsHelp(kLayoutbench);
    // Any other argument is ignored.
    if (printInfoOption(argc, argv, "layoutbench", usage.c_str(), {}))
        return 0;
    const Settings settings = readSettings(kLayoutbench);
    for (const std::string& line : settings.problems)
        writeLine(line);
    // Media settings and search paths come before createBenchScene(), which already hands the
    // regions their files.
    setMediaSettings(settings.media);
    setupResourcePaths();
    // The relative example paths resolve from any working directory.
    osgDB::getDataFilePathList().push_back(dataDirectory());

    osg::ref_ptr<osgViewer::Viewer> viewer = new osgViewer::Viewer;
    // Update, cull and draw then run one after another on this thread inside frame(), so no draw
    // overlaps the next update of the scene.
    viewer->setThreadingModel(osgViewer::Viewer::SingleThreaded);
    // Checked before the screen is asked for its size.
    if (!windowingSystemAvailable())
        return 0;

    unsigned int width = 0, height = 0;
    // The scene is laid out for this size, so it must be known before createBenchScene() is
    // called.
    screenResolution(width, height);
    printLine("display:", width, " ", height);

    setupMasterCamera(*viewer->getCamera());
    viewer->setSceneData(createBenchScene(width, height).get());
    // OSG's on-screen frame statistics, switched with the "s" key by default.
    viewer->addEventHandler(new osgViewer::StatsHandler);

    FramePacer pacer(settings.maxFrameRate);
    if (!openWindows(*viewer))
        return 0;
    // OSG's viewer sets done() on Escape by default. The wait comes after the frame, so the first
    // picture is not held back.
    while (!viewer->done()) {
        viewer->frame();
        pacer.waitForNextFrame();
    }
    return 0;
}
