// The model region without a window: item timing, the model switch schedule,
// the camera placement, the model markup (part wrapping, keys, named nodes)
// and the render state of the quad and the render camera.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <osg/BlendFunc>
#include <osg/Material>
#include <osg/Notify>
#include <osg/PositionAttitudeTransform>
#include <tinyxml.h>

#include "media/mediaLoader.h"
#include "regions/cameraCallback.h"
#include "regions/smilRegion3D.h"
#include "sceneTestUtil.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// These tests step a region frame by frame and look at each switch at once:
// every item is read when it is asked for instead of on the worker pool.
const bool kReadAtOnce = (WorkerPool::instance().setSynchronous(true), true);

// The model file that the tests here load. They rely on its node names and on the group color_bars
// having four children, so editing the file can break them.
const std::string kBars = std::string(SMIL_SOURCE_DIR) + "/examples/models/color_bars.osg";

using harness::NotifyCapture;

// A parsed XML snippet whose top-level elements are the test's media elements.
struct Xml {
    // Owns the elements that element() hands out; the pointers are valid as long as this object
    // lives.
    TiXmlDocument doc;
    explicit Xml(const std::string& text)
    {
        doc.Parse(text.c_str());
        EXPECT_FALSE(doc.Error()) << doc.ErrorDesc();
    }
    // Walks the siblings from the first top-level element and returns null when the index is past
    // the last one.
    const TiXmlElement* element(int index = 0) const
    {
        const TiXmlElement* e = doc.FirstChildElement();
        for (int i = 0; e && i < index; ++i)
            e = e->NextSiblingElement();
        return e;
    }
};

using TimingKeys = std::vector<std::pair<double, float>>;

// Flattens the timing track into (time, counter) pairs that can be compared as a whole. A region
// that has no key container yet gives an empty list.
TimingKeys timingKeys(SmilRegion3D& region)
{
    TimingKeys out;
    if (auto* keys = region.getTimingSampler()->getKeyframeContainerTyped())
        for (const auto& k : *keys)
            out.emplace_back(k.getTime(), k.getValue());
    return out;
}

// Lists just the times, duplicates included, because the repeated keys at the start of a track are
// part of what the tests check. The container must not be null.
std::vector<double> keyTimes(const osgAnimation::Vec3KeyframeContainer* keys)
{
    std::vector<double> out;
    for (const auto& k : *keys)
        out.push_back(k.getTime());
    return out;
}

// Number of position-attitude transforms in a subgraph.
int countMovers(osg::Node* node)
{
    // Counts the node itself, then adds its children's subgraphs. A node reached through two
    // parents counts once for each path. The starting node must not be null.
    int n = dynamic_cast<osg::PositionAttitudeTransform*>(node) ? 1 : 0;
    if (osg::Group* g = node->asGroup())
        for (unsigned int i = 0; i < g->getNumChildren(); ++i)
            n += countMovers(g->getChild(i));
    return n;
}

// Recovers the eye position from the view matrix in force, so the tests see where the camera
// really stands and not merely what the callback has stored.
osg::Vec3 eyeOf(osg::Camera* camera)
{
    osg::Vec3 eye, centre, up;
    camera->getViewMatrixAsLookAt(eye, centre, up);
    return eye;
}

// Compares by distance instead of component by component. The tolerance of 1e-3 leaves room for
// the float error of taking an eye position back out of a view matrix.
void expectNear(const osg::Vec3& a, const osg::Vec3& b, const char* what)
{
    EXPECT_NEAR((a - b).length(), 0.0, 1e-3) << what << ": (" << a.x() << ", " << a.y() << ", " << a.z() << ") vs ("
                                             << b.x() << ", " << b.y() << ", " << b.z() << ")";
}

// The region is returned without a getTransform call, so it knows no display size. Tests that use
// it therefore see the 1024 x 1024 start texture and a camera aspect of 1, although the layout
// size is 40 x 30 percent.
osg::ref_ptr<SmilRegion3D> makeRegion()
{
    return new SmilRegion3D(10, 10, 40, 30, 1, "m3d");
}

// ---------------------------------------------------------------------------

TEST(SmilRegion3D, TimingKeysPerItem)
{
    struct Item {
        // The second argument of parse: the time in seconds at which the item's slot starts, to
        // which the item's own begin is added.
        double slot;
        std::string xml;
    };
    struct Case {
        const char* name;
        std::vector<Item> items;
        // The expected (time, counter) pairs. The counter goes up by one where an item ends. In
        // the third case the first item starts at 5 + 1 = 6 and ends at 10 with counter 1; the
        // second starts at 10 and ends at 12 with counter 2.
        TimingKeys keys;
        size_t mediaItems;
    };
    const Case cases[] = {
        {"first slot at 0: no hold key", {{0, "<model src='a.osg' dur='4'/>"}}, {{0, 0}, {4, 1}}, 1},
        {"first slot after 0 holds the counter at 0 until it starts",
         {{5, "<model src='a.osg' dur='4'/>"}},
         {{0, 0}, {5, 0}, {9, 1}},
         1},
        {"begin delays the item inside its slot; only the first item gets a hold key",
         {{5, "<model src='a.osg' begin='1' dur='4'/>"}, {10, "<model src='b.osg' dur='2'/>"}},
         {{0, 0}, {6, 0}, {10, 1}, {12, 2}},
         2},
        {"an item without src is no item: the next one is the first",
         {{0, "<model dur='4'/>"}, {4, "<model src='b.osg' dur='2'/>"}},
         {{0, 0}, {4, 0}, {6, 1}},
         1},
    };
    for (const Case& c : cases) {
        osg::ref_ptr<SmilRegion3D> region = makeRegion();
        // The documents are kept until the case is done, as parse is given pointers into them.
        // Holding them by unique_ptr keeps each Xml at its address while the vector grows.
        std::vector<std::unique_ptr<Xml>> docs;
        for (const Item& item : c.items) {
            docs.push_back(std::make_unique<Xml>(item.xml));
            region->parse(docs.back()->element(), item.slot);
        }
        EXPECT_EQ(timingKeys(*region), c.keys) << c.name;
        EXPECT_EQ(region->getMediaItems().size(), c.mediaItems) << c.name;
        // The duration is the time of the last key, which is the end of the last item and not the
        // sum of the item lengths.
        EXPECT_FLOAT_EQ(region->getDuration(), static_cast<float>(c.keys.back().first)) << c.name;
    }
}

TEST(SmilRegion3D, ParseReportsEachItem)
{
    // Has to exist before the calls to parse, because it picks up what is logged from then on.
    NotifyCapture log;
    osg::ref_ptr<SmilRegion3D> region = makeRegion();
    Xml xml("<model src='a.osg' begin='1.5' dur='4'/><model src='dir/b.osg' dur='2'/>");
    region->parse(xml.element(0), 5.0);
    region->parse(xml.element(1), 10.5);
    // The time in the line is the item's start, slot plus begin: 5 + 1.5 = 6.5. The key that
    // advances the counter lies at the item's end, 10.5, which is also where the second item's
    // slot starts.
    EXPECT_THAT(log.text(), HasSubstr("adding model:a.osg at keyframe time: 6.5 id: 0\n"));
    EXPECT_THAT(log.text(), HasSubstr("adding model:dir/b.osg at keyframe time: 10.5 id: 1\n"));
}

TEST(SmilRegion3D, ModelsSwitchAtItemEndsAndNotBeforeTheFirstStarts)
{
    NotifyCapture log;
    osg::ref_ptr<SmilRegion3D> region = makeRegion();
    const std::string missing = "/nonexistent/dir/none.osg";
    Xml xml("<model src='" + kBars + "' dur='4'/><model src='" + missing + "' dur='4'/>");
    // Together the two items give the keys (0, 0), (5, 0), (9, 1) and (13, 2). The flat stretch up
    // to 5 s is what holds back the first model.
    region->parse(xml.element(0), 5.0);
    region->parse(xml.element(1), 9.0);
    region->start();
    // Fetched once and used across the switches: a switch replaces the children of this transform
    // and leaves the transform itself in place.
    osg::MatrixTransform* root = region->getModelTransform();

    region->update(0.1);
    region->update(4.9);
    EXPECT_EQ(root->getNumChildren(), 0u) << "no model before its slot starts at 5 s";
    EXPECT_THAT(log.text(), Not(HasSubstr("loading Model:")));

    region->update(5.1);
    ASSERT_EQ(root->getNumChildren(), 1u);
    // Finding a named bar below the root proves that the file's contents arrived, not just an
    // empty placeholder.
    EXPECT_NE(region->findNamedNode("bar_red", root), nullptr);
    EXPECT_THAT(log.text(), HasSubstr("loading Model:" + kBars + "\n"));
    // The value counts the models taken so far, so it reads 1 while the first item, index 0, is
    // shown.
    EXPECT_EQ(region->getCurrentItem(), 1u);

    // The second model cannot be read: an empty model, a finite camera, and
    // the counter advances as usual.
    region->update(9.1);
    EXPECT_THAT(log.text(), HasSubstr("loading failed!" + missing + "\n"));
    ASSERT_EQ(root->getNumChildren(), 1u);
    EXPECT_EQ(region->findNamedNode("bar_red", root), nullptr);
    // A failed read still puts a group under the root, but one without children, so the previous
    // model does not stay visible in the failed item's slot.
    EXPECT_EQ(root->getChild(0)->asGroup()->getNumChildren(), 0u);
    // An empty model offers no real bounding sphere to aim at. This check fails if such a bound
    // leaves NaN entries in the view matrix.
    EXPECT_TRUE(region->getCamera()->getViewMatrix().valid());
    EXPECT_EQ(region->getCurrentItem(), 2u);

    // After the last item the last model stays.
    const size_t lines = log.text().size();
    // Both times lie after the last key at 13 s. A log of unchanged length shows that no further
    // load was tried, neither past the end of the list nor of the last item again.
    region->update(14.0);
    region->update(20.0);
    EXPECT_EQ(log.text().size(), lines);

    // Stopped: nothing switches any more.
    region->stop();
    // The time jumps back to the start. A region still running would have a reason to schedule
    // again; a stopped one must leave the counter where it is.
    region->update(0.1);
    EXPECT_EQ(region->getCurrentItem(), 2u);
}

TEST(SmilRegion3D, UpdateFadesThroughTheMaterial)
{
    osg::ref_ptr<SmilRegion3D> region = makeRegion();
    Xml xml("<model src='" + kBars + "' dur='10'/>");
    region->parse(xml.element(), 0.0); // default fades: 0 -> 1 over 0..1 s, 1 -> 0 over 9..10 s
    region->start();
    // In contrast to the plain surface region, this one has a material from construction on, and
    // the fades are written there.
    auto* material = dynamic_cast<osg::Material*>(region->getStateSet()->getAttribute(osg::StateAttribute::MATERIAL));
    ASSERT_NE(material, nullptr);
    // The three times fall in the fade-in, the steady part and the fade-out. At 9.75 s a quarter
    // of the last second is left, hence 0.25.
    for (auto [time, alpha] : {std::pair{0.5, 0.5f}, {5.0, 1.0f}, {9.75, 0.25f}}) {
        region->update(time);
        EXPECT_NEAR(material->getDiffuse(osg::Material::FRONT).a(), alpha, 1e-5) << "at " << time;
        EXPECT_NEAR(material->getDiffuse(osg::Material::BACK).a(), alpha, 1e-5) << "at " << time;
    }
}

TEST(SmilRegion3D, RenderTargetAndQuadState)
{
    osg::ref_ptr<SmilRegion3D> region = makeRegion();
    osg::Camera* camera = region->getCamera();
    osg::Texture2D* tex = region->getRenderTexture();
    // The start size, in force until getTransform tells the region its display and with it the
    // rectangle to cover.
    EXPECT_EQ(tex->getTextureWidth(), 1024);
    EXPECT_EQ(tex->getTextureHeight(), 1024);
    EXPECT_EQ(tex->getInternalFormat(), GLint(GL_RGBA));
    EXPECT_EQ(camera->getRenderTargetImplementation(), osg::Camera::FRAME_BUFFER_OBJECT);
    EXPECT_EQ(camera->getRenderOrder(), osg::Camera::PRE_RENDER);
    // The at() call throws when the camera has no colour attachment, so a missing texture fails
    // the test here instead of comparing equal to something empty.
    EXPECT_EQ(camera->getBufferAttachmentMap().at(osg::Camera::COLOR_BUFFER)._texture.get(), tex);
    EXPECT_EQ(camera->getClearColor(), osg::Vec4(0, 0, 0, 0)) << "no model renders transparent";
    // The mode value can carry override and protected flags beside the on bit, so the on bit is
    // masked out rather than the whole value compared with OFF.
    EXPECT_EQ(camera->getStateSet()->getMode(GL_LIGHTING) & osg::StateAttribute::ON, 0u);
    ASSERT_EQ(camera->getNumChildren(), 1u);
    // The model root hangs directly below the render camera. An item that animates the whole model
    // later puts one more transform between the two.
    EXPECT_EQ(camera->getChild(0), region->getModelTransform());
    EXPECT_NE(region->getCameraCallback(), nullptr);

    // The quad shows the texture; its colour is the material's, which must be
    // white so that it does not dim the model (the default 0.8 grey would).
    osg::StateSet* ss = region->getStateSet();
    EXPECT_EQ(ss->getTextureAttribute(0, osg::StateAttribute::TEXTURE), tex);
    auto* material = dynamic_cast<osg::Material*>(ss->getAttribute(osg::StateAttribute::MATERIAL));
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->getDiffuse(osg::Material::FRONT_AND_BACK), osg::Vec4(1, 1, 1, 1));
    EXPECT_EQ(material->getAmbient(osg::Material::FRONT_AND_BACK), osg::Vec4(1, 1, 1, 1));
    ASSERT_NE(region->getGeometry()->getColorArray(), nullptr);
    // With the binding off, the array stays in the geometry but is not used for drawing, so the
    // base quad's transparent colour cannot tint or hide the texture.
    EXPECT_EQ(region->getGeometry()->getColorArray()->getBinding(), osg::Array::BIND_OFF);
}

TEST(SmilRegion3D, RenderFollowsTheRegionsRectangle)
{
    // 2 x 2 texels per pixel; the projection has the region's aspect, 45
    // degrees across its shorter side; the render is blended premultiplied.
    const struct {
        const char* name;
        int w, h; // percent of 1280 x 720
        // Expected texels, twice the region's pixels on each axis: 40 percent of 1280 is 512,
        // doubled 1024, and 25 percent of 720 is 180, doubled 360.
        int tw, th;
        // The vertical angle. A wide region has its shorter side vertical and gets 45 degrees
        // directly. In the tall one the width has the 45 degrees, so the half-angle's tangent is
        // scaled by 864 / 384 = 2.25, which gives about 86 degrees vertically.
        double fovy;
    } rows[] = {
        // Twice the region's pixels on each axis: 4 samples per pixel.
        {"wide", 40, 25, 1024, 360, 45.0},
        {"tall", 15, 60, 384, 864, 2 * osg::RadiansToDegrees(std::atan(std::tan(osg::DegreesToRadians(22.5)) * 2.25))},
        {"full", 100, 100, 2560, 1440, 45.0},
    };
    for (const auto& r : rows) {
        osg::ref_ptr<SmilRegion3D> region = new SmilRegion3D(0, 0, r.w, r.h, 0, "m");
        // Tells the region its display size, from which the texture and the viewport get theirs.
        // The model is loaded afterwards, so the projection checked below is the one for the final
        // rectangle.
        region->getTransform(osg::Vec2f(1280, 720));
        EXPECT_EQ(region->getRenderTexture()->getTextureWidth(), r.tw) << r.name;
        EXPECT_EQ(region->getRenderTexture()->getTextureHeight(), r.th) << r.name;
        // The viewport must follow the texture. A smaller one would fill just a corner of the
        // texture, a larger one would cut the picture off.
        EXPECT_EQ(region->getCamera()->getViewport()->width(), r.tw) << r.name;
        EXPECT_EQ(region->getCamera()->getViewport()->height(), r.th) << r.name;
        region->loadFile(kBars);
        double fovy = 0, aspect = 0, zNear = 0, zFar = 0;
        ASSERT_TRUE(region->getCamera()->getProjectionMatrixAsPerspective(fovy, aspect, zNear, zFar));
        EXPECT_NEAR(aspect, double(r.tw) / r.th, 1e-9) << r.name;
        EXPECT_NEAR(fovy, r.fovy, 1e-6) << r.name;
    }

    osg::ref_ptr<SmilRegion3D> region = makeRegion();
    auto* blend = dynamic_cast<osg::BlendFunc*>(region->getStateSet()->getAttribute(osg::StateAttribute::BLENDFUNC));
    ASSERT_NE(blend, nullptr);
    // The source factor is one because the rendered texture already holds colour multiplied by its
    // alpha. Multiplying again while blending would darken half-transparent edges.
    EXPECT_EQ(blend->getSource(), GLenum(GL_ONE));
    EXPECT_EQ(blend->getDestination(), GLenum(GL_ONE_MINUS_SRC_ALPHA));
    // Premultiplied opacity: the material's colour scales with it.
    region->setAlpha(0.25f);
    auto* material = dynamic_cast<osg::Material*>(region->getStateSet()->getAttribute(osg::StateAttribute::MATERIAL));
    ASSERT_NE(material, nullptr);
    // Because the blend does not multiply by alpha, red, green and blue have to shrink along with
    // it. Lowering alpha alone would leave the model at full brightness while the background came
    // through.
    EXPECT_EQ(material->getDiffuse(osg::Material::FRONT), osg::Vec4(0.25f, 0.25f, 0.25f, 0.25f));
    // No multisampled render target: some drivers refuse one.
    EXPECT_EQ(region->getCamera()->getBufferAttachmentMap().at(osg::Camera::COLOR_BUFFER)._multisampleSamples, 0u);
}

TEST(SmilRegion3D, LoadFileAimsTheCameraAtTheModel)
{
    osg::ref_ptr<SmilRegion3D> region = makeRegion();
    region->loadFile(kBars);
    osg::Camera* camera = region->getCamera();
    // Taken after the load, so it is the bound of the model just read and the basis for both eye
    // distances tested here.
    const osg::BoundingSphere bound = region->getModelTransform()->getBound();
    ASSERT_TRUE(bound.valid());
    // The eye stands on the negative y side of the centre and looks along positive y, two radii
    // away.
    const osg::Vec3 twoRadii = bound.center() - osg::Vec3(0, 2 * bound.radius(), 0);

    // An absolute frame keeps the transforms above the camera, such as the region's own position
    // and rotation, out of its view.
    EXPECT_EQ(camera->getReferenceFrame(), osg::Transform::ABSOLUTE_RF);
    double fovy = 0, aspect = 0, zNear = 0, zFar = 0;
    ASSERT_TRUE(camera->getProjectionMatrixAsPerspective(fovy, aspect, zNear, zFar));
    EXPECT_NEAR(fovy, 45.0, 1e-6);
    EXPECT_NEAR(aspect, 1.0, 1e-9);
    // Near and far are recovered from the projection matrix by division, which costs accuracy for
    // the far plane, hence its looser tolerance.
    EXPECT_NEAR(zNear, 1.0, 1e-6);
    EXPECT_NEAR(zFar, 1000.0, 1e-3);
    expectNear(eyeOf(camera), twoRadii, "eye after loadFile");
    // The callback must hold the same eye and target as the view matrix, since it moves the camera
    // from these values.
    expectNear(region->getCameraCallback()->getCamPos(), twoRadii, "stored eye");
    expectNear(region->getCameraCallback()->getCamTargetPos(), bound.center(), "stored target");

    // Reading the item's markup puts the eye three radii away and replaces
    // the camera path; the keys follow the from/to rule with time origin 0.
    Xml xml("<model src='x'><animate3DCamera attributeName='eye' from='0,-50,10' to='50,-50,10' dur='10'/>"
            "<animate3DCamera to='0,-50,10' dur='5'/></model>"
            "<model src='y'><animate3DCamera from='1,2,3'/></model>");
    region->parse3DCamera(xml.element(0));
    expectNear(eyeOf(camera), bound.center() - osg::Vec3(0, 3 * bound.radius(), 0), "eye after the markup");
    // The pointer is used again after the second parse3DCamera call, so that call has to empty and
    // refill this container rather than replace it.
    auto* keys = region->getCameraCallback()->getCamPosKeys();
    // The first element gives its from value at 0 three times and its to value at 10. The second
    // has no from, so it goes on from there and ends at 10 + 5 = 15.
    EXPECT_EQ(keyTimes(keys), (std::vector<double>{0, 0, 0, 10, 15}));
    // Index 3 is the first key after the three at time 0 and so the first element's to value.
    expectNear((*keys)[3].getValue(), osg::Vec3(50, -50, 10), "to key");
    EXPECT_TRUE(region->getCameraCallback()->getCamTargetKeys()->empty()) << "the target stays the centre";

    // The next item's path starts afresh.
    region->parse3DCamera(xml.element(1));
    // An element with from but neither to nor dur leaves three keys at time 0, a still camera.
    // Nothing of the previous path up to 15 s may remain.
    EXPECT_EQ(keyTimes(keys), (std::vector<double>{0, 0, 0}));
    expectNear((*keys)[0].getValue(), osg::Vec3(1, 2, 3), "from key");
}

TEST(SmilRegion3D, FindNamedNodeMatchesExactNames)
{
    osg::ref_ptr<SmilRegion3D> region = makeRegion();
    region->loadFile(kBars);
    osg::MatrixTransform* root = region->getModelTransform();

    struct Case {
        const char* name;
        bool found;
        // Tells a match from a near relative: bar_red is the transform and bar_red_geode the
        // geode, and a loose comparison of names could return the wrong one.
        const char* className;
    };
    // The names that must fail are a mere prefix, another case and a trailing space, so neither
    // trimming nor case folding nor partial matching may creep into the search.
    const Case cases[] = {
        {"bar_red", true, "MatrixTransform"},
        {"bar_yellow", true, "MatrixTransform"},
        {"bar_red_geode", true, "Geode"},
        {"color_bars", true, "Group"},
        {"bar", false, ""},
        {"BAR_RED", false, ""},
        {"bar_red ", false, ""},
        {"nothing", false, ""},
    };
    for (const Case& c : cases) {
        osg::Node* node = region->findNamedNode(c.name, root);
        // An ASSERT on whether a node was found ends the test at the first surprise; the block
        // below can then trust node for the names that exist.
        ASSERT_EQ(node != nullptr, c.found) << c.name;
        if (node) {
            EXPECT_EQ(node->getName(), c.name);
            EXPECT_STREQ(node->className(), c.className) << c.name;
        }
    }
    // The empty name matches the first unnamed node: the model root itself.
    EXPECT_EQ(region->findNamedNode("", root), root);
    // A null starting node is a valid argument and simply gives no match.
    EXPECT_EQ(region->findNamedNode("bar_red", nullptr), nullptr);

    // Depth first: a match deep in the first child wins over a later sibling.
    osg::ref_ptr<osg::Group> top = new osg::Group, first = new osg::Group;
    // Two nodes with the same name x: deep lies two levels down in the first child, shallow one
    // level down as the second child. A breadth-first search would return shallow.
    osg::ref_ptr<osg::Node> deep = new osg::Node, shallow = new osg::Node;
    top->setName("top");
    first->setName("first");
    deep->setName("x");
    shallow->setName("x");
    first->addChild(deep.get());
    top->addChild(first.get());
    top->addChild(shallow.get());
    EXPECT_EQ(region->findNamedNode("x", top.get()), deep.get());
}

TEST(SmilRegion3D, PartAnimationWrapsANodeOnceAndChainsItsKeys)
{
    NotifyCapture log;
    osg::ref_ptr<SmilRegion3D> region = makeRegion();
    region->loadFile(kBars);
    osg::MatrixTransform* root = region->getModelTransform();
    // Looked up before the markup is read and used afterwards through its parent: the wrapping
    // puts a transform above this same node and does not copy it.
    osg::Node* red = region->findNamedNode("bar_red", root);
    osg::Group* bars = region->findNamedNode("color_bars", root)->asGroup();
    ASSERT_TRUE(red && bars);

    Xml xml("<model src='x'>"
            "<animate3D select='bar_red' attributeName='position' from='0,0,0' to='0,0,5' dur='4'/>"
            "<animate3D select='bar_red' to='0,0,0' dur='2'/>"
            "<animate3D from='1,1,1' to='2,2,2' dur='1'/>" // no select: skipped
            "<animate3D select='no_such_bar' to='2,2,2' dur='1'/>" // no node: skipped
            "</model>");
    // Remembers what loading wrote, so that the search for no_such_bar further down covers just
    // the output of parse3D.
    const std::string before = log.text();
    region->parse3D(xml.element());

    auto* mover = dynamic_cast<osg::PositionAttitudeTransform*>(red->getParent(0));
    ASSERT_NE(mover, nullptr) << "bar_red sits under a position-attitude transform";
    EXPECT_EQ(mover->getNumChildren(), 1u);
    // The new transform takes the node's former place: its parent is the group that held bar_red
    // directly before.
    EXPECT_EQ(mover->getParent(0), bars);
    EXPECT_EQ(mover->getDataVariance(), osg::Object::DYNAMIC);
    // Still four children: the transform has replaced bar_red in the group. Had it been added
    // beside it, there would be five, and the bar would be drawn both moving and at rest.
    EXPECT_EQ(bars->getNumChildren(), 4u);
    // The count starts at the camera, above the model root, so it would also reveal a transform
    // that was put over the whole model by mistake, for instance for the element without select.
    EXPECT_EQ(countMovers(region->getCamera()), 1) << "one transform for the two animate3D of one node";
    EXPECT_THAT(log.text().substr(before.size()), Not(HasSubstr("no_such_bar")));

    // The callback sits on the inserted transform, not on the bar, and holds the keys of both
    // elements that name the bar.
    auto* callback = dynamic_cast<SmilCallback*>(mover->getUpdateCallback());
    ASSERT_NE(callback, nullptr);
    // First element: (0, from) three times, (4, to); the second continues at 4.
    EXPECT_EQ(keyTimes(callback->getPosKeys()), (std::vector<double>{0, 0, 0, 4, 6}));
    osg::Vec3 pos;
    // The track rises from 0 to 5 during 0..4 s and falls back during 4..6 s. The samples at 2 s
    // and 5 s are the middle of either leg, so both give a height of 2.5.
    ASSERT_TRUE(callback->sampleAt(2.0f, pos));
    expectNear(pos, osg::Vec3(0, 0, 2.5), "half-way up");
    ASSERT_TRUE(callback->sampleAt(5.0f, pos));
    expectNear(pos, osg::Vec3(0, 0, 2.5), "half-way down again");

    // A model switch drops the transforms with the old model.
    region->loadFile(kBars);
    // A null element stands for an item without markup. It must be accepted and add nothing.
    region->parse3D(nullptr);
    // Looked up anew, because red belongs to the model that the switch has just dropped and must
    // not be used any more.
    osg::Node* freshRed = region->findNamedNode("bar_red", root);
    ASSERT_NE(freshRed, nullptr);
    EXPECT_EQ(countMovers(region->getCamera()), 0);
}

TEST(SmilRegion3D, EmptySelectMovesTheWholeModelAcrossSwitches)
{
    osg::ref_ptr<SmilRegion3D> region = makeRegion();
    osg::Camera* camera = region->getCamera();
    osg::MatrixTransform* root = region->getModelTransform();
    Xml xml("<model src='x'><animate3D select='' to='0,0,3' dur='2'/></model>"
            "<model src='y'><animate3D select='' to='0,0,0' dur='1'/></model>");

    region->loadFile(kBars);
    region->parse3D(xml.element(0));
    // An empty select stands for the model root, so the transform goes between the render camera
    // and the root instead of into the loaded file's nodes.
    auto* mover = dynamic_cast<osg::PositionAttitudeTransform*>(root->getParent(0));
    ASSERT_NE(mover, nullptr);
    EXPECT_EQ(mover->getParent(0), camera);
    // The camera keeps a single child, as the transform replaces the root there. Otherwise the
    // model would be drawn twice.
    EXPECT_EQ(camera->getNumChildren(), 1u);
    auto* callback = dynamic_cast<SmilCallback*>(mover->getUpdateCallback());
    ASSERT_NE(callback, nullptr);
    // Without a from value there are two keys at time 0 and then the to value at 2. Elements that
    // do have a from start with three.
    EXPECT_EQ(keyTimes(callback->getPosKeys()), (std::vector<double>{0, 0, 2}));

    // The transform above the model root survives the switch; the next item's
    // keys go on along its track.
    region->loadFile(kBars);
    // The second item's key is placed after the last one on the track: 2 + 1 = 3. Unlike the
    // camera path, this track is not cleared between items.
    region->parse3D(xml.element(1));
    // The transform from the first item is found and used again. A second one around the root
    // would add its movement to the first.
    EXPECT_EQ(root->getParent(0), mover);
    EXPECT_EQ(countMovers(camera), 1);
    EXPECT_EQ(keyTimes(callback->getPosKeys()), (std::vector<double>{0, 0, 2, 3}));
}

TEST(SmilRegion3D, FindAndAddTransformWrapsTheNamedNode)
{
    osg::ref_ptr<SmilRegion3D> region = makeRegion();
    region->loadFile(kBars);
    osg::Node* green = region->findNamedNode("bar_green", region->getModelTransform());
    // Fetched before the call, since afterwards the bar's parent is the new transform and the old
    // group could no longer be reached from it.
    osg::Group* bars = green->getParent(0);
    osg::MatrixTransform* wrap = region->findAndAddTransform("bar_green");
    ASSERT_NE(wrap, nullptr);
    EXPECT_EQ(green->getParent(0), wrap);
    EXPECT_EQ(wrap->getParent(0), bars);
    EXPECT_EQ(bars->getNumChildren(), 4u);
    // An unknown name gives null and is not an error, so callers have to check the result before
    // using it.
    EXPECT_EQ(region->findAndAddTransform("no_such_bar"), nullptr);
}

} // namespace
